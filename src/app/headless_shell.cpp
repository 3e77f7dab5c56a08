#include "app/headless_shell.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <istream>
#include <optional>
#include <thread>
#include <ostream>
#include <stop_token>
#include <string>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/close_guard.h"
#include "base/json.h"
#include "base/task_runner.h"
#include "platform/url_opener.h"

namespace quarro::app {

namespace {

// Past this much text waiting for the output, writers wait: a reader that stopped reading holds
// the events back rather than letting them pile up in memory.
constexpr std::size_t kQueueLimit = std::size_t{4} << 20;

}  // namespace

HeadlessShell::~HeadlessShell() { drain(); }

void HeadlessShell::queue_line(std::string text) {
  std::unique_lock lock(out_mutex_);
  written_.wait(lock, [&] { return queue_.size() < kQueueLimit; });
  if (queue_.empty() && queue_.capacity() < text.size()) {
    queue_ = std::move(text);
  } else {
    queue_ += text;
  }
  // A line that finds a write under way leaves with that writer's next batch; otherwise this thread
  // writes, which spares every line a hand-off to another thread.
  if (writing_) return;
  writing_ = true;
  std::string batch;
  while (!queue_.empty()) {
    std::swap(batch, queue_);
    written_.notify_all();
    lock.unlock();
    out_.write(batch.data(), static_cast<std::streamsize>(batch.size()));
    out_.flush();
    batch.clear();
    lock.lock();
  }
  writing_ = false;
  written_.notify_all();
}

void HeadlessShell::drain() {
  std::unique_lock lock(out_mutex_);
  written_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void HeadlessShell::write_line(const nlohmann::ordered_json& line) {
  std::string text = to_json_text(line);
  text += '\n';
  queue_line(std::move(text));
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The payload's text is made once, straight into the line, without a copy of the payload.
  std::string text = R"({"event":)";
  text += to_json_text(nlohmann::ordered_json(event));
  text += R"(,"payload":)";
  text += to_json_text(payload);
  text += "}\n";
  queue_line(std::move(text));
}

namespace {

// Only there to interrupt a blocked read: installed without SA_RESTART.
void interrupt_read(int) {}

// SIGTERM is held back in every thread this program starts, but a library may start threads of its
// own before main; one of those takes it here, and the watcher sees the mark.
std::atomic<bool> terminate_asked{false};
void mark_terminate(int) { terminate_asked = true; }

sigset_t terminate_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HeadlessShell::end_on_terminate() {
  const sigset_t term = terminate_only();
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  struct sigaction action {};
  action.sa_handler = interrupt_read;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
  struct sigaction marking {};
  marking.sa_handler = mark_terminate;
  sigemptyset(&marking.sa_mask);
  marking.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &marking, nullptr);
  end_on_terminate_ = true;
}

std::expected<void, std::string> HeadlessShell::run(AppState& state, Dispatcher& dispatcher) {
  {
    InstalledEventSink installed(state.events, *this, task_runner());
    serve(dispatcher);
    // Before the sink goes: stopping sessions still emits.
    end_all_sessions(state);
  }
  drain();
  return {};
}

std::expected<void, std::string> HeadlessShell::run_recovery(CommandRouter& dispatcher) {
  serve(dispatcher);
  drain();
  return {};
}

void HeadlessShell::serve(CommandRouter& dispatcher) {
  std::atomic<bool> ending{false};
  std::optional<std::jthread> terminate_watch;
  if (end_on_terminate_)
    terminate_watch.emplace([&ending, reader = pthread_self()](std::stop_token stop) {
      const sigset_t term = terminate_only();
      const timespec tick{0, 100'000'000};
      // The end of input asks this thread to stop: a SIGTERM aimed at it ends its wait at once instead
      // of at the next tick, and one sent before the wait begins stays pending until it does.
      const std::stop_callback wake(stop, [watcher = pthread_self()] { pthread_kill(watcher, SIGTERM); });
      while (!stop.stop_requested()) {
        if (!ending) {
          if (sigtimedwait(&term, nullptr, &tick) == SIGTERM || terminate_asked) ending = true;
          continue;
        }
        // Again on every tick: the reader may have been between its check and its read.
        pthread_kill(reader, SIGUSR1);
        (void)sigtimedwait(&term, nullptr, &tick);
      }
    });
  std::string text;
  while (!ending && std::getline(in_, text)) {
    if (text.empty()) continue;
    auto request = parse_request(text, "{\"id\", \"cmd\", \"args\"}");
    if (!request) {
      write_line({{"id", nullptr}, {"error", "unreadable request: " + request.error()}});
      continue;
    }
    nlohmann::ordered_json id = request->contains("id") ? nlohmann::ordered_json((*request)["id"]) : nullptr;
    nlohmann::json args = request->contains("args") ? (*request)["args"] : nlohmann::json::object();
    deliver(dispatcher, (*request)["cmd"].get<std::string>(), std::move(args), [this, id](CommandResult result) {
      nlohmann::ordered_json line = {{"id", id}};
      if (result) line["ok"] = std::move(*result);
      else line["error"] = std::move(result.error());
      write_line(line);
    });
  }
}

UrlLauncher HeadlessShell::url_launcher() { return platform::open_url_in_browser; }

}  // namespace quarro::app
