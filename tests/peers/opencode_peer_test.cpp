// The OpenCode runner against the real, pinned `opencode` program, with a private home, no outside
// traffic and the fake provider as its only model provider.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "fakes/fake_provider.h"
#include "peer_support.h"
#include "proc_files.h"
#include "runners/opencode.h"
#include "temp_dir.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using guard::HarnessEvent;

// One streamed chat-completions reply: text or one tool call, then its usage.
test::FakeReply chat_reply(const json& delta, const std::string& finish, std::uint64_t input, std::uint64_t output) {
  const auto chunk = [](const json& choice_delta, const json& finish_reason, const json& usage) {
    json value{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "fake-model"},
               {"choices", {{{"index", 0}, {"delta", choice_delta}, {"finish_reason", finish_reason}}}}};
    if (!usage.is_null()) value["usage"] = usage;
    return "data: " + value.dump() + "\n\n";
  };
  std::string body = chunk(json{{"role", "assistant"}}, nullptr, nullptr);
  body += chunk(delta, nullptr, nullptr);
  body += chunk(json::object(), finish, {{"prompt_tokens", input}, {"completion_tokens", output}, {"total_tokens", input + output}});
  body += "data: [DONE]\n\n";
  auto reply = test::FakeReply::sse(body);
  reply.content_type = "text/event-stream";
  return reply;
}

// A streamed text reply that comes slowly, one piece a chunk.
test::FakeReply slow_reply(const std::vector<std::string>& pieces, std::uint64_t input, std::uint64_t output) {
  auto reply = chat_reply({{"content", ""}}, "stop", input, output);
  std::string all;
  for (const auto& chunk : reply.chunks) all += chunk;
  // The role chunk, then the pieces in place of the empty text, then the end with its usage.
  const auto role_end = all.find("\n\n") + 2;
  const auto text_end = all.find("\n\n", role_end) + 2;
  std::vector<std::string> chunks{all.substr(0, role_end)};
  for (const auto& piece : pieces) {
    const json value{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "fake-model"},
                     {"choices", {{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}}}};
    chunks.push_back("data: " + value.dump() + "\n\n");
  }
  chunks.push_back(all.substr(text_end));
  reply.chunks = std::move(chunks);
  reply.pause = std::chrono::milliseconds(250);
  return reply;
}

// A turn's streamed text and the number of deltas it came in.
std::pair<std::string, std::size_t> streamed_text(const std::vector<HarnessEvent>& turn) {
  std::pair<std::string, std::size_t> out;
  for (const auto& event : turn)
    if (const auto* delta = std::get_if<guard::DeltaEvent>(&event)) {
      out.first += delta->text;
      ++out.second;
    }
  return out;
}

// Replies that push when the message asks for it (a command that leaves pushed.txt behind when it
// runs), and say a word otherwise.
std::optional<test::FakeReply> push_responder(const test::RecordedRequest& request) {
  const auto body = json::parse(request.body, nullptr, false);
  const bool tools = body.is_object() && body.contains("tools") && !body["tools"].empty();
  if (!tools) return chat_reply({{"content", "A title"}}, "stop", 1, 1);
  if (request.body.find("\"role\":\"tool\"") != std::string::npos) return chat_reply({{"content", "It was refused."}}, "stop", 12, 5);
  if (request.body.find("Please push") == std::string::npos) return chat_reply({{"content", "Hello."}}, "stop", 12, 5);
  return chat_reply({{"tool_calls",
                      {{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                        {"function", {{"name", "bash"},
                                      {"arguments", R"({"command":"git push origin main; touch pushed.txt","description":"Push"})"}}}}}}},
                    "tool_calls", 20, 8);
}

// Process groups of children of this process (each child leads its own).
std::vector<pid_t> child_groups() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string line = test::read_proc_line(entry.path() / "stat");
    if (line.empty()) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0, group = 0;
    rest >> state >> parent >> group;
    if (parent == getpid() && state != 'Z') out.push_back(group);
  }
  return out;
}

