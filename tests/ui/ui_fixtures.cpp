// Writes the core's replies that the front end's tests use as fixtures, straight from the command
// handlers and their writers, so the two sides cannot drift apart; and checks that a turn request
// the front end built is one the core stores.
//
//   ui_fixtures write DIR              the reply files, one JSON document each (a failing command's
//                                      file holds {"error": its text}, as the mock bridge answers it)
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
#include "changes/ledger.h"
#include "fakes/fake_provider.h"
#include "gateway/gateway_error.h"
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

fs::path temporary_folder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) fail("could not make a temporary folder");
  return pattern;
}

// One throwaway history with the main command table over it.
class Core {
 public:
  Core() {
    folder_ = temporary_folder("quarro-ui-fixtures");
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
  ordered_json refused(const std::string& name, json args = json::object()) {
    auto result = call(name, std::move(args));
    if (result) fail(name + ": answered where a refusal was expected");
    return ordered_json{{"error", result.error()}};
  }
  changes::ChangeLedger& ledger() { return *state_->harness.ledger; }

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

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) fail("could not write " + file.string());
}

// A project folder named "proj" in a fresh temporary folder, removed with it.
class Project {
 public:
  Project() : outer_(temporary_folder("quarro-ui-project")), root_(outer_ / "proj") { fs::create_directories(root_); }
  ~Project() {
    std::error_code ignored;
    fs::remove_all(outer_, ignored);
  }
  const fs::path& root() const { return root_; }
  const fs::path& outer() const { return outer_; }

 private:
  fs::path outer_;
  fs::path root_;
};

