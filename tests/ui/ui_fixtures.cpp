// Writes the core's replies that the front end's tests use as fixtures, straight from the command
// handlers and their writers, so the two sides cannot drift apart; and checks that a turn request
// the front end built is one the core stores.
//
//   ui_fixtures write DIR              the reply files, one JSON document each
//   ui_fixtures append REQUEST_FILE    stores the request in a fresh history; prints the summary
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/command_table.h"
#include "base/task_runner.h"
#include "store/history_db.h"
#include "store/migrations.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace quarro;

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "ui_fixtures: " << text << "\n";
  std::exit(1);
}

// One throwaway history with the main command table over it.
class Core {
 public:
  Core() {
    std::string pattern = (fs::temp_directory_path() / "quarro-ui-fixtures-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("could not make a temporary folder");
    folder_ = pattern;
    setenv("QUARRO_DATA_DIR", folder_.c_str(), 1);
    auto factory = store::ConnectionFactory::for_file(folder_ / "quarro.db");
    if (!factory) fail(factory.error());
    auto connection = store::open_current_history(*factory);
    if (!connection) fail(connection.error());
    state_ = std::make_unique<app::AppState>(folder_, *factory, store::SharedDb(std::move(*connection)));
    dispatcher_ = std::make_unique<app::Dispatcher>(
        *state_, app::main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
        runner_);
  }
  ~Core() {
    dispatcher_.reset();
    state_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  app::CommandResult call(const std::string& name, json args = json::object()) {
    auto future = app::call(*dispatcher_, name, std::move(args));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) fail(name + ": no answer");
    return future.get();
  }
  ordered_json ok(const std::string& name, json args = json::object()) {
    auto result = call(name, std::move(args));
    if (!result) fail(name + ": " + result.error());
    return *result;
  }

 private:
  fs::path folder_;
  TaskRunner runner_;
  std::unique_ptr<app::AppState> state_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

void save(const fs::path& dir, const std::string& name, const ordered_json& value) {
  std::ofstream out(dir / (name + ".json"));
  out << value.dump(2) << "\n";
  if (!out) fail("could not write " + name);
}

// A conversation with one open turn; answers {conversation id, turn id}.
std::pair<std::string, std::string> open_turn(Core& core, ordered_json* summary = nullptr, ordered_json* reply = nullptr) {
  ordered_json created = core.ok(
      "create_conversation", {{"request", {{"model", "m1"}, {"title", "Fix the tests"}, {"runner", "native"}, {"workspace", ""}}}});
  const std::string id = created["id"];
  ordered_json begun = core.ok("begin_turn", {{"conversationId", id}, {"userContent", "please"}, {"model", "m1"}, {"runner", "native"}});
  if (summary) *summary = created;
  if (reply) *reply = begun;
  return {id, begun["reply_id"].get<std::string>()};
}

int write_fixtures(const fs::path& dir) {
  fs::create_directories(dir);
  Core core;
  ordered_json summary, reply;
  auto [id, turn] = open_turn(core, &summary, &reply);
  save(dir, "conversation_summary", summary);
  save(dir, "begin_turn_reply", reply);
  save(dir, "running_turns", core.ok("running_turns"));
  json request = {
      {"conversation_id", id}, {"turn_id", turn}, {"user_content", "please"}, {"assistant_content", "done"},
      {"model", "m1"}, {"runner", "native"}, {"input_tokens", 10}, {"output_tokens", 5},
      {"cost_total", 0.3}, {"cost_basis", "billed"}, {"duration_ms", 1200},
      {"items", json::array({json{{"kind", "text"}, {"text", "done"}}})}, {"subagents", json::array()}};
  save(dir, "append_turn_summary", core.ok("append_turn", {{"request", request}}));
  save(dir, "conversation_detail", core.ok("get_conversation", {{"conversationId", id}}));
  save(dir, "conversation_list", core.ok("list_conversations"));
  return 0;
}

int store_request(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  json request = json::parse(text.str(), nullptr, false);
  if (request.is_discarded()) fail("the request is not JSON");
  Core core;
  auto [id, turn] = open_turn(core);
  request["conversation_id"] = id;
  if (!request["turn_id"].is_null()) request["turn_id"] = turn;
  auto stored = core.call("append_turn", {{"request", request}});
  if (!stored) {
    std::cout << json{{"error", stored.error()}}.dump() << "\n";
    return 1;
  }
  std::cout << json{{"ok", core.ok("get_conversation", {{"conversationId", id}})}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "write") return write_fixtures(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "append") return store_request(argv[2]);
  std::cerr << "usage: ui_fixtures write DIR | ui_fixtures append REQUEST_FILE\n";
  return 2;
}
