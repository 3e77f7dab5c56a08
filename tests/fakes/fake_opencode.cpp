// A scripted stand-in for `opencode serve`, for the OpenCode runner's tests.
//
// It serves 127.0.0.1 on the port of its "--port" argument and, once ready, prints
// "opencode server listening on http://127.0.0.1:{port}" on standard output. With
// OPENCODE_SERVER_PASSWORD set, a request without Basic auth "opencode:{password}" gets 401.
// It reads FAKE_OPENCODE_DIR/script.json and appends JSON lines to FAKE_OPENCODE_DIR/log: first its
// argv, pid, working folder, environment of interest (OPENCODE_CONFIG_CONTENT and OPENCODE_PERMISSION among
// it) and the OPENCODE_CONFIG_DIR folder's
// opencode.json and mode, then every request (method, path with query,
// body, whether it was authorised). Script members, all optional:
//   stderr: TEXT                printed on standard error at start
//   exit_before_listen: CODE    end with that code instead of listening
//   unreadable_before_listen: true   print bytes that are not UTF-8 and then wait, never listening
//   ready_after_ms: N           print the line (and answer anything) only after N ms; earlier requests wait
//   health: [STATUS, ...]       statuses of /api/health in turn, the last one repeated (default 200)
//   models: JSON                the body of /api/model (default {"data": []}); models_raw: TEXT instead
//   agents: JSON                the body of /agent, each agent's resolved rules (default: one agent,
//                               "build", whose shell commands are asked about)
//   session: {status, body}     the reply of POST /session (default 200 {"data": {"id": "ses_fake"}})
//   prompts: [{status, body, delay_ms, steps}, ...]   replies to the prompts in turn (default 200, no steps);
//       steps run after the reply, one after another:
//       {"emit": EVENT, "to": "session"|"global"|"both"}  an event line ("data: " + JSON); session events
//            get "durable": {"seq": n} counting from 1 unless they carry their own
//       {"await": "permission/ID"} or {"await": "question/ID"}  wait (up to 60 s) for that reply
//       {"raw_hex": HEX}  a line of those bytes on the server-wide stream
//       {"long_line": N}  a line of N bytes "x" on the server-wide stream
//       {"sleep_ms": N}
//       {"cut": true}   end the session streams that are open now
//   events: [STEP, ...]         steps run as soon as the server is ready
//   reply_status: STATUS        the status of permission and question replies (default 200)
//   interrupt_status: STATUS    (default 200)
// Session streams honour ?after=N by sending only events whose seq is above N.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string folder() {
  const char* dir = std::getenv("FAKE_OPENCODE_DIR");
  return dir ? dir : ".fake-opencode";
}

std::mutex log_mutex;
void log_line(const json& entry) {
  std::lock_guard lock(log_mutex);
  std::ofstream log(folder() + "/log", std::ios::app);
  log << entry.dump() << "\n";
}

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::vector<json> session_events;  // each with its seq
  std::vector<std::string> global_lines;
  std::uint64_t next_seq = 1;
  int cuts = 0;  // raised by a cut step; streams opened before it end
  std::set<std::string> replies;  // "permission/ID", "question/ID"
  std::size_t health_asked = 0, prompts_asked = 0;
};
State state;
json script = json::object();

void run_steps(const json& steps) {
  for (const auto& step : steps) {
    if (step.contains("emit")) {
      const std::string to = step.value("to", "session");
      std::lock_guard lock(state.mutex);
      if (to == "session" || to == "both") {
        json event = step["emit"];
        if (!event.contains("durable")) event["durable"] = {{"seq", state.next_seq++}};
        state.session_events.push_back(event);
      }
      if (to == "global" || to == "both") state.global_lines.push_back("data: " + step["emit"].dump() + "\n\n");
      state.changed.notify_all();
    } else if (step.contains("raw_hex")) {
      const std::string hex = step["raw_hex"];
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      std::lock_guard lock(state.mutex);
      state.global_lines.push_back(bytes + "\n\n");
      state.changed.notify_all();
    } else if (step.contains("long_line")) {
      std::lock_guard lock(state.mutex);
      state.global_lines.push_back(std::string(step["long_line"].get<std::size_t>(), 'x') + "\n\n");
      state.changed.notify_all();
    } else if (step.contains("await")) {
      std::unique_lock lock(state.mutex);
      state.changed.wait_for(lock, 60s, [&] { return state.replies.contains(step["await"].get<std::string>()); });
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("cut")) {
      std::lock_guard lock(state.mutex);
      ++state.cuts;
      state.changed.notify_all();
    }
  }
}

