#include "app/close_guard.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/app_state.h"
#include "base/task_runner.h"
#include "store/history_gate.h"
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

namespace {

// Each open turn of these conversations ends interrupted with what it had streamed. The page is told
// nothing more from here on: the turns the end stops are saved here, not by the page as well.
void keep_open_turns(AppState& state, const std::vector<std::string>& conversations) {
  for (const auto& id : conversations)
    (void)store::keep_open_turn_interrupted(state.db, id, state.harness.replies->text_of(id));
}

}  // namespace

std::size_t stop_all_sessions(AppState& state, const std::vector<std::string>& running, const StopHooks& hooks) {
  // Before any session is stopped: what a stopped turn sends on its way out changes nothing.
  state.harness.replies->end();
  // One pass: sessions started after this take are left to end with the process.
  auto sessions = state.harness.sessions->take_all();
  const std::size_t stopped = sessions.size();
  for (auto& [id, handle] : sessions) engine::stop_session(std::move(handle));
  keep_open_turns(state, running);
  if (stopped > 0 && hooks.pause) hooks.pause(kStopPause);
  if (hooks.destroy_window) hooks.destroy_window();
  return stopped;
}

void end_all_sessions(AppState& state) {
  const auto stop_live = [&state] {
    state.harness.starts.stop_all();
    state.harness.replies->end();
    auto running = store::running_conversation_ids(state.db);
    for (auto& [id, handle] : state.harness.sessions->take_all()) engine::stop_session(std::move(handle));
    if (running) keep_open_turns(state, *running);
    // Tasks the sessions start from now on get a fresh token; the second pass below reaches them.
    state.harness.session_tasks->request_stop();
  };
  stop_live();
  state.gateway.ending.request_stop();
  // A turn's save waiting out a busy history answers now rather than hold the end up for a minute.
  state.unsaved_turns.stop_waiting();
  // Every task is asked to end too: a transfer, a stream's reader or a command may be waiting on a
  // server that never answers.
  task_runner().request_stop();
  task_runner().wait_idle();
  stop_live();
  state.harness.session_tasks->wait_idle();
  // Every save has answered by now; replies the history refused get their last try.
  state.unsaved_turns.save_at_end(state.db, state.data_folder);
}

std::string with_history_closed(AppState& state, const std::function<std::string()>& exec) {
  store::HistoryGate::Hold gate;
  // The holding thread passes its own gate: this waits out the current holder only.
  auto shared = state.db.lock();
  if (!shared) return exec();
  **shared = store::Connection{};
  std::string error = exec();
  auto reopened = state.connections.open();
  if (!reopened) {
    // Every command needs the history; a process without it must not go on answering.
    std::fputs(fmt::format("{}; the history could not be opened again: {}; start quarro again\n", error,
                           reopened.error())
                   .c_str(),
               stderr);
    std::_Exit(1);
  }
  **shared = std::move(*reopened);
  return error;
}

}  // namespace quarro::app