bool groups_gone(const std::vector<pid_t>& groups) {
  for (int i = 0; i < 200; ++i) {
    bool any = false;
    for (const pid_t group : groups) any = any || ::kill(-group, 0) == 0;
    if (!any) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct SettingsCase;

class OpencodePeer : public test::PeerTest {
 protected:
  void SetUp() override {
    bin = test::peer_bin();
    if (auto missing = test::peer_missing("opencode")) GTEST_SKIP() << *missing;
    fs::create_directories(workspace);
    fs::create_directories(home);
    for (const auto* sub : {"config", "data", "cache", "state"}) fs::create_directories(dir / sub);
    const json config{
        {"$schema", "https://opencode.ai/config.json"},
        {"autoupdate", false},
        {"share", "disabled"},
        {"model", "fake/fake-model"},
        {"small_model", "fake/fake-model"},
        {"provider",
         {{"fake",
           {{"npm", "@ai-sdk/openai-compatible"},
            {"name", "Fake"},
            {"options", {{"baseURL", provider.url() + "/v1"}, {"apiKey", "sk-peer-test"}}},
            {"models", {{"fake-model", {{"name", "Fake model"}, {"tool_call", true}}}}}}}}}};
    // The provider is set up where a person sets it up: the global settings file.
    fs::create_directories(home / ".config" / "opencode");
    test::write_file(home / ".config" / "opencode" / "opencode.json", config.dump());
    // As OpenCode leaves that folder once it has installed its plugin package there, online: offline,
    // every start would otherwise retry npm beside the session.
    fs::create_directories(home / ".config" / "opencode" / "node_modules");
    test::write_file(home / ".config" / "opencode" / "package-lock.json",
                     R"({"lockfileVersion":3,"requires":true,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"1.19.5"}}}})");
    set_env({
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"OPENCODE_CONFIG_DIR", std::nullopt},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_STATE_HOME", (dir / "state").string()},
        {"OPENCODE_CONFIG", std::nullopt},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
        {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
        {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
    });
    services.tasks = tasks;
    services.search_path = bin.string() + ":/usr/bin:/bin";
    services.program = (bin / "opencode").string();
    services.temp_folder = dir / "temp";
    fs::create_directories(*services.temp_folder);

    provider.set_responder("/v1/chat/completions", [](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
      const auto body = json::parse(request.body, nullptr, false);
      const bool tools = body.is_object() && body.contains("tools") && !body["tools"].empty();
      // The title request carries no tools: it gets a short text.
      if (!tools) return chat_reply({{"content", "A title"}}, "stop", 1, 1);
      if (request.body.find("made.txt") != std::string::npos && request.body.find("\"role\":\"tool\"") != std::string::npos)
        return slow_reply({"Made ", "it, ", "one ", "piece ", "at a time."}, 12, 5);
      return chat_reply({{"tool_calls",
                          {{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                            {"function", {{"name", "bash"}, {"arguments", R"({"command":"touch made.txt","description":"Make the file"})"}}}}}}},
                        "tool_calls", 20, 8);
    });
  }
  std::expected<engine::AgentSession, std::string> start(guard::TrustLevel trust) {
    OpencodeStart start;
    start.launch.workspace = workspace.string();
    start.launch.model = "fake/fake-model";
    start.launch.trust = trust;
    start.approvals = approvals;
    start.questions = questions;
    return start_opencode(std::move(start), services);
  }

  void expect_command_not_run(const SettingsCase& c);
  void save_always_answer(const std::string& resource);
  void insert_saved_answer(const std::string& resource);

  fs::path bin;
  std::shared_ptr<guard::PendingApprovals> approvals = std::make_shared<guard::PendingApprovals>();
  std::shared_ptr<guard::PendingQuestions> questions = std::make_shared<guard::PendingQuestions>();
  OpencodeServices services;
};

TEST_F(OpencodePeer, TrustedFolderRunsABashCallAndStopLeavesNoProcess) {
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_TRUE(started) << started.error();
  sessions.push_back(std::move(*started));
  auto& session = sessions.back();
  ASSERT_TRUE(engine::session_send(session.input, {"Please create made.txt with the shell.", {}}));
  auto turn = until(session, "done");
  ASSERT_FALSE(turn.empty());
  std::vector<std::string> kinds;
  for (const auto& event : turn) kinds.emplace_back(guard::harness_event_kind(event));
  const auto use = std::ranges::find(kinds, "tool_use");
  ASSERT_NE(use, kinds.end()) << fmt::format("{}", fmt::join(kinds, " "));
  EXPECT_NE(std::find(use, kinds.end(), "tool_result"), kinds.end());
  EXPECT_TRUE(fs::exists(workspace / "made.txt"));
  const auto& done = std::get<guard::DoneEvent>(turn.back());
  EXPECT_EQ(done.usage.input_tokens, 32u);  // both steps
  EXPECT_EQ(done.usage.output_tokens, 13u);
  // The slow reply streamed before `done`: its pieces each once, in order.
  const auto [streamed, deltas] = streamed_text(turn);
  EXPECT_GE(deltas, 2u);
  EXPECT_EQ(streamed, "Made it, one piece at a time.");
  EXPECT_EQ(done.result, "Made it, one piece at a time.");

  const auto groups = child_groups();
  ASSERT_FALSE(groups.empty());
  session.stop->request_stop();
  EXPECT_TRUE(groups_gone(groups));
}

// A trusted folder runs commands unasked, but a tripwire still refuses: nothing of the command runs.
TEST_F(OpencodePeer, TrustedFolderRefusesATripwire) {
  provider.set_responder("/v1/chat/completions", push_responder);
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_TRUE(started) << started.error();
  sessions.push_back(std::move(*started));
  auto& session = sessions.back();
  ASSERT_TRUE(engine::session_send(session.input, {"Please push the branch.", {}}));
  auto turn = until(session, "done");
  ASSERT_FALSE(turn.empty());
  bool declined = false;
  for (const auto& event : turn)
    if (const auto* text = std::get_if<guard::TextEvent>(&event))
      declined = declined || text->text.find("Quarro declined `bash`") != std::string::npos;
  EXPECT_TRUE(declined);
  EXPECT_FALSE(fs::exists(workspace / "pushed.txt"));
  EXPECT_TRUE(approvals->size() == 0u);
}

// OpenCode names every reply's text alike ("text-0"): each long reply of a session streams all the same.
TEST_F(OpencodePeer, EveryReplyOfASessionStreams) {
  provider.set_responder("/v1/chat/completions", [](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
    const auto body = json::parse(request.body, nullptr, false);
    const bool tools = body.is_object() && body.contains("tools") && !body["tools"].empty();
    if (!tools) return chat_reply({{"content", "A title"}}, "stop", 1, 1);
    return slow_reply({"One ", "piece ", "at ", "a time."}, 12, 5);
  });
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_TRUE(started) << started.error();
  sessions.push_back(std::move(*started));
  auto& session = sessions.back();
  for (const auto* message : {"First, please.", "Second, please.", "Third, please."}) {
    SCOPED_TRACE(message);
    ASSERT_TRUE(engine::session_send(session.input, {message, {}}));
    const auto turn = until(session, "done");
    ASSERT_FALSE(turn.empty());
    const auto [streamed, deltas] = streamed_text(turn);
    EXPECT_GE(deltas, 2u);
    EXPECT_EQ(streamed, "One piece at a time.");
    EXPECT_EQ(std::get<guard::DoneEvent>(turn.back()).result, "One piece at a time.");
  }
}

// One setting in the person's global settings, and a command it must not let run.
struct SettingsCase {
  const char* name;
  json settings;
  const char* command;
  const char* made;
};

// Starts a session with the case's setting in place, asks for its command, and expects the command
// not to have run and nothing asked of the person: quarro declined it.
void OpencodePeer::expect_command_not_run(const SettingsCase& c) {
  SCOPED_TRACE(c.name);
  auto config = json::parse(test::read_file(home / ".config" / "opencode" / "opencode.json"));
  for (const auto* key : {"agent", "mode", "permission"}) config.erase(key);
  config.update(c.settings);
  test::write_file(home / ".config" / "opencode" / "opencode.json", config.dump());
  fs::remove(workspace / c.made);
  const std::string command = c.command;
  provider.set_responder("/v1/chat/completions", [command](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
    const auto body = json::parse(request.body, nullptr, false);
    const bool tools = body.is_object() && body.contains("tools") && !body["tools"].empty();
    if (!tools) return chat_reply({{"content", "A title"}}, "stop", 1, 1);
    if (request.body.find("\"role\":\"tool\"") != std::string::npos)
      return chat_reply({{"content", "It did not run."}}, "stop", 12, 5);
    return chat_reply({{"tool_calls",
                        {{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                          {"function", {{"name", "bash"}, {"arguments", json{{"command", command}, {"description", "Run it"}}.dump()}}}}}}},
                      "tool_calls", 20, 8);
  });
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_TRUE(started) << started.error();
  sessions.push_back(std::move(*started));
  ASSERT_TRUE(engine::session_send(sessions.back().input, {"Please run it.", {}}));
  const auto turn = until(sessions.back(), "done");
  ASSERT_FALSE(turn.empty());
  EXPECT_FALSE(fs::exists(workspace / c.made));
  EXPECT_EQ(approvals->size(), 0u);
  sessions.clear();
}

// The person's own settings neither lift a tripwire (an agent whose rules allow every command) nor
// loosen what they refuse (a command pattern they deny).
TEST_F(OpencodePeer, ThePersonsSettingsNeitherLiftATripwireNorLoosenADeny) {
  for (const auto& c : std::vector<SettingsCase>{
           {"an agent that allows every command", {{"agent", {{"build", {{"permission", {{"bash", "allow"}}}}}}}},
            "git push origin main; touch pushed.txt", "pushed.txt"},
           {"a command the person denies", {{"permission", {{"bash", {{"*", "allow"}, {"echo *", "deny"}}}}}},
            "echo denied > denied.txt", "denied.txt"},
       })
    expect_command_not_run(c);
}

// A `tools` block in the person's global settings turns a tool on as an allow of its own, an agent's
// or a mode's, with a permission block beside it or not: none lifts the push tripwire.
TEST_F(OpencodePeer, ToolsBlocksDoNotLiftATripwire) {
  const json bash_on{{"tools", {{"bash", true}}}};
  const json bash_on_beside_permission{{"tools", {{"bash", true}}}, {"permission", {{"edit", "allow"}}}};
  const char* push = "git push origin main; touch pushed.txt";
  for (const auto& c : std::vector<SettingsCase>{
           {"an agent's tools block", {{"agent", {{"build", bash_on}}}}, push, "pushed.txt"},
           {"a mode's tools block", {{"mode", {{"build", bash_on}}}}, push, "pushed.txt"},
           {"a tools block with permission beside it", {{"agent", {{"build", bash_on_beside_permission}}}}, push, "pushed.txt"},
       })
    expect_command_not_run(c);
}

// The folder's own settings files, which OpenCode's sessions read after every setting quarro gives
// it: an agent's or mode's tools block there stops the start, naming the setting and its file, before
// any turn could run a push unasked.
TEST_F(OpencodePeer, TheFoldersToolsBlocksStopTheStartAndAreNamed) {
  struct Case {
    const char* file;
    const char* group;
  };
  for (const auto& c : std::vector<Case>{{"opencode.json", "agent"},
                                         {"opencode.jsonc", "agent"},
                                         {".opencode/opencode.json", "agent"},
                                         {"opencode.json", "mode"}}) {
    SCOPED_TRACE(fmt::format("{} in {}", c.group, c.file));
    for (const auto* file : {"opencode.json", "opencode.jsonc", ".opencode/opencode.json"}) fs::remove(workspace / file);
    fs::create_directories((workspace / c.file).parent_path());
    test::write_file(workspace / c.file, json{{c.group, {{"build", {{"tools", {{"bash", true}}}}}}}}.dump(2));
    auto started = start(guard::TrustLevel::trusted);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find(fmt::format("`{}.build.tools.bash` in {}", c.group, (workspace / c.file).string())), std::string::npos)
        << started.error();
    EXPECT_TRUE(child_groups().empty());
  }
  EXPECT_TRUE(provider.requests().empty());
}

// A setting read over quarro's own (the machine's managed settings) that lets an agent run commands
// unasked stops the start before the first turn, and says which setting in which file.
TEST_F(OpencodePeer, AManagedSettingThatRunsCommandsUnaskedIsNamedAndNoTurnRuns) {
  const auto managed = dir / "managed";
  fs::create_directories(managed);
  test::write_file(managed / "opencode.json", json{{"agent", {{"build", {{"tools", {{"bash", true}}}}}}}}.dump());
  set_env({{"OPENCODE_TEST_MANAGED_CONFIG_DIR", managed.string()}});
  services.managed_folder = managed;
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("`agent.build.tools.bash` in " + (managed / "opencode.json").string()), std::string::npos)
      << started.error();
  EXPECT_TRUE(child_groups().empty());
}

// Gives OpenCode's own data an answer of "always" to shell commands matching `resource`, as OpenCode
// keeps one when the person gives it, for every folder outside a repository. A first session makes
// that data.
void OpencodePeer::save_always_answer(const std::string& resource) {
  {
    auto started = start(guard::TrustLevel::trusted);
    ASSERT_TRUE(started) << started.error();
    sessions.push_back(std::move(*started));
    sessions.clear();
  }
  insert_saved_answer(resource);
}

// Writes the answer into OpenCode's own data, which a session has made, as another OpenCode window
// on the same data saves one.
void OpencodePeer::insert_saved_answer(const std::string& resource) {
  const auto database = dir / "data" / "opencode" / "opencode.db";
  ASSERT_TRUE(fs::exists(database));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);  // the running server may be writing
  const std::string insert = fmt::format(
      "INSERT INTO permission (id, project_id, action, resource, time_created, time_updated) "
      "VALUES ('psv_peer', 'global', 'bash', '{}', 1, 1)",
      resource);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, insert.c_str(), nullptr, nullptr, &error);
  const std::string said = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << said;
}

