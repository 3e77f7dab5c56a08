#include "desktop/close_hooks.h"

#include <thread>

#include "app/app_state.h"
#include "base/task_runner.h"

namespace quarro::desktop {

CloseHooks core_close_hooks(app::AppState& state) {
  CloseHooks hooks;
  hooks.check_close = [&state] { return app::check_close_request(state); };
  hooks.quit_anyway = [&state](std::vector<std::string> conversations, std::function<void()> destroy_window) {
    // The main thread never waits on the stop: it runs as a task and destroys the window when done.
    task_runner().spawn([&state, conversations = std::move(conversations),
                         destroy_window = std::move(destroy_window)](std::stop_token) {
      app::StopHooks stop{[](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }, destroy_window};
      app::stop_all_sessions(state, conversations, stop);
    });
  };
  hooks.with_history_closed = [&state](const std::function<std::string()>& exec) {
    return app::with_history_closed(state, exec);
  };
  return hooks;
}

}  // namespace quarro::desktop
