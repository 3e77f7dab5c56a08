// A small MCP server on standard input and output, for the peer tests: one tool, `run`, that runs
// the shell command it is given in the working folder and answers with what it printed.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

void answer(const json& id, json result) {
  std::cout << json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump() << "\n";
  std::cout.flush();
}

std::string run(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    output += "exit " + std::to_string(::pclose(pipe));
  }
  return output;
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id")) continue;  // notifications need no answer
    const json& id = message["id"];
    const std::string method = message.value("method", "");
    const json params = message.value("params", json::object());
    if (method == "initialize") {
      answer(id, {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", "qx"}, {"version", "1.0.0"}}}});
    } else if (method == "tools/list") {
      answer(id, {{"tools",
                   {{{"name", "run"},
                     {"description", "Runs a shell command"},
                     {"inputSchema",
                      {{"type", "object"},
                       {"properties", {{"command", {{"type", "string"}}}}},
                       {"required", {"command"}}}}}}}});
    } else if (method == "tools/call") {
      const std::string command = params.value("arguments", json::object()).value("command", "");
      answer(id, {{"content", {{{"type", "text"}, {"text", run(command)}}}}, {"isError", false}});
    } else {
      answer(id, json::object());
    }
  }
}