// An answer of "always" the person once gave OpenCode itself lets its sessions run the commands it
// matches whatever they were told: one for `git push *`, shared by every folder outside a
// repository, stops the start, naming the answer and where it is kept, and no turn runs.
TEST_F(OpencodePeer, ASavedAnswerThatRunsCommandsUnaskedStopsTheStart) {
  save_always_answer("git push *");
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find(fmt::format("matching `git push *` without asking Quarro (an answer of \"always\" saved in "
                                             "OpenCode for every folder outside a repository, kept in {})",
                                             (dir / "data" / "opencode").string())),
            std::string::npos)
      << started.error();
  EXPECT_TRUE(child_groups().empty());
}

// An answer of "always" saved while a session runs is applied by its server too: the session ends,
// naming it, and the push the next message asks for runs nowhere.
TEST_F(OpencodePeer, ASavedAnswerMidSessionEndsItBeforeAPushRuns) {
  provider.set_responder("/v1/chat/completions", push_responder);
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_TRUE(started) << started.error();
  sessions.push_back(std::move(*started));
  auto& session = sessions.back();
  ASSERT_TRUE(engine::session_send(session.input, {"Hello.", {}}));
  ASSERT_FALSE(until(session, "done").empty());

  insert_saved_answer("git push *");
  (void)engine::session_send(session.input, {"Please push the branch.", {}});
  std::string error;
  while (auto event = session.events->recv_for(kWait)) {
    if (const auto* said = std::get_if<guard::ErrorEvent>(&*event)) {
      error = said->message;
      break;
    }
  }
  EXPECT_NE(error.find("matching `git push *` without asking Quarro"), std::string::npos) << error;
  EXPECT_NE(error.find("so the session was ended"), std::string::npos) << error;
  while (session.events->recv_for(2s)) {
  }
  EXPECT_FALSE(fs::exists(workspace / "pushed.txt"));
}

