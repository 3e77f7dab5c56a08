#include "app/close_guard.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "store/turns.h"

namespace quarro::app {

std::string still_working_message(std::size_t running) {
  const std::string first =
      running == 1 ? std::string("A chat is still working.") : fmt::format("{} chats are still working.", running);
  return fmt::format("{}\n\nQuitting stops it. What has been written so far is already saved, and so is your prompt.",
                     first);
}

std::optional<HeldClose> check_close_request(AppState& state) {
  auto running = store::running_conversation_ids(state.db);
  if (!running || running->empty()) return std::nullopt;
  HeldClose held;
  held.dialog = CloseDialog{"Still working", still_working_message(running->size()), "Quit anyway", "Keep working"};
  held.running = std::move(*running);
  return held;
}

std::size_t stop_all_sessions(AppState& state, const std::vector<std::string>& running, const StopHooks& hooks) {
  // One pass: sessions started after this take are left to end with the process.
  auto sessions = state.harness.sessions->take_all();
  const std::size_t stopped = sessions.size();
  for (auto& [id, handle] : sessions) engine::stop_session(std::move(handle));
  for (const auto& id : running) (void)store::close_open_turn(state.db, id);
  if (stopped > 0 && hooks.pause) hooks.pause(kStopPause);
  if (hooks.destroy_window) hooks.destroy_window();
  return stopped;
}

}  // namespace quarro::app