void wait_ready() {
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [] { return state.ready; });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  json args = json::array();
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  json env = json::object();
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    const std::string name = text.substr(0, equals);
    if (name.starts_with("ANTHROPIC_") || name == "PATH" || name == "OPENCODE_CONFIG_CONTENT" || name == "OPENCODE_PERMISSION")
      env[name] = text.substr(equals + 1);
    if (name == "OPENCODE_SERVER_PASSWORD") env[name] = "(set)";
  }
  json entry{{"argv", args}, {"pid", getpid()}, {"cwd", std::filesystem::current_path().string()}, {"env", env}};
  // The settings folder as the real program would read it, and who may read it.
  if (const char* settings = std::getenv("OPENCODE_CONFIG_DIR")) {
    entry["config_dir"] = settings;
    std::ifstream file(std::string(settings) + "/opencode.json");
    entry["config_dir_file"] = std::string(std::istreambuf_iterator<char>(file), {});
    std::error_code error;
    const auto mode = std::filesystem::status(settings, error).permissions();
    entry["config_dir_mode"] = error ? -1 : static_cast<int>(mode & std::filesystem::perms::all);
  }
  log_line(entry);
  if (std::ifstream file(folder() + "/script.json"); file) script = json::parse(file, nullptr, false);
  if (!script.is_object()) script = json::object();
  if (script.contains("stderr")) std::cerr << script["stderr"].get<std::string>() << std::endl;
  if (script.contains("exit_before_listen")) return script["exit_before_listen"].get<int>();
  if (script.value("unreadable_before_listen", false)) {
    std::cout << "starting \xff\xfe\n" << std::flush;
    std::this_thread::sleep_for(60s);
    return 0;
  }

  const char* password = std::getenv("OPENCODE_SERVER_PASSWORD");
  const std::string expected = password ? "Basic " + base64(std::string("opencode:") + password) : "";

  httplib::Server server;
  server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
    wait_ready();
    if (!password || request.get_header_value("Authorization") == expected) return httplib::Server::HandlerResponse::Unhandled;
    log_line(json{{"method", request.method}, {"path", request.path}, {"authorised", false}});
    response.status = 401;
    response.set_content("{\"error\":\"unauthorized\"}", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });

  // Logged once answered: the body is read only after the pre-routing handler.
  server.set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    std::string target = request.path;
    if (!request.params.empty()) {
      target += "?";
      for (const auto& [key, value] : request.params) target += key + "=" + value;
    }
    log_line(json{{"method", request.method}, {"path", target}, {"body", request.body}, {"authorised", response.status != 401}});
  });

  server.Get("/api/health", [](const httplib::Request&, httplib::Response& response) {
    const json health = script.value("health", json::array({200}));
    std::size_t at;
    {
      std::lock_guard lock(state.mutex);
      at = std::min(state.health_asked++, health.size() - 1);
    }
    response.status = health[at].get<int>();
    response.set_content("{\"healthy\":true}", "application/json");
  });
  server.Get("/api/model", [](const httplib::Request&, httplib::Response& response) {
    if (script.contains("models_raw")) response.set_content(script["models_raw"].get<std::string>(), "application/json");
    else response.set_content(script.value("models", json{{"data", json::array()}}).dump(), "application/json");
  });
  server.Get("/agent", [](const httplib::Request&, httplib::Response& response) {
    const json asked = json::array({json{{"name", "build"},
                                         {"mode", "primary"},
                                         {"permission", json::array({json{{"permission", "*"}, {"pattern", "*"}, {"action", "allow"}},
                                                                     json{{"permission", "bash"}, {"pattern", "*"}, {"action", "ask"}}})}}});
    response.set_content(script.value("agents", asked).dump(), "application/json");
  });
  server.Get("/api/agent", [](const httplib::Request&, httplib::Response& response) {
    const json asked{{"data", json::array({json{{"id", "build"},
                                                {"mode", "primary"},
                                                {"permissions", json::array({json{{"action", "*"}, {"resource", "*"}, {"effect", "allow"}},
                                                                             json{{"action", "bash"}, {"resource", "*"}, {"effect", "ask"}}})}}})}};
    response.set_content(script.value("api_agents", asked).dump(), "application/json");
  });
  server.Get("/api/permission/saved", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(script.value("saved", json{{"data", json::array()}}).dump(), "application/json");
  });
  server.Post("/session", [](const httplib::Request&, httplib::Response& response) {
    const json session = script.value("session", json{{"status", 200}, {"body", json{{"data", {{"id", "ses_fake"}}}}.dump()}});
    response.status = session.value("status", 200);
    response.set_content(session.value("body", ""), "application/json");
  });
  server.Post(R"(/api/session/([^/]+)/prompt)", [](const httplib::Request&, httplib::Response& response) {
    json prompt = json::object();
    {
      std::lock_guard lock(state.mutex);
      const json prompts = script.value("prompts", json::array());
      if (state.prompts_asked < prompts.size()) prompt = prompts[state.prompts_asked];
      ++state.prompts_asked;
    }
    if (prompt.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(prompt["delay_ms"].get<int>()));
    response.status = prompt.value("status", 200);
    response.set_content(prompt.value("body", ""), "application/json");
    if (prompt.contains("steps")) std::thread([steps = prompt["steps"]] { run_steps(steps); }).detach();
  });
  server.Post(R"(/api/session/([^/]+)/interrupt)", [](const httplib::Request&, httplib::Response& response) {
    response.status = script.value("interrupt_status", 200);
  });
  server.Post(R"(/api/session/([^/]+)/(permission|question)/([^/]+)/(reply|reject))",
              [](const httplib::Request& request, httplib::Response& response) {
                {
                  std::lock_guard lock(state.mutex);
                  state.replies.insert(std::string(request.matches[2]) + "/" + std::string(request.matches[3]));
                  state.changed.notify_all();
                }
                response.status = script.value("reply_status", 200);
              });
  server.Get(R"(/api/session/([^/]+)/event)", [](const httplib::Request& request, httplib::Response& response) {
    std::uint64_t after = request.has_param("after") ? std::stoull(request.get_param_value("after")) : 0;
    int cuts_at_open;
    {
      std::lock_guard lock(state.mutex);
      cuts_at_open = state.cuts;
    }
    response.set_chunked_content_provider("text/event-stream", [after, cuts_at_open](std::size_t, httplib::DataSink& sink) mutable {
      std::unique_lock lock(state.mutex);
      state.changed.wait_for(lock, 200ms);
      if (state.cuts != cuts_at_open) return false;
      for (const auto& event : state.session_events) {
        const std::uint64_t seq = event["durable"].value("seq", 0ULL);
        if (seq <= after) continue;
        after = seq;
        const std::string line = "data: " + event.dump() + "\n\n";
        if (!sink.write(line.data(), line.size())) return false;
      }
      return sink.is_writable();
    });
  });
  server.Get("/api/event", [](const httplib::Request&, httplib::Response& response) {
    std::size_t sent = 0;
    response.set_chunked_content_provider("text/event-stream", [sent](std::size_t, httplib::DataSink& sink) mutable {
      std::unique_lock lock(state.mutex);
      state.changed.wait_for(lock, 200ms);
      for (; sent < state.global_lines.size(); ++sent)
        if (!sink.write(state.global_lines[sent].data(), state.global_lines[sent].size())) return false;
      return sink.is_writable();
    });
  });

  if (!server.bind_to_port("127.0.0.1", port)) return 3;
  std::thread ready([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("ready_after_ms", 0)));
    {
      std::lock_guard lock(state.mutex);
      state.ready = true;
      state.changed.notify_all();
    }
    std::cout << "opencode server listening on http://127.0.0.1:" << port << std::endl;
    if (script.contains("events")) run_steps(script["events"]);
  });
  server.listen_after_bind();
  ready.join();
}
