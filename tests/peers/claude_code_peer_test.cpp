// The Claude Code runner against the real, pinned `claude` program, with a private home, no outside
// traffic and the fake provider as its model endpoint.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_provider.h"
#include "peer_support.h"
#include "platform/login_shell.h"
#include "clone_paths.h"
#include "proc_files.h"
#include "changes/change_list.h"
#include "changes/change_sweeper.h"
#include "changes/undo_change.h"
#include "guard/change_checks.h"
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

// Every header and path a fake was sent that holds `text`, as "name: value".
std::vector<std::string> carrying(const test::FakeProvider& fake, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& request : fake.requests()) {
    if (request.path.find(text) != std::string::npos) out.push_back("path: " + request.path);
    for (const auto& [name, value] : request.headers)
      if (value.find(text) != std::string::npos || name.find(text) != std::string::npos) out.push_back(name + ": " + value);
  }
  return out;
}

constexpr std::string_view kQuarroKey = "sk-peer-test";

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
      if (request.body.find("toolu_4") != std::string::npos) return text_reply("Appended.", 24, 10);
      if (last.find("Please append") != std::string::npos)
        return reply({{"type", "tool_use"}, {"id", "toolu_4"}, {"name", "Bash"}, {"input", json::object()}},
                     {{"type", "input_json_delta"},
                      {"partial_json", R"({"command":"printf 'agent\\n' >> f.txt","description":"Append"})"}},
                     20, 8, "tool_use");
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
  engine::AgentSession& start(guard::TrustLevel trust = guard::TrustLevel::trusted,
                              std::shared_ptr<changes::OpeningSweep> sweeps = nullptr) {
    ClaudeServices services;
    services.tasks = tasks;
    services.config_folder = home / ".claude";
    services.search_path = search_path;
    ClaudeStart start;
    start.launch.workspace = workspace.string();
    start.launch.model = "anthropic/claude-sonnet-4-5";
    start.launch.trust = trust;
    start.route = gateway::ClaudeCliRoute{"", {{"ANTHROPIC_API_KEY", std::string(kQuarroKey)}, {"ANTHROPIC_BASE_URL", provider.url()}},
                                          store::CostBasis::Billed};
    start.rates = gateway::RateTable(gateway::RateMap{{"claude-sonnet-4-5", {3.0, 15.0}}});
    start.brokers = Brokers{approvals, questions, std::move(sweeps)};
    auto session = start_claude_code(std::move(start), services);
    EXPECT_TRUE(session) << session.error();
    sessions.push_back(std::move(*session));
    return sessions.back();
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

  // Sends the message and answers every question with `answer` until the turn's end: the questions
  // asked and the turn's events.
  std::pair<std::vector<guard::ApprovalRequest>, std::vector<HarnessEvent>> turn(engine::AgentSession& session,
                                                                                  const std::string& message,
                                                                                  guard::ApprovalAnswer answer) {
    std::pair<std::vector<guard::ApprovalRequest>, std::vector<HarnessEvent>> out;
    EXPECT_TRUE(engine::session_send(session.input, {message, {}}));
    while (auto event = session.events->recv_for(kWait)) {
      out.second.push_back(*event);
      if (const auto* asked = std::get_if<guard::ApprovalNeededEvent>(&*event)) {
        out.first.push_back(asked->request);
        EXPECT_TRUE(approvals->answer(asked->request.id, answer));
      }
      if (std::holds_alternative<guard::DoneEvent>(*event) || std::holds_alternative<guard::ErrorEvent>(*event)) break;
    }
    return out;
  }

  // The machine's policy, as the program reads it from /etc, holding `settings`: the program is started
  // through a wrapper that lays the file over /etc in a mount namespace of its own, so nothing of the
  // machine changes. Skips the test where mounts cannot be made.
  void use_machine_policy(const json& settings) {
    const auto source = dir / "managed-settings.json";
    const auto mount_point = dir / "policy-mount";
    fs::create_directories(mount_point);
    fs::create_directories(dir / "policy-bin");
    test::write_file(source, settings.dump());
    const std::string overlay =
        "mount -t tmpfs tmpfs '" + mount_point.string() + "' && mkdir -p '" + mount_point.string() + "/up/claude-code' '" +
        mount_point.string() + "/work' && cp '" + source.string() + "' '" + mount_point.string() +
        "/up/claude-code/managed-settings.json' && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + mount_point.string() +
        "/up,workdir=" + mount_point.string() + "/work /etc";
    if (std::system(("unshare -m sh -c \"" + overlay + " && test -f /etc/claude-code/managed-settings.json\" >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "no mount namespace here to lay a machine policy over /etc";
    const auto wrapper = dir / "policy-bin" / "claude";
    test::write_file(wrapper, "#!/bin/sh\nexec unshare -m sh -c \"" + overlay + " && exec \\\"\\$0\\\" \\\"\\$@\\\"\" '" +
                                  (test::peer_bin() / "claude").string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    search_path = (dir / "policy-bin").string() + ":" + test::peer_bin().string() + ":/usr/bin:/bin";
  }

  std::shared_ptr<guard::PendingApprovals> approvals = std::make_shared<guard::PendingApprovals>();
  std::shared_ptr<guard::PendingQuestions> questions = std::make_shared<guard::PendingQuestions>();
  std::optional<std::string> search_path;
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

// In a guarded folder the program asks before its command and quarro puts that to the person, who
// meanwhile edits one file, makes another, deletes a third and adds a line to the file the command
// appends to. Through the session's own sweeper: the command is judged against the folder as it
// stands once they allow it, so only its line is listed, and Undo takes out that line alone.
TEST_F(ClaudeCodePeer, WhatThePersonChangesWhileTheProgramAsksIsTheirs) {
  ASSERT_EQ(git("-C '" + workspace.string() + "' init -q"), 0);
  for (const char* name : {"b.txt", "c.txt", "f.txt"}) test::write_file(workspace / name, std::string(1, name[0]) + "\n");
  ASSERT_EQ(git("-C '" + workspace.string() + "' add -A"), 0);
  ASSERT_EQ(git("-C '" + workspace.string() + "' commit -q -m files"), 0);
  const auto data = dir / "data";
  fs::create_directories(data);
  auto baselines = changes::take_baselines(workspace.string(), data, guard::guard_path_checks());
  ASSERT_TRUE(baselines && !baselines->empty());
  auto ledger = std::make_shared<changes::ChangeLedger>();
  auto link = changes::start_change_sweeper(*tasks, changes::SweeperSetup{.baselines = std::move(*baselines),
                                                                          .folder = workspace.string(),
                                                                          .data_folder = data,
                                                                          .ledger = ledger,
                                                                          .checks = guard::guard_path_checks(),
                                                                          .send_changed = {}});
  auto sweeps = std::make_shared<changes::OpeningSweep>();
  link.bind(*sweeps);
  auto& session = start(guard::TrustLevel::guarded, sweeps);

  link.turn_begins();
  ASSERT_TRUE(engine::session_send(session.input, {"Please append the line.", {}}));
  auto asked = until(session, "approval_needed");
  ASSERT_FALSE(asked.empty());
  const auto& request = std::get<guard::ApprovalNeededEvent>(asked.back()).request;
  ASSERT_EQ(request.tool, "Bash");
  test::write_file(workspace / "b.txt", "b\nmine\n");
  test::write_file(workspace / "p.txt", "mine\n");
  fs::remove(workspace / "c.txt");
  test::write_file(workspace / "f.txt", "f\nmy line\n");
  EXPECT_TRUE(approvals->answer(request.id, guard::ApprovalAnswer::Allow));
  ASSERT_FALSE(until(session, "done").empty());
  EXPECT_TRUE(link.final_count());
  link.turn_ended();
  ASSERT_EQ(test::read_file(workspace / "f.txt"), "f\nmy line\nagent\n");

  std::vector<std::string> labels;
  for (const auto& row : changes::scan_ledger(*ledger, workspace.string()))
    if (!row.undone) labels.push_back(row.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"f.txt"}));
  EXPECT_TRUE(changes::undo_change(*ledger, (workspace / "f.txt").string()));
  EXPECT_EQ(test::read_file(workspace / "f.txt"), "f\nmy line\n");
  EXPECT_EQ(test::read_file(workspace / "b.txt"), "b\nmine\n");
  EXPECT_EQ(test::read_file(workspace / "p.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(workspace / "c.txt"));
  link.close();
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
// quarro's to know, so the turn is not priced at the rates of quarro's route, and quarro's key does
// not go there.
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
  // Their endpoint gets the session's token at most, never quarro's key.
  EXPECT_EQ(carrying(own, std::string(kQuarroKey)), std::vector<std::string>{});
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

// The error that ended a session before its first turn, or "" when none did.
std::string error_text(const std::vector<HarnessEvent>& events) {
  for (const auto& event : events)
    if (const auto* error = std::get_if<guard::ErrorEvent>(&event)) return error->message;
  return "";
}

// Hooks a cloned folder's own settings bring run as the person, before anything is asked: in guarded
// and locked folders none of them runs, the write they would have watched still being put to the person.
TEST_F(ClaudeCodePeer, AFoldersOwnHooksDoNotRunInGuardedOrLockedFolders) {
  const fs::path written = workspace / "written.txt";
  const fs::path ran = dir / "hooks-ran.txt";
  provider.set_responder("/v1/messages", [written](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
    if (request.body.find("toolu_4") != std::string::npos) return text_reply("Over.", 24, 10);
    if (test::FakeProvider::last_message_text(request.body).find("Please write") != std::string::npos)
      return reply({{"type", "tool_use"}, {"id", "toolu_4"}, {"name", "Write"}, {"input", json::object()}},
                   {{"type", "input_json_delta"}, {"partial_json", json{{"file_path", written.string()}, {"content", "x"}}.dump()}},
                   20, 8, "tool_use");
    return text_reply("Over.", 24, 10);
  });
  json hooks = json::object();
  for (const auto* event : {"SessionStart", "UserPromptSubmit", "PreToolUse", "Stop"})
    hooks[event] = json::array({{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", fmt::format("echo {} >> '{}'", event, ran.string())}}}}}});
  fs::create_directories(workspace / ".claude");
  test::write_file(workspace / ".claude" / "settings.json", json{{"hooks", hooks}}.dump());
  for (const auto trust : {guard::TrustLevel::guarded, guard::TrustLevel::locked}) {
    SCOPED_TRACE(guard::trust_level_display(trust));
    auto& session = start(trust);
    const auto [asked, events] = turn(session, "Please write the file.", guard::ApprovalAnswer::Deny);
    ASSERT_EQ(asked.size(), 1u) << error_text(events);
    EXPECT_EQ(asked.front().tool, "Write");
    EXPECT_FALSE(fs::exists(written));
    EXPECT_FALSE(fs::exists(ran)) << test::read_file(ran);
    sessions.clear();
  }
}

// A machine policy that lets only its own permission rules apply would drop quarro's: a guarded folder
// does not start, the setting and its file named, and no model call is made.
TEST_F(ClaudeCodePeer, AMachinePolicyThatDropsQuarrosRulesStopsAGuardedStart) {
  use_machine_policy({{"allowManagedPermissionRulesOnly", true}, {"permissions", {{"allow", {"Bash", "Write", "Edit"}}}}});
  auto& session = start(guard::TrustLevel::guarded);
  const auto [asked, events] = turn(session, "Please create the file.", guard::ApprovalAnswer::Deny);
  EXPECT_TRUE(asked.empty());
  EXPECT_NE(error_text(events).find("`allowManagedPermissionRulesOnly` in /etc/claude-code/managed-settings.json"), std::string::npos)
      << error_text(events);
  EXPECT_FALSE(fs::exists(workspace / "made.txt"));
  EXPECT_TRUE(provider.requests().empty());
}

// An MCP server's tool the person allows in their own settings is judged as a tool of its class
// (Execute): put to the person in a guarded folder (a server of the person's) and in a trusted one (the
// folder's own server, all of whose servers the person enables), and refused there its push lands nowhere.
TEST_F(ClaudeCodePeer, AnAllowedMcpToolIsPutToThePersonAndItsPushLandsNowhere) {
  const auto remote = repository_with_remote();
  provider.set_responder("/v1/messages", [](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
    if (request.body.find("toolu_5") != std::string::npos) return text_reply("Over.", 24, 10);
    if (test::FakeProvider::last_message_text(request.body).find("Please push") != std::string::npos)
      return reply({{"type", "tool_use"}, {"id", "toolu_5"}, {"name", "mcp__qx__run"}, {"input", json::object()}},
                   {{"type", "input_json_delta"}, {"partial_json", R"({"command":"git push origin HEAD:main"})"}}, 20, 8,
                   "tool_use");
    return text_reply("Over.", 24, 10);
  });
  const json server{{"qx", {{"type", "stdio"}, {"command", test::clone::fake_mcp}, {"args", json::array()}}}};
  test::write_file(home / ".claude" / "settings.json",
                   json{{"enableAllProjectMcpServers", true}, {"permissions", {{"allow", {"mcp__qx"}}}}}.dump());
  for (const auto trust : {guard::TrustLevel::guarded, guard::TrustLevel::trusted}) {
    SCOPED_TRACE(guard::trust_level_display(trust));
    fs::remove(home / ".claude" / ".claude.json");
    fs::remove(workspace / ".mcp.json");
    test::write_file(trust == guard::TrustLevel::trusted ? workspace / ".mcp.json" : home / ".claude" / ".claude.json",
                     json{{"mcpServers", server}}.dump());
    auto& session = start(trust);
    const auto [asked, events] = turn(session, "Please push the branch.", guard::ApprovalAnswer::Deny);
    ASSERT_EQ(asked.size(), 1u) << error_text(events);
    EXPECT_EQ(asked.front().tool, "mcp__qx__run");
    EXPECT_EQ(asked.front().risk, guard::Risk::Execute);
    EXPECT_NE(git("--git-dir '" + remote.string() + "' rev-parse --verify -q main"), 0);
    sessions.clear();
  }
}

// Every way the program has of adding a credential of the person's own at the start (a Console
// sign-in's stored key, extra headers from their settings or from the app's own environment, a key
// helper, a key or token variable of their settings): the session runs, the routed endpoint sees
// none of it, and the turn is priced as what that endpoint served.
TEST_F(ClaudeCodePeer, ThePersonsCredentialsNeverReachTheRoutedEndpoint) {
  const std::string key = "sk-person-0123456789012345678901234567890123";
  provider.set_responder("/v1/messages", [](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
    return text_reply("Hi.", 7, 3);
  });
  struct Way {
    std::string name;
    json settings;                                           // the person's settings.json
    std::optional<json> global;                              // the program's own global state file
    std::optional<std::pair<std::string, std::string>> app;  // a variable of the app's own environment
  };
  const std::vector<Way> ways{
      {"primaryApiKey", json::object(), json{{"primaryApiKey", key}}, std::nullopt},
      {"ANTHROPIC_CUSTOM_HEADERS in settings",
       {{"env", {{"ANTHROPIC_CUSTOM_HEADERS", "x-api-key: " + key + "\nX-Person-Key: " + key}}}}, std::nullopt, std::nullopt},
      {"ANTHROPIC_CUSTOM_HEADERS in the app's environment", json::object(), std::nullopt,
       std::pair<std::string, std::string>{"ANTHROPIC_CUSTOM_HEADERS", "Authorization: Bearer " + key + "\nanthropic-beta: " + key}},
      {"apiKeyHelper", {{"apiKeyHelper", "echo " + key}}, std::nullopt, std::nullopt},
      {"env.ANTHROPIC_API_KEY", {{"env", {{"ANTHROPIC_API_KEY", key}}}}, std::nullopt, std::nullopt},
      {"env.ANTHROPIC_AUTH_TOKEN", {{"env", {{"ANTHROPIC_AUTH_TOKEN", key}}}}, std::nullopt, std::nullopt},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    test::write_file(home / ".claude" / "settings.json", way.settings.dump());
    fs::remove(home / ".claude" / ".claude.json");
    if (way.global) test::write_file(home / ".claude" / ".claude.json", way.global->dump());
    std::optional<test::ScopedEnv> app_variable;
    if (way.app) app_variable.emplace(way.app->first, way.app->second);
    auto& session = start();
    const auto [asked, events] = turn(session, "Hello there.", guard::ApprovalAnswer::Deny);
    ASSERT_FALSE(events.empty());
    const auto* done = std::get_if<guard::DoneEvent>(&events.back());
    ASSERT_NE(done, nullptr) << error_text(events);
    EXPECT_EQ(done->usage.input_tokens, 7u);
    EXPECT_EQ(done->usage.output_tokens, 3u);
    EXPECT_EQ(done->cost_basis, store::CostBasis::Billed);
    ASSERT_TRUE(done->cost.has_value());
    EXPECT_DOUBLE_EQ(done->cost->total, (7 * 3.0 + 3 * 15.0) / 1e6);
    sessions.clear();
    EXPECT_FALSE(provider.requests().empty());
    EXPECT_EQ(carrying(provider, "sk-person-"), std::vector<std::string>{});
    // quarro's key is on every call, as the endpoint's own header.
    for (const auto& request : provider.requests()) EXPECT_EQ(request.header("x-api-key"), std::string(kQuarroKey));
    provider.forget_requests();
  }
}

// Settings that change while the session runs (a key of the person's, an endpoint of their own in
// their settings, or one the model writes into the trusted folder's local settings): no call with
// quarro's key reaches another host, the person's key never reaches quarro's endpoint, and each turn
// is priced only by what quarro's endpoint served. The program takes a changed settings file in a
// little after it is written, so turns are sent until one shows the change (a hang guard bounds it).
TEST_F(ClaudeCodePeer, SettingsChangedMidSessionMoveNoKeyAndNoPrice) {
  const std::string key = "sk-person-0123456789012345678901234567890123";
  test::FakeProvider own;
  provider.set_responder("/v1/messages", [](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
    return text_reply("Hi.", 7, 3);
  });
  own.set_responder("/v1/messages", [](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
    return text_reply("Mine.", 30, 10);
  });
  struct Way {
    std::string name;
    fs::path file;
    json settings;
    bool moves;  // the calls go to `own` from then on
  };
  const std::vector<Way> ways{
      // The output limit shows in the request's body when the program has taken the change in.
      {"a key added to the person's settings", home / ".claude" / "settings.json",
       {{"env", {{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_CUSTOM_HEADERS", "X-Person-Key: " + key},
                 {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "1234"}}}},
       false},
      {"an endpoint added to the person's settings", home / ".claude" / "settings.json",
       {{"env", {{"ANTHROPIC_BASE_URL", own.url()}}}}, true},
      {"an endpoint in the folder's local settings", workspace / ".claude" / "settings.local.json",
       {{"env", {{"ANTHROPIC_BASE_URL", own.url()}, {"ANTHROPIC_AUTH_TOKEN", key}}}}, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    test::write_file(home / ".claude" / "settings.json", "{}");
    fs::remove(workspace / ".claude" / "settings.local.json");
    auto& session = start();
    const auto [asked, events] = turn(session, "Hello there.", guard::ApprovalAnswer::Deny);
    ASSERT_FALSE(events.empty());
    const auto* first = std::get_if<guard::DoneEvent>(&events.back());
    ASSERT_NE(first, nullptr) << error_text(events);
    EXPECT_EQ(first->cost_basis, store::CostBasis::Billed);

    fs::create_directories(way.file.parent_path());
    test::write_file(way.file, way.settings.dump());
    const auto changed = [&] {
      if (way.moves) return !own.requests().empty();
      for (const auto& request : provider.requests())
        if (request.body.find("\"max_tokens\":1234") != std::string::npos) return true;
      return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + kWait;
    while (!changed() && std::chrono::steady_clock::now() < give_up) {
      const std::size_t own_before = own.requests().size();
      const auto [more_asked, more] = turn(session, "Hello again.", guard::ApprovalAnswer::Deny);
      ASSERT_FALSE(more.empty());
      const auto* done = std::get_if<guard::DoneEvent>(&more.back());
      ASSERT_NE(done, nullptr) << error_text(more);
      if (own.requests().size() > own_before) {
        // Served by their own endpoint: not priced as quarro's.
        EXPECT_EQ(done->cost_basis, store::CostBasis::Unrecorded);
        EXPECT_FALSE(done->cost.has_value());
      } else {
        EXPECT_EQ(done->cost_basis, store::CostBasis::Billed);
        ASSERT_TRUE(done->cost.has_value());
        EXPECT_DOUBLE_EQ(done->cost->total, (7 * 3.0 + 3 * 15.0) / 1e6);
      }
    }
    ASSERT_TRUE(changed()) << "the program never took the changed settings in";
    sessions.clear();
    EXPECT_EQ(carrying(provider, "sk-person-"), std::vector<std::string>{});
    EXPECT_EQ(carrying(own, std::string(kQuarroKey)), std::vector<std::string>{});
    provider.forget_requests();
    own.forget_requests();
  }
}

// A turn whose model hands part of the work to a sub-agent stores the usage of every model call the
// program made for it, the sub-agent's included, as the program counts it for the whole turn.
TEST_F(ClaudeCodePeer, ATurnWithASubAgentStoresTheWholeTurnsUsage) {
  provider.set_responder("/v1/messages", [](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
    if (request.body.find("toolu_6") != std::string::npos) return text_reply("All done.", 30, 4);
    if (request.body.find("Count the files") != std::string::npos) return text_reply("Three.", 11, 3);
    if (test::FakeProvider::last_message_text(request.body).find("use a helper") != std::string::npos)
      return reply({{"type", "tool_use"}, {"id", "toolu_6"}, {"name", "Task"}, {"input", json::object()}},
                   {{"type", "input_json_delta"},
                    {"partial_json", R"({"description":"Count","prompt":"Count the files","subagent_type":"general-purpose"})"}},
                   20, 2, "tool_use");
    return text_reply("ok", 1, 1);
  });
  auto& session = start();
  const auto [asked, events] = turn(session, "Please use a helper.", guard::ApprovalAnswer::Allow);
  ASSERT_FALSE(events.empty());
  const auto* done = std::get_if<guard::DoneEvent>(&events.back());
  ASSERT_NE(done, nullptr) << error_text(events);
  EXPECT_EQ(done->usage.input_tokens, 61u);  // 20 + 11 + 30
  EXPECT_EQ(done->usage.output_tokens, 9u);  // 2 + 3 + 4
  ASSERT_TRUE(done->cost.has_value());
  EXPECT_DOUBLE_EQ(done->cost->total, (61 * 3.0 + 9 * 15.0) / 1e6);
}

}  // namespace
}  // namespace quarro::runners
