// A shell without a window: commands arrive as JSON lines on an input stream, answers leave as lines.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/event_sink.h"
#include "app/startup.h"

namespace quarro::app {

// Each input line is {"id": any, "cmd": name, "args": object (optional)}; each answer is
// {"id": same, "ok": result} or {"id": same, "error": text}, written when the command ends, so
// answers of asynchronous commands may come out of order. At end of input the shell waits for
// the commands still running and returns. Events leave as {"event": name, "payload": value} lines.
// Lines leave in the order they were written: the thread that finds no write under way writes,
// taking in the same write every line that came meanwhile; a run returns once its lines are out.
class HeadlessShell final : public Shell, public engine::EventSink {
 public:
  HeadlessShell(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Makes SIGTERM end the input as its end does, for a shell reading the process's standard input
  // on this thread. Called before this program starts threads: SIGTERM is held back in each of them
  // and taken by a watcher (or marked by a handler in a library's thread), which then interrupts the
  // read with SIGUSR1.
  void end_on_terminate();

  std::expected<void, std::string> build_context() override { return {}; }
  std::expected<void, std::string> run(AppState& state, Dispatcher& dispatcher) override;
  std::expected<void, std::string> run_recovery(CommandRouter& dispatcher) override;
  UrlLauncher url_launcher() override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  void write_line(const nlohmann::ordered_json& line);
  // Queues one line (its text with the line feed), waiting while the queue is over its bound, and
  // writes the queue out unless another thread is writing it.
  void queue_line(std::string text);
  // Waits until every queued line is written.
  void drain();
  // Reads request lines until the input ends, delivering each to `dispatcher`.
  void serve(CommandRouter& dispatcher);

  std::istream& in_;
  std::ostream& out_;
  std::mutex out_mutex_;
  std::condition_variable written_;  // the writing thread took the queue or wrote it out
  std::string queue_;
  bool writing_ = false;
  bool end_on_terminate_ = false;
};

}  // namespace quarro::app
