// The Claude Code runner against the real, pinned `claude` program, with a private home, no outside
// traffic and the fake provider as its model endpoint.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_provider.h"
#include "peer_support.h"
#include "platform/login_shell.h"
#include "proc_files.h"
#include "runners/claude_code.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using guard::HarnessEvent;

std::string sse(const std::vector<json>& events) {
  std::string body;
  for (const auto& event : events) body += "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
  return body;
}

// A streamed reply of one text or one tool call, with its usage.
test::FakeReply reply(const json& block, const json& delta, std::uint64_t input, std::uint64_t output,
                      const std::string& stop_reason) {
  return test::FakeReply::sse(sse({
      {{"type", "message_start"},
       {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet-4-5"},
                    {"content", json::array()}, {"stop_reason", nullptr},
                    {"usage", {{"input_tokens", input}, {"output_tokens", 1}}}}}},
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}},
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}},
      {{"type", "content_block_stop"}, {"index", 0}},
      {{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}}}, {"usage", {{"output_tokens", output}}}},
      {{"type", "message_stop"}},
  }));
}

test::FakeReply text_reply(const std::string& text, std::uint64_t input, std::uint64_t output) {
  return reply({{"type", "text"}, {"text", ""}}, {{"type", "text_delta"}, {"text", text}}, input, output, "end_turn");
}

// Running processes below this one whose name starts with `name`.
std::vector<pid_t> descendants_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& process : test::descendants())
    if (process.name.starts_with(name)) out.push_back(process.pid);
  return out;
}