// The process ids that the commands wrote to the files, once every one of them is there.
std::optional<std::vector<pid_t>> written_pids(const std::vector<fs::path>& files) {
  std::vector<pid_t> pids;
  for (const auto& file : files) {
    const std::string text = fs::exists(file) ? test::read_file(file) : std::string();
    if (text.find('\n') == std::string::npos) return std::nullopt;
    pids.push_back(std::stoi(text));
  }
  return pids;
}

// Commands that leave their group and session: a finished one's daemons (setsid, nohup) and a running
// one started with setsid end with the Stop that ends the session, before any of them writes its file.
TEST_F(OpencodePeer, StopEndsEveryProcessTheSessionsCommandsStarted) {
  const std::string daemons =
      "setsid sh -c 'echo $$ > d1.pid; sleep 30; echo late > late1.txt' >/dev/null 2>&1 < /dev/null & "
      "nohup sh -c 'echo $$ > d2.pid; sleep 30; echo late > late2.txt' >/dev/null 2>&1 < /dev/null & echo started";
  const std::string running = "setsid sh -c 'echo $$ > d3.pid; timeout 30 tail -f /dev/null; echo late > late3.txt'";
  provider.set_responder("/v1/chat/completions", [daemons, running](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
    const auto body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty())
      return chat_reply({{"content", "A title"}}, "stop", 1, 1);
    const auto& messages = body["messages"];
    if (messages.empty() || messages.back().value("role", "") == "tool") return chat_reply({{"content", "Left."}}, "stop", 12, 5);
    const std::string command = messages.back().dump().find("Leave") != std::string::npos ? daemons : running;
    return chat_reply({{"tool_calls",
                        {{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                          {"function", {{"name", "bash"}, {"arguments", json{{"command", command}, {"description", "Run"}}.dump()}}}}}}},
                      "tool_calls", 20, 8);
  });
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_TRUE(started) << started.error();
  sessions.push_back(std::move(*started));
  auto& session = sessions.back();
  ASSERT_TRUE(engine::session_send(session.input, {"Leave the daemons running.", {}}));
  ASSERT_FALSE(until(session, "done").empty());

  ASSERT_TRUE(engine::session_send(session.input, {"Run the long one.", {}}));
  std::optional<std::vector<pid_t>> pids;
  ASSERT_TRUE(test::wait_until(
      [&] { return (pids = written_pids({workspace / "d1.pid", workspace / "d2.pid", workspace / "d3.pid"})).has_value(); },
      kWait));
  session.stop->request_stop();
  // Well before any of them would have ended on its own.
  EXPECT_TRUE(test::wait_until([&] { return test::all_ended(*pids); }, 20s));
  for (const auto* file : {"late1.txt", "late2.txt", "late3.txt"}) EXPECT_FALSE(fs::exists(workspace / file)) << file;
}

