// A scripted stand-in for the `claude` program in its stream-JSON mode, for the runner's tests.
//
// It reads FAKE_CLAUDE_DIR/script and appends to FAKE_CLAUDE_DIR/log: first one line with its argv,
// pid, working folder and ANTHROPIC_* and PATH variables, then every line it reads on standard input.
// The script is sections of directives split by lines "---": the first section runs once the
// initialize request is answered, each later one when a user message arrives (none left: nothing
// happens). A get_settings request is answered with FAKE_CLAUDE_DIR/settings as the person's own
// settings. Directives:
//   say LINE         print LINE on standard output
//   ask LINE         print the control request LINE, then wait for the answer to its request_id
//   stderr TEXT      print TEXT and a line end on standard error
//   exit CODE        end with that exit code
//   kill             end by SIGKILL to itself
//   sleep MS         pause
//   write PATH TEXT  write TEXT to PATH (relative to the working folder)
//   refuse-modes N   answer the next N set_permission_mode requests with an error
// Standard input closing ends it with code 0.
//
// Run as `claude auth …` (the status query and the sign-in) it reads no standard input: it runs the
// script's first section at once and then ends with code 0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

std::string folder() {
  const char* dir = std::getenv("FAKE_CLAUDE_DIR");
  return dir ? dir : ".fake-claude";
}

void log_line(const json& entry) {
  std::ofstream log(folder() + "/log", std::ios::app);
  log << entry.dump() << "\n";
}

void out(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

int refusals = 0;
std::deque<std::string> waiting_messages;

// Answers what the program itself would answer; true for a user message.
bool is_user_message(const std::string& line) {
  const json parsed = json::parse(line, nullptr, false);
  if (!parsed.is_object()) return false;
  if (parsed.value("type", "") == "user") return true;
  if (parsed.value("type", "") != "control_request") return false;
  const json request = parsed.value("request", json::object());
  const std::string id = parsed.value("request_id", "");
  if (request.value("subtype", "") == "initialize") {
    out(json{{"type", "control_response"},
             {"response", {{"subtype", "success"}, {"request_id", id}, {"response", json::object()}}}}
            .dump());
  } else if (request.value("subtype", "") == "get_settings") {
    // The settings it resolved: FAKE_CLAUDE_DIR/settings when there is one, else none of the person's.
    std::ifstream file(folder() + "/settings");
    json settings = file ? json::parse(file, nullptr, false) : json::object();
    if (settings.is_discarded()) settings = json::object();
    out(json{{"type", "control_response"},
             {"response",
              {{"subtype", "success"},
               {"request_id", id},
               {"response",
                {{"effective", settings},
                 {"sources", json::array({{{"source", "userSettings"}, {"settings", settings}}})},
                 {"applied", {{"apiProvider", "firstParty"}}}}}}}}
            .dump());
  } else if (request.value("subtype", "") == "set_permission_mode") {
    if (refusals > 0) {
      --refusals;
      out(json{{"type", "control_response"},
               {"response", {{"subtype", "error"}, {"request_id", id}, {"error", "mode refused"}}}}
              .dump());
    } else {
      out(json{{"type", "control_response"},
               {"response", {{"subtype", "success"}, {"request_id", id}, {"response", json::object()}}}}
              .dump());
      out(json{{"type", "system"}, {"subtype", "status"}, {"permissionMode", request.value("mode", "")}}.dump());
    }
  }
  return false;
}

bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  const json parsed = json::parse(line, nullptr, false);
  log_line(json{{"stdin", parsed.is_discarded() ? json(line) : parsed}});
  return true;
}

void run(const std::vector<std::string>& section) {
  for (const auto& directive : section) {
    const auto space = directive.find(' ');
    const std::string verb = directive.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : directive.substr(space + 1);
    if (verb == "say") {
      out(rest);
    } else if (verb == "ask") {
      out(rest);
      const std::string id = json::parse(rest).value("request_id", "");
      std::string line;
      while (read_line(line)) {
        const json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("type", "") == "control_response" &&
            parsed.value("response", json::object()).value("request_id", "") == id)
          break;
        if (is_user_message(line)) waiting_messages.push_back(line);
      }
    } else if (verb == "stderr") {
      std::cerr << rest << "\n";
      std::cerr.flush();
    } else if (verb == "exit") {
      std::exit(std::stoi(rest));
    } else if (verb == "kill") {
      ::kill(getpid(), SIGKILL);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (verb == "write") {
      const auto split = rest.find(' ');
      std::ofstream(rest.substr(0, split)) << (split == std::string::npos ? "" : rest.substr(split + 1));
    } else if (verb == "refuse-modes") {
      refusals = std::stoi(rest);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  json env = json::object();
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    const std::string name = text.substr(0, equals);
    if (name.starts_with("ANTHROPIC_") || name == "PATH") env[name] = text.substr(equals + 1);
  }
  log_line(json{{"argv", args}, {"pid", getpid()}, {"cwd", std::filesystem::current_path().string()}, {"env", env}});

  std::vector<std::vector<std::string>> sections(1);
  std::ifstream script(folder() + "/script");
  for (std::string line; std::getline(script, line);) {
    if (line == "---") sections.emplace_back();
    else if (!line.empty()) sections.back().push_back(line);
  }

  if (argc > 1 && std::string(argv[1]) == "auth") {
    run(sections[0]);
    return 0;
  }

  std::size_t next = 1;
  bool started = false;
  std::string line;
  while (true) {
    if (!waiting_messages.empty()) {
      waiting_messages.pop_front();
    } else {
      if (!read_line(line)) return 0;
      const bool message = is_user_message(line);
      if (!started && line.find("\"initialize\"") != std::string::npos) {
        started = true;
        run(sections[0]);
      }
      if (!message) continue;
    }
    if (next < sections.size()) run(sections[next++]);
  }
}