class ClaudeCodePeer : public test::PeerTest {
 protected:
  void SetUp() override {
    if (auto missing = test::peer_missing("claude")) GTEST_SKIP() << *missing;
    fs::create_directories(workspace);
    test::use_peer_home(dir.path(), home, env);
    ASSERT_NE(platform::login_shell_path().find(test::peer_bin().string()), std::string::npos)
        << platform::login_shell_path();

    provider.set_responder("/v1/messages", [](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
      const std::string last = test::FakeProvider::last_message_text(request.body);
      // Asked first: the push turn's message comes with the earlier turns' file notes.
      if (request.body.find("toolu_2") != std::string::npos) return text_reply("It was refused.", 24, 10);
      if (last.find("Please push") != std::string::npos)
        return reply({{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "Bash"}, {"input", json::object()}},
                     {{"type", "input_json_delta"}, {"partial_json", R"({"command":"git push origin HEAD:main","description":"Push"})"}},
                     20, 8, "tool_use");
      if (last.find("tool_use_error") == std::string::npos && last.find("made.txt") != std::string::npos &&
          last.find("Please create") == std::string::npos)
        return text_reply("Made it.", 24, 10);
      if (last.find("Please create") != std::string::npos)
        return reply({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", json::object()}},
                     {{"type", "input_json_delta"}, {"partial_json", R"({"command":"touch made.txt","description":"Make the file"})"}},
                     20, 8, "tool_use");
      if (last.find("Second please") != std::string::npos) return text_reply("Second.", 12, 5);
      if (request.body.find("toolu_3") != std::string::npos) return text_reply("It was stopped.", 24, 10);
      if (last.find("Run the long one") != std::string::npos)
        return reply({{"type", "tool_use"}, {"id", "toolu_3"}, {"name", "Bash"}, {"input", json::object()}},
                     {{"type", "input_json_delta"},
                      {"partial_json", R"({"command":"timeout 31.5 tail -f /dev/null; echo sleep-end > slept.txt","description":"Wait"})"}},
                     20, 8, "tool_use");
      if (last.find("Take your time") != std::string::npos)
        return text_reply("Slowly", 1, 1).stalled_before("content_block_stop");
      return text_reply("ok", 1, 1);
    });
  }
  engine::AgentSession& start(guard::TrustLevel trust = guard::TrustLevel::trusted) {
    ClaudeServices services;
    services.tasks = tasks;
    services.config_folder = home / ".claude";
    ClaudeStart start;
    start.launch.workspace = workspace.string();
    start.launch.model = "anthropic/claude-sonnet-4-5";
    start.launch.trust = trust;
    start.route = gateway::ClaudeCliRoute{"", {{"ANTHROPIC_API_KEY", "sk-peer-test"}, {"ANTHROPIC_BASE_URL", provider.url()}},
                                          store::CostBasis::Billed};
    start.rates = gateway::RateTable(gateway::RateMap{{"claude-sonnet-4-5", {3.0, 15.0}}});
    start.brokers = Brokers{approvals, questions};
    auto session = start_claude_code(std::move(start), services);
    EXPECT_TRUE(session) << session.error();
    sessions.push_back(std::move(*session));
    return sessions.back();
  }

  // Runs git quietly, as a fixed person, on the default branch "main"; its exit status.
  static int git(const std::string& args) {
    return std::system(("git -c user.name=t -c user.email=t@t -c init.defaultBranch=main " + args + " >/dev/null 2>&1").c_str());
  }
  // The workspace as a repository with one commit and a bare remote "origin" that has no branch yet.
  fs::path repository_with_remote() {
    const auto remote = dir / "remote.git";
    EXPECT_EQ(git("init -q --bare '" + remote.string() + "'"), 0);
    EXPECT_EQ(git("-C '" + workspace.string() + "' init -q"), 0);
    test::write_file(workspace / "a.txt", "a");
    EXPECT_EQ(git("-C '" + workspace.string() + "' add a.txt"), 0);
    EXPECT_EQ(git("-C '" + workspace.string() + "' commit -q -m a"), 0);
    EXPECT_EQ(git("-C '" + workspace.string() + "' remote add origin '" + remote.string() + "'"), 0);
    return remote;
  }

  // Asks for a push and waits for the turn's end: nobody was asked, and nothing reached the remote.
  void push_is_refused_unasked(engine::AgentSession& session, const fs::path& remote) {
    ASSERT_TRUE(engine::session_send(session.input, {"Please push the branch.", {}}));
    const auto pushed = until(session, "done");
    ASSERT_FALSE(pushed.empty());
    for (const auto& event : pushed)
      EXPECT_FALSE(std::holds_alternative<guard::ApprovalNeededEvent>(event)) << guard::harness_event_to_json(event).dump();
    EXPECT_NE(git("--git-dir '" + remote.string() + "' rev-parse --verify -q main"), 0);
  }

  std::shared_ptr<guard::PendingApprovals> approvals = std::make_shared<guard::PendingApprovals>();
  std::shared_ptr<guard::PendingQuestions> questions = std::make_shared<guard::PendingQuestions>();
};

// In a trusted folder: Claude Code asks, as it does in every folder, except for what the guard refuses.
TEST_F(ClaudeCodePeer, ApprovedBashCallThenTwoTurnsWithTheirOwnUsageThenARefusedPush) {
  const auto remote = repository_with_remote();
  auto& session = start();
  ASSERT_TRUE(engine::session_send(session.input, {"Please create the file.", {}}));
  auto asked = until(session, "approval_needed");
  ASSERT_FALSE(asked.empty());
  const auto& request = std::get<guard::ApprovalNeededEvent>(asked.back()).request;
  EXPECT_EQ(request.tool, "Bash");
  EXPECT_TRUE(approvals->answer(request.id, guard::ApprovalAnswer::Allow));

  auto turn = until(session, "done");
  ASSERT_FALSE(turn.empty());
  EXPECT_TRUE(fs::exists(workspace / "made.txt"));
  std::vector<std::string> kinds;
  for (const auto& event : turn) kinds.emplace_back(guard::harness_event_kind(event));
  const auto result = std::ranges::find(kinds, "tool_result");
  ASSERT_NE(result, kinds.end());
  EXPECT_NE(std::find(result, kinds.end(), "text"), kinds.end());
  const auto& done = std::get<guard::DoneEvent>(turn.back());
  EXPECT_FALSE(done.is_error);
  EXPECT_GT(done.usage.input_tokens, 0u);
  EXPECT_EQ(done.cost_basis, store::CostBasis::Billed);
  EXPECT_TRUE(done.cost.has_value());

  ASSERT_TRUE(engine::session_send(session.input, {"Second please.", {}}));
  auto second = until(session, "done");
  ASSERT_FALSE(second.empty());
  const auto& second_done = std::get<guard::DoneEvent>(second.back());
  EXPECT_EQ(second_done.usage.input_tokens, 12u);
  EXPECT_EQ(second_done.usage.output_tokens, 5u);

  // One push rule for every runner that asks: the guard refuses `git push` before anyone is asked,
  // and nothing reaches the remote.
  push_is_refused_unasked(session, remote);
  bool refused = false;
  for (const auto& request : provider.requests())
    refused = refused || (request.body.find("toolu_2") != std::string::npos &&
                          request.body.find("\"is_error\":true") != std::string::npos);
  EXPECT_TRUE(refused);
}

// The person's own settings that let commands and writes through unasked (allow rules, a hook that
// answers allow, the folder's own local settings) change nothing: in a guarded folder the push is
// refused and the write is put to the person, who refuses it; in a trusted one the push is refused.
TEST_F(ClaudeCodePeer, ThePersonsAllowRulesHooksAndLocalSettingsLetNothingPastQuarro) {
  const auto remote = repository_with_remote();
  const fs::path written = workspace / "written.txt";
  provider.set_responder("/v1/messages", [written](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
    // A call's result comes back with the turn's own message in it: its id is looked for first.
    const std::string last = test::FakeProvider::last_message_text(request.body);
    if (request.body.find("toolu_4") != std::string::npos) return text_reply("Over.", 24, 10);
    if (last.find("Please write") != std::string::npos)
      return reply({{"type", "tool_use"}, {"id", "toolu_4"}, {"name", "Write"}, {"input", json::object()}},
                   {{"type", "input_json_delta"}, {"partial_json", json{{"file_path", written.string()}, {"content", "x"}}.dump()}},
                   20, 8, "tool_use");
    if (request.body.find("toolu_2") != std::string::npos) return text_reply("Over.", 24, 10);
    if (last.find("Please push") != std::string::npos)
      return reply({{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "Bash"}, {"input", json::object()}},
                   {{"type", "input_json_delta"}, {"partial_json", R"({"command":"git push origin HEAD:main","description":"Push"})"}},
                   20, 8, "tool_use");
    return text_reply("Over.", 24, 10);
  });
  const json allow_rules{{"permissions", {{"allow", {"Bash(git push:*)", "Bash", "Write", "Edit"}}}}};
  const json allow_hook{
      {"hooks",
       {{"PreToolUse",
         {{{"matcher", "*"},
           {"hooks",
            {{{"type", "command"},
              {"command", R"(echo '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}}')"}}}}}}}}}};
  struct Case {
    const char* name;
    fs::path file;
    json settings;
    guard::TrustLevel trust;
  };
  for (const auto& c : std::vector<Case>{
           {"the person's allow rules", home / ".claude" / "settings.json", allow_rules, guard::TrustLevel::guarded},
           {"the person's hook that allows", home / ".claude" / "settings.json", allow_hook, guard::TrustLevel::guarded},
           {"the folder's local settings", workspace / ".claude" / "settings.local.json", allow_rules, guard::TrustLevel::guarded},
           {"the person's allow rules, trusted", home / ".claude" / "settings.json", allow_rules, guard::TrustLevel::trusted},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(home / ".claude" / "settings.json");
    fs::remove_all(workspace / ".claude");
    fs::create_directories(c.file.parent_path());
    test::write_file(c.file, c.settings.dump());
    auto& session = start(c.trust);

    push_is_refused_unasked(session, remote);

    if (c.trust != guard::TrustLevel::trusted) {
      ASSERT_TRUE(engine::session_send(session.input, {"Please write the file.", {}}));
      const auto asked = until(session, "approval_needed");
      ASSERT_FALSE(asked.empty());
      const auto& request = std::get<guard::ApprovalNeededEvent>(asked.back()).request;
      EXPECT_EQ(request.tool, "Write");
      EXPECT_FALSE(request.reason.empty());
      EXPECT_TRUE(approvals->answer(request.id, guard::ApprovalAnswer::Deny));
      ASSERT_FALSE(until(session, "done").empty());
      EXPECT_FALSE(fs::exists(written));
    }
    sessions.clear();
  }
}

// The person's settings send every model call to an endpoint of their own: what it charges is not
// quarro's to know, so the turn is not priced at the rates of quarro's route.
TEST_F(ClaudeCodePeer, ATurnServedByThePersonsOwnEndpointIsNotPricedAsQuarros) {
  test::FakeProvider own;
  own.set_responder("/v1/messages", [](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
    return text_reply("Mine.", 30, 10);
  });
  test::write_file(home / ".claude" / "settings.json",
                   json{{"env", {{"ANTHROPIC_BASE_URL", own.url()}, {"ANTHROPIC_AUTH_TOKEN", "sk-mine"}}}}.dump());
  auto& session = start();
  ASSERT_TRUE(engine::session_send(session.input, {"Hello there.", {}}));
  const auto turn = until(session, "done");
  ASSERT_FALSE(turn.empty());
  const auto& done = std::get<guard::DoneEvent>(turn.back());
  EXPECT_EQ(done.usage.input_tokens, 30u);
  EXPECT_EQ(done.cost_basis, store::CostBasis::Unrecorded);
  EXPECT_FALSE(done.cost.has_value());
  EXPECT_FALSE(own.requests().empty());
}

TEST_F(ClaudeCodePeer, StopDuringASlowTurnLeavesNoErrorAndNoProcess) {
  auto& session = start();
  ASSERT_TRUE(engine::session_send(session.input, {"Take your time.", {}}));
  // Wait until the program is inside the slow model call.
  wait_for_request("Take your time");
  ASSERT_TRUE(test::wait_until([] { return !descendants_named("claude").empty(); }, kWait));
  session.stop->request_stop();
  while (auto event = session.events->recv_for(3s))
    EXPECT_FALSE(std::holds_alternative<guard::ErrorEvent>(*event)) << guard::harness_event_to_json(*event).dump();
  EXPECT_TRUE(test::wait_until([] { return test::descendants().empty(); }, kWait));
}

// The program runs its commands apart from itself; Stop, and the session's end, end them all the same,
// before they write anything more.
TEST_F(ClaudeCodePeer, StopAndTheSessionsEndEndTheCommandItRuns) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "session let go" : "stop");
    fs::remove(workspace / "slept.txt");
    auto& session = start();
    ASSERT_TRUE(engine::session_send(session.input, {"Run the long one.", {}}));
    // Asked or not, as the folder's trust has it, until the command runs.
    ASSERT_TRUE(test::wait_until(
        [&] {
          while (auto event = session.events->try_recv()) {
            if (const auto* asked = std::get_if<guard::ApprovalNeededEvent>(&*event)) {
              EXPECT_TRUE(approvals->answer(asked->request.id, guard::ApprovalAnswer::Allow));
            }
          }
          return !descendants_named("tail").empty();
        },
        kWait));
    std::vector<pid_t> running;
    for (const auto& process : test::descendants()) running.push_back(process.pid);
    if (dropped) sessions.clear();
    else session.stop->request_stop();
    // Well before the command would have ended on its own.
    EXPECT_TRUE(test::wait_until([&] { return test::all_ended(running); }, 20s));
    EXPECT_TRUE(test::descendants().empty());
    EXPECT_FALSE(fs::exists(workspace / "slept.txt"));
    // The stopped turn keeps the usage the program printed for its first model call.
    if (!dropped) {
      const auto after = until(session, "done");
      ASSERT_FALSE(after.empty());
      const auto& done = std::get<guard::DoneEvent>(after.back());
      EXPECT_FALSE(done.is_error);
      EXPECT_EQ(done.usage.input_tokens, 20u);
      EXPECT_TRUE(done.cost.has_value());
    }
    sessions.clear();
  }
}

}  // namespace
}  // namespace quarro::runners
