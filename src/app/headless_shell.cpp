#include "app/headless_shell.h"

#include <istream>
#include <ostream>
#include <string>

#include "app/app_state.h"
#include "app/bridge.h"
#include "base/json.h"
#include "base/task_runner.h"
#include "platform/url_opener.h"

namespace quarro::app {

void HeadlessShell::write_line(const nlohmann::ordered_json& line) {
  std::lock_guard lock(out_mutex_);
  out_ << to_json_text(line) << '\n';
  out_.flush();
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  write_line({{"event", event}, {"payload", payload}});
}

std::expected<void, std::string> HeadlessShell::run(AppState& state, Dispatcher& dispatcher) {
  InstalledEventSink installed(state.events, *this, task_runner());
  serve(dispatcher);
  return {};
}

std::expected<void, std::string> HeadlessShell::run_recovery(CommandRouter& dispatcher) {
  serve(dispatcher);
  return {};
}

void HeadlessShell::serve(CommandRouter& dispatcher) {
  std::string text;
  while (std::getline(in_, text)) {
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
