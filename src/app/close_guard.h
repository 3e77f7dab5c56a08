// The core side of the close guard: whether a close must be held, the dialog's words, and
// stopping everything when the person quits anyway.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarro::app {

struct AppState;

inline constexpr std::chrono::milliseconds kStopPause{600};

struct CloseDialog {
  std::string title;
  std::string message;
  std::string quit_label;
  std::string keep_label;
};

// A close request that must wait for the person's answer.
struct HeldClose {
  std::vector<std::string> running;  // conversations with a running turn when the close was asked
  CloseDialog dialog;
};

// "A chat is still working." or "{} chats are still working.", then the fixed second paragraph.
std::string still_working_message(std::size_t running);

// nullopt lets the window close at once: nothing runs, or the query failed.
std::optional<HeldClose> check_close_request(AppState& state);

struct StopHooks {
  std::function<void(std::chrono::milliseconds)> pause;  // the pause after stopping sessions
  std::function<void()> destroy_window;                  // without another close request
};

// Stops every session, marks the open turn of each counted conversation interrupted with what it had
// streamed, pauses when it stopped any session, then destroys the window. Answers how many sessions
// it stopped.
std::size_t stop_all_sessions(AppState& state, const std::vector<std::string>& running, const StopHooks& hooks);

// The orderly end of the program, from every way it ends (the window closed, Quit anyway, the
// headless input closed, SIGTERM), before anything process-wide is torn down: every live session is
// stopped and its open turn closed, every task still running (requests, transfers, stream readers) is
// asked to end and waited for (a request may be starting a session, which is then stopped too), and every task the sessions started (runners, pumps, change
// watchers with a sweep in progress) is joined; replies kept since the history refused them are tried
// once more, and each still refused is named on standard error. Safe to call more than once.
void end_all_sessions(AppState& state);

// Runs `exec`, which starts another program in this process's place and returns only when that
// failed, with its error, while the history is closed: the shared connection's current holder is
// waited out, every other user waits at the closed gate, and the shared connection is closed, so
// its log is written into the file and nothing is left half-written. When `exec` returns, the shared
// connection is opened again and the gate opens; answers exec's error.
std::string with_history_closed(AppState& state, const std::function<std::string()>& exec);

}  // namespace quarro::app