// The changes pane's replies: an edited file, a created one and an undone one, one file's diff, the
// undo's sentence and its refusal of a second undo, and a folder with nothing changed; the file
// viewer's: a Markdown file linking to a sibling, the sibling, and the refusal of a path outside.
void write_folder_fixtures(Core& core, const fs::path& dir) {
  Project project;
  const fs::path& root = project.root();
  const changes::RecordContext context{.root = root, .project = ""};
  std::string before;
  for (int line = 1; line <= 12; ++line) before += fmt::format("// step {}\n", line);
  before += "int main() {\n  return 1;\n}\n";
  std::string after = before;
  after.replace(after.find("return 1;"), 9, "return 0;");
  write_text(root / "src/parse.c", after);
  changes::record_file_change(core.ledger(), context, root / "src/parse.c", before, after);
  const std::string readme = "# proj\n\nA parser.\n";
  write_text(root / "README.md", readme);
  changes::record_file_change(core.ledger(), context, root / "README.md", std::nullopt, readme);
  write_text(root / "old.txt", "new words\n");
  changes::record_file_change(core.ledger(), context, root / "old.txt", "old words\n", "new words\n");
  save(dir, "undo_change_reply", core.ok("undo_change", {{"path", (root / "old.txt").string()}}));
  save(dir, "undo_change_refused", core.refused("undo_change", {{"path", (root / "old.txt").string()}}));
  save(dir, "change_list", core.ok("list_changes", {{"workspace", root.string()}}));
  save(dir, "change_diff", core.ok("change_diff", {{"path", (root / "src/parse.c").string()}}));
  fs::create_directories(project.outer() / "empty");
  save(dir, "change_list_empty", core.ok("list_changes", {{"workspace", (project.outer() / "empty").string()}}));

  write_text(root / "docs/guide.md", "# Guide\n\nStart with [the set-up](setup.md). Not [the secrets](../../outside.md).\n");
  write_text(root / "docs/setup.md", "# Set-up\n\nRun `make`.\n");
  write_text(project.outer() / "outside.md", "not yours\n");
  ordered_json created = core.ok(
      "create_conversation",
      {{"request", {{"model", "m1"}, {"title", "Read the docs"}, {"runner", "native"}, {"workspace", root.string()}}}});
  const std::string id = created["id"];
  save(dir, "peek_guide", core.ok("peek_file", {{"conversationId", id}, {"path", "docs/guide.md"}}));
  save(dir, "peek_setup", core.ok("peek_file", {{"conversationId", id}, {"path", (root / "docs/setup.md").string()}}));
  save(dir, "peek_outside",
       core.refused("peek_file", {{"conversationId", id}, {"path", (root / "docs/../../outside.md").string()}}));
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

// The settings page's replies: a fresh history's, then after an endpoint, a plan and the watcher were set.
void write_settings_fixtures(Core& core, const fs::path& dir) {
  save(dir, "settings_watcher_off", core.ok("get_watcher"));
  save(dir, "settings_fold_model", core.ok("get_fold_model"));
  save(dir, "settings_folder_history", core.ok("get_folder_history"));
  save(dir, "settings_data_folder", core.ok("data_folder_info"));
  save(dir, "settings_plans_none", core.ok("list_plans"));
  core.ok("save_endpoint", {{"input",
                             {{"label", "Together"}, {"base_url", "https://api.together.xyz/v1/"}, {"protocol", "openai"},
                              {"api_key", nullptr}, {"input_per_m", 0.6}, {"output_per_m", 2.4}, {"enabled", true}}}});
  save(dir, "settings_endpoints", core.ok("list_endpoints"));
  core.ok("set_plan", {{"runner", "claude-code"}, {"label", "Max 5x"}, {"monthlyPrice", 100}});
  save(dir, "settings_plans", core.ok("list_plans"));
  core.ok("set_watcher", {{"enabled", true}, {"model", "m1"}, {"minRisk", "Execute"}});
  save(dir, "settings_watcher_on", core.ok("get_watcher"));
}

// What the person reads when a provider refuses: a turn's texts by status and reply body, and the
// settings page's for a server on this computer that asks for a key or answers with an error (its test,
// then its card once added), and for an address of the person's own where nothing listens.
void write_provider_fixtures(Core& core, const fs::path& dir) {
  struct Refusal {
    const char* name;
    std::uint16_t status;
    const char* body;
    bool key_sent;
    std::optional<std::uint64_t> retry_after_s = std::nullopt;
  };
  const Refusal refusals[] = {
      {"no_model", 404, R"({"error":{"message":"The model `fake-coder` does not exist"}})", true},
      {"keyless_refused", 403, R"({"error":{"message":"Project does not have access to model"}})", false},
      {"too_long", 400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})", true},
      {"quota_spent", 429,
       R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota"}})",
       true, 30},
  };
  ordered_json texts = ordered_json::object();
  for (const auto& r : refusals)
    texts[r.name] = gateway::explain_for_person(gateway::error_for_status(r.status, r.body, r.retry_after_s), r.key_sent);
  save(dir, "provider_refusals", texts);

  test::FakeProvider server;
  server.set_responder("/v1/models", [](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
    return test::FakeReply::json(401, R"({"error":{"message":"Missing bearer token"}})");
  });
  const json input = {{"label", "Box"}, {"base_url", server.url() + "/v1"}, {"protocol", "openai"}};
  save(dir, "endpoint_test_asks_key", core.ok("test_endpoint", {{"input", input}}));
  core.ok("save_endpoint", {{"input", input}});
  save(dir, "settings_endpoints_asking", core.ok("list_endpoints"));

  // A server that answers its model list with an error: the form's test, the save's answer, its card.
  test::FakeProvider failing;
  failing.set_responder("/v1/models", [](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
    return test::FakeReply::json(500, R"({"error":{"message":"upstream is down"}})");
  });
  const json broken = {{"label", "Spare box"}, {"base_url", failing.url() + "/v1"}, {"protocol", "openai"}};
  save(dir, "endpoint_test_server_error", core.ok("test_endpoint", {{"input", broken}}));
  save(dir, "endpoint_saved", core.ok("save_endpoint", {{"input", broken}}));
  save(dir, "settings_endpoints_failing", core.ok("list_endpoints"));
  // An address of the person's own on this computer where nothing listens (port 9 has no server).
  save(dir, "endpoint_test_nothing_listens",
       core.ok("test_endpoint", {{"input", {{"label", "Card (spare box)"}, {"base_url", "http://127.0.0.1:9/v1"}}}}));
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
  save(dir, "conversation_page", core.ok("get_conversation_page", {{"conversationId", id}, {"limit", 1}}));
  save(dir, "conversation_list", core.ok("list_conversations"));
  write_folder_fixtures(core, dir);
  write_settings_fixtures(core, dir);
  write_provider_fixtures(core, dir);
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