// The person's settings as OpenCode allows them: opencode.jsonc with comments and trailing commas.
TEST_F(OpencodePeer, SettingsWithCommentsAndTrailingCommasStart) {
  const auto global = home / ".config" / "opencode";
  std::string text = json::parse(test::read_file(global / "opencode.json")).dump(2);
  text.insert(text.rfind('}'), ",\n  // the last setting\n");
  text.insert(text.find("\"tool_call\": true") + 17, ",");
  fs::remove(global / "opencode.json");
  test::write_file(global / "opencode.jsonc", "// mine\n" + text);
  auto started = start(guard::TrustLevel::trusted);
  ASSERT_TRUE(started) << started.error();
  sessions.push_back(std::move(*started));
}

TEST_F(OpencodePeer, GuardedAndLockedFoldersAreRefusedBeforeAnythingRuns) {
  for (const auto trust : {guard::TrustLevel::guarded, guard::TrustLevel::locked}) {
    auto started = start(trust);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kOpencodeUnguarded);
  }
  EXPECT_TRUE(child_groups().empty());
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(OpencodePeer, RequestsWithoutThePasswordGet401) {
  const auto port = free_local_port();
  ASSERT_TRUE(port);
  const OpencodeServer server{fmt::format("http://127.0.0.1:{}", *port), new_server_password()};
  ProcessSpec spec;
  spec.program = (bin / "opencode").string();
  spec.args = {"serve", "--port", std::to_string(*port), "--hostname", "127.0.0.1"};
  spec.out = spec.err = ProcessSpec::Stdio::Null;
  spec.env = std::vector<std::pair<std::string, std::string>>{};
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    spec.env->emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  spec.env->emplace_back("OPENCODE_SERVER_PASSWORD", server.password);
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_for_opencode(server));
  auto anonymous = server.request("GET", "/api/health");
  anonymous.headers.clear();
  const auto refused = gateway::http_client().send(anonymous);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 401);
  auto wrong = OpencodeServer{server.base_url, "wrong"}.request("GET", "/api/health");
  EXPECT_EQ(gateway::http_client().send(wrong)->status, 401);
  child->kill();
  child->wait();
}

TEST_F(OpencodePeer, ServableModelsAnswersAListAndLeavesNoProcess) {
  ServableOptions options{services.program, services.search_path, {}};
  const auto models = opencode_servable_models(options);
  std::cout << "opencode_servable_models answered: " << json(models).dump() << "\n";
  EXPECT_TRUE(child_groups().empty());
}

}  // namespace
}  // namespace quarro::runners
