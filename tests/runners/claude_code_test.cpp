#include "runners/claude_code.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/close_guard.h"
#include "app/command_table.h"
#include "app/session_commands.h"
#include "fake_program_fixture.h"
#include "runner_checks.h"
#include "store/conversations.h"
#include "temp_dir.h"
#include "clone_paths.h"
#include "fakes/fake_provider.h"
#include "gateway/provider.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using guard::HarnessEvent;

// A routed program's variables with the session's forwarder in them as {"forwarded": true}: an
// address on loopback whose path is the token it holds as its only credential, the route's own
// address and key nowhere.
json forwarder_shown(json env) {
  // Either variable may carry the token, depending on the route; with neither, the empty string
  // fails the length check below.
  const auto token = env.value("ANTHROPIC_AUTH_TOKEN", env.value("ANTHROPIC_API_KEY", ""));
  const auto url = env.value("ANTHROPIC_BASE_URL", "");
  // The size check shows that nothing else was handed over, so the caller must take PATH out
  // first. The URL has to end in the very token found above, which ties the two variables
  // together.
  if (token.size() == 64 && url.starts_with("http://127.0.0.1:") && url.ends_with("/" + token) &&
      env.size() == 2)
    return json{{"forwarded", true}};
  // Anything else comes back unchanged: a start without a route compares equal to an empty object,
  // and a failed comparison prints the real variables.
  return env;
}

// The scripted fake on the search path, its folder and a workspace.
class FakeClaude : public FakeProgramTest {
 protected:
  FakeClaude() : FakeProgramTest("FAKE_CLAUDE_DIR") {}

  // Lines before the first `---` play without any message, which is how a program that quits at
  // once is scripted. Lines after a `---` play in answer to a message, so most scripts here begin
  // with one.
  void script(const std::string& text) { test::write_file(dir / "script", text); }

  // Builds a new set for each start. The callbacks hold a pointer to the fixture and look at its
  // members when called, but the silence limit is copied, so a test must set that before it starts
  // the session.
  ClaudeServices services() {
    ClaudeServices out;
    out.tasks = tasks;
    // Loading and saving share one variable, so a test can both preset the permission mode and see
    // which one the runner kept.
    out.load_mode = [this](std::string_view) { return saved_mode; };
    out.save_mode = [this](std::string_view, std::string_view mode) -> std::expected<void, std::string> {
      saved_mode = std::string(mode);
      return {};
    };
    out.catch_up = [this](const std::vector<gateway::Message>&) { return catch_up; };
    // The fake's folder comes first, so looking up `claude` finds it even where a real one is
    // installed in the system folders.
    out.search_path = std::string(quarro::test::clone::fake_claude_bin) + ":/usr/bin:/bin";
    out.config_folder = dir / "config";
    out.silence_limit = silence_limit;
    return out;
  }

  ClaudeStart plain_start() {
    ClaudeStart start;
    start.launch.workspace = workspace.string();
    start.launch.model = "sonnet";
    // These are the fixture's own brokers, so an answer given to them in a test reaches the
    // waiting session.
    start.brokers = Brokers{approvals, questions};
    return start;
  }

  // The session is owned by `sessions` and the caller gets a reference into it, which is dead
  // after `sessions.clear()`. Cases that loop therefore clear only once they are done with the
  // session.
  engine::AgentSession& start(ClaudeStart start) {
    auto session = start_claude_code(std::move(start), services());
    EXPECT_TRUE(session) << session.error();
    sessions.push_back(std::move(*session));
    return sessions.back();
  }

  // The first entry describes the start, with the program's arguments, folder, environment and
  // process number; an entry with a `stdin` key holds one line the program read.
  std::vector<json> log() { return json_lines(dir / "log"); }
  // Waits, as a hang guard, until the program has ended; true once it has.
  // The first sight of it gone counts: looked at again, its number may already be another process's.
  static bool wait_gone(pid_t pid) {
    for (auto give_up = std::chrono::steady_clock::now() + kWait;; std::this_thread::sleep_for(10ms)) {
      // Looked at before the clock, so a program that is gone by the last round still counts as
      // ended.
      if (process_gone(pid)) return true;
      if (std::chrono::steady_clock::now() >= give_up) return false;
    }
  }
  // The lines the fake read, once at least `count` are there.
  std::vector<json> stdin_lines(std::size_t count) {
    std::vector<json> lines;
    for (auto give_up = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < give_up;
         std::this_thread::sleep_for(10ms)) {
      // Each round reads the log from its beginning, so lines kept from the round before would be
      // counted twice.
      lines.clear();
      for (const auto& entry : log())
        if (entry.contains("stdin")) lines.push_back(entry["stdin"]);
      if (lines.size() >= count) break;
    }
    // After a timeout this is the short list, without a failure of its own; a caller that needs
    // the lines finds out through `.at()` or its comparison.
    return lines;
  }

  static std::optional<HarnessEvent> next(engine::AgentSession& session) { return session.events->recv_for(kWait); }
  static std::vector<std::string> kinds(const std::vector<HarnessEvent>& events) { return event_kinds(events); }

  std::shared_ptr<guard::PendingApprovals> approvals = std::make_shared<guard::PendingApprovals>();
  std::shared_ptr<guard::PendingQuestions> questions = std::make_shared<guard::PendingQuestions>();
  // Empty means that no mode was ever saved, and the program is then started with `default`.
  std::optional<std::string> saved_mode;
  std::optional<std::string> catch_up;
  std::chrono::milliseconds silence_limit = kProgramSilenceLimit;
};

// The long runs of blanks are part of the text: it is compared with the program's argument
// character by character, so tidying them here breaks the launch test.
constexpr std::string_view kAdvice =
    "When you need decisions from the person you are talking                      to, use the AskUserQuestion tool "
    "for the parts that are a                      genuine choice between options, and keep genuinely               "
    "       open-ended asks in your reply. A mix is fine and normal —                      prefer splitting them over "
    "putting every question in prose.";

TEST_F(FakeClaude, LaunchArgumentsAndEnvironment) {
  // Only s-1 has a saved session, and it lies in the second project folder. That makes the runner
  // look through the folders: resuming s-1 passes `--resume`, while s-2, which has no file, starts
  // afresh without it.
  fs::create_directories(dir / "config" / "projects" / "-a");
  fs::create_directories(dir / "config" / "projects" / "-b");
  test::write_file(dir / "config" / "projects" / "-b" / "s-1.jsonl", "");
  // A key in the application's own environment must not reach the program. The cases compare the
  // whole environment, so it would show up as an extra variable.
  test::ScopedEnv inherited("ANTHROPIC_API_KEY", "from-the-app");
  // Neither this token nor this address may be seen by the program; the routed case expects the
  // forwarder's pair in their place.
  const gateway::ClaudeCliRoute routed{"", {{"ANTHROPIC_AUTH_TOKEN", "tok"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}},
                                       store::CostBasis::Billed};
  const std::string plan_note =
      "This conversation already has a plan, and it lives at /p/plan.md. If you revise the plan, EDIT that file in "
      "place and pass the same path as `planFilePath` when you propose it. Do not start a new plan file for a "
      "revision of an existing plan — the person reading it is following one document as it changes, not a series "
      "of separate plans.";
  struct Case {
    std::optional<std::string> saved;
    std::optional<gateway::ClaudeCliRoute> route;
    std::string model;
    std::optional<std::string> resume;
    std::optional<std::string> system_prompt;
    std::optional<std::string> plan;
    std::vector<std::string> tail;  // from --model on
    json env;
    // The first case leaves this out and so runs as guarded.
    guard::TrustLevel trust = guard::TrustLevel::guarded;
  };
  // A guarded or locked folder asks for every shell command and file change, whatever the person's
  // own settings allow, and reads none of the folder's own settings; a trusted one leaves that to the
  // person's settings and quarro's hook.
  const std::string asking = R"({"permissions":{"ask":["Bash","Edit","NotebookEdit","Write"]}})";
  // The first case has nothing saved and shows the defaults. The second trims the session id and
  // the plan path, passes the saved mode on with its blanks, and cuts `openrouter/` from the
  // model. The third cuts `anthropic/`, treats a blank plan path as no plan, and has a route
  // without variables, so the program gets none either.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, "sonnet", std::nullopt, std::nullopt, std::nullopt,
       {"--model", "sonnet", "--effort", "high", "--permission-prompt-tool", "stdio", "--settings", asking,
        "--permission-mode", "default", "--setting-sources", "user", "--append-system-prompt", std::string(kAdvice)},
       json::object()},
      {" plan ", routed, "openrouter/anthropic/claude", " s-1 ", "Be brief.", " /p/plan.md ",
       {"--model", "anthropic/claude", "--effort", "high", "--permission-prompt-tool", "stdio", "--settings", "{}",
        "--permission-mode", " plan ", "--resume", "s-1", "--append-system-prompt",
        "Be brief.\n\n" + std::string(kAdvice) + "\n\n" + plan_note},
       {{"forwarded", true}},
       guard::TrustLevel::trusted},
      {"auto", gateway::ClaudeCliRoute{}, "anthropic/claude-sonnet-5", "s-2", std::nullopt, "  ",
       {"--model", "claude-sonnet-5", "--effort", "high", "--permission-prompt-tool", "stdio", "--settings", asking,
        "--permission-mode", "auto", "--setting-sources", "user", "--append-system-prompt", std::string(kAdvice)},
       json::object(), guard::TrustLevel::locked},
  };
  for (const auto& c : cases) {
    // Without this, the first log entry would still be the start of the case before.
    fs::remove(dir / "log");
    saved_mode = c.saved;
    ClaudeStart launch = plain_start();
    launch.route = c.route;
    launch.launch.model = c.model;
    launch.launch.resume_session_id = c.resume;
    launch.launch.system_prompt = c.system_prompt;
    launch.launch.plan_file = c.plan;
    launch.launch.trust = c.trust;
    start(std::move(launch));
    // Waiting for the first line also ensures that the start entry read next has been written. The
    // initialize line goes out on its own, before any message is sent.
    ASSERT_EQ(stdin_lines(1).at(0).dump(), kInitializeLine);
    const json first = log().at(0);
    std::vector<std::string> expected{std::string(quarro::test::clone::fake_claude_bin) + "/claude", "-p", "--input-format", "stream-json",
                                      "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                                      "--forward-subagent-text"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(first["argv"].get<std::vector<std::string>>(), expected) << c.model;
    // The program reports its folder with links resolved, so the expected path has to be resolved
    // too.
    EXPECT_EQ(first["cwd"], fs::canonical(workspace).string());
    json env = first["env"];
    EXPECT_EQ(env["PATH"], std::string(quarro::test::clone::fake_claude_bin) + ":/usr/bin:/bin");
    // PATH has been checked on its own, and the forwarder check counts the variables that remain.
    env.erase("PATH");
    EXPECT_EQ(forwarder_shown(env), c.env) << c.model;
    sessions.clear();
    // Its program is gone before the next case's log begins: a line it logged late would land there.
    EXPECT_TRUE(wait_gone(first["pid"].get<pid_t>()));
  }

  // The same mode started above with a route that had no variables; a route that sends the program
  // elsewhere is refused.
  saved_mode = "auto";
  ClaudeStart refused = plain_start();
  refused.route = routed;
  auto session = start_claude_code(std::move(refused), services());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), kAutoNeedsAnthropic);

  auto services_without = services();
  services_without.search_path = "/nowhere";
  // With the program not found, the start itself fails and there is no session that could report
  // it later.
  auto missing = start_claude_code(plain_start(), services_without);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spawn `claude`: No such file or directory (os error 2) (is the CLI installed and on PATH?)");
}

TEST_F(FakeClaude, MessagesGoOutAsUserLinesWithTheCatchUpOnce) {
  // The init event comes before any message; the two results each answer one message and carry
  // different token counts, so a running total would be noticed.
  script("say {\"type\":\"system\",\"subtype\":\"init\",\"model\":\"m\",\"session_id\":\"s\"}\n---\n"
         "say {\"type\":\"result\",\"result\":\"one\",\"usage\":{\"input_tokens\":24,\"output_tokens\":10}}\n---\n"
         "say {\"type\":\"result\",\"result\":\"two\",\"usage\":{\"input_tokens\":12,\"output_tokens\":5}}\n");
  catch_up = "Earlier: hi\n\n";
  auto& session = start(plain_start());
  send(session, "first");
  auto first = until(session, "done");
  ASSERT_EQ(kinds(first), (std::vector<std::string>{"init", "done"}));
  // An empty text with a picture: the content must be the image block alone, with no empty text
  // block beside it. The bytes `a` and `b` are `YWI=` in base64.
  send(session, "", {{"image/png", {std::byte{'a'}, std::byte{'b'}}}});
  auto second = until(session, "done");
  ASSERT_EQ(kinds(second), std::vector<std::string>{"done"});
  // Each turn's usage is its own.
  EXPECT_EQ(std::get<guard::DoneEvent>(first.back()).usage.input_tokens, 24u);
  EXPECT_EQ(std::get<guard::DoneEvent>(second.back()).usage.input_tokens, 12u);
  // In order these are the initialize line, the settings line and the two messages. The catch-up
  // is joined to the front of the first message, and the second goes without it.
  const auto lines = stdin_lines(4);
  EXPECT_EQ(lines.at(1).dump(), kSettingsLine);
  EXPECT_EQ(lines.at(2).dump(),
            R"({"message":{"content":"Earlier: hi\n\nfirst","role":"user"},"origin":{"kind":"human"},"parent_tool_use_id":null,"type":"user"})");
  EXPECT_EQ(lines.at(3)["message"]["content"].dump(),
            R"([{"source":{"data":"YWI=","media_type":"image/png","type":"base64"},"type":"image"}])");
}

TEST_F(FakeClaude, HowTheProgramEndedIsExplainedOnlyMidTurn) {
  struct Case {
    const char* name;
    std::string turn;
    std::optional<std::string> error;
  };
  // The first three programs end before giving a result, so each needs an explanation: closed
  // quietly, quit with an error code, or killed. The last one ends after its result, when no turn
  // is open, and must cause no error.
  const std::vector<Case> cases{
      {"exit 0", "sleep 50\nexit 0",
       "Claude Code stopped part-way through your message — it closed without answering, and gave no reason. Try "
       "sending it again."},
      {"exit 1", "stderr Invalid API key\nexit 1",
       "Claude Code stopped part-way through your message — it reported a problem and quit. This is what it printed "
       "as it went:\n\nInvalid API key"},
      {"killed", "stderr out of memory\nsleep 100\nkill",
       "Claude Code stopped part-way through your message — something on this computer stopped it — most often running "
       "out of memory. This is what it printed as it went:\n\nout of memory"},
      {"after its result", "say {\"type\":\"result\"}\nexit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    script("---\n" + c.turn + "\n");
    auto& session = start(plain_start());
    send(session, "go");
    // Reads up to the event that settles the case, so the failed `done` that follows an error is
    // still in the queue for the check below.
    auto events = until(session, c.error ? "error" : "done");
    if (c.error) {
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(guard::harness_event_to_json(events.back())["message"], *c.error) << c.name;
      // Then the turn's one `done`, failed, with what its calls had reported.
      const auto done = session.events->recv_for(kWait);
      ASSERT_TRUE(done && std::holds_alternative<guard::DoneEvent>(*done)) << c.name;
      EXPECT_TRUE(std::get<guard::DoneEvent>(*done).is_error) << c.name;
    } else {
      EXPECT_EQ(kinds(events), std::vector<std::string>{"done"}) << c.name;
    }
    // Leaves time for the program's end to be noticed, so a second `done` or a late error would be
    // caught.
    EXPECT_EQ(session.events->recv_for(300ms), std::nullopt) << c.name;
    sessions.clear();
  }
}

TEST_F(FakeClaude, StopKillsTheProgramWithoutAnError) {
  // The program speaks once and then sleeps, which puts the stop in the middle of a turn, with the
  // program still alive.
  script("---\nsay {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"working\"}]}}\nsleep 60000\n");
  auto& session = start(plain_start());
  send(session, "go");
  ASSERT_EQ(kinds(until(session, "text")), std::vector<std::string>{"text"});
  const pid_t pid = log().at(0)["pid"].get<pid_t>();
  session.stop->request_stop();
  // The turn ends with its `done`, not an error; then the events end (the input end is still held
  // here) with nothing more to say.
  const auto done = session.events->recv_for(kWait);
  ASSERT_TRUE(done && std::holds_alternative<guard::DoneEvent>(*done));
  EXPECT_FALSE(std::get<guard::DoneEvent>(*done).is_error);
  // Nothing comes back both when the events have ended and when the time runs out; either way no
  // further event followed.
  auto rest = session.events->recv_for(2s);
  EXPECT_EQ(rest, std::nullopt);
  EXPECT_TRUE(wait_gone(pid));
}

TEST_F(FakeClaude, AMessageAfterTheProgramEndedIsAnsweredWithWhy) {
  script("stderr Not logged in\nexit 1\n");
  auto& session = start(plain_start());
  stdin_lines(1);
  // The first line shows that the program was running, and the pause lets it quit, so the message
  // below meets a program already gone instead of racing with its end.
  std::this_thread::sleep_for(100ms);
  send(session, "hello?");
  const auto event = next(session);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (HarnessEvent{guard::ErrorEvent{
                        "Claude Code stopped part-way through your message — it reported a problem and quit. This is "
                        "what it printed as it went:\n\nNot logged in"}}));
}

// Started with no route, the program would only say "Not logged in"; the start fails with why,
// without claiming that anything runs.
TEST_F(FakeClaude, AModelNoProviderServesIsRefusedSayingWhy) {
  struct Case {
    bool list_loading;
    std::string why;
  };
  for (const auto& c : {Case{false, "`sonnet-7-unknown` is not served by any configured provider."},
                        Case{true, "The model list is still loading, and `sonnet-7-unknown` is not in it yet — try "
                                   "again in a moment."}}) {
    SCOPED_TRACE(c.list_loading);
    engine::RunnerInputs inputs;
    // A list without a provider, so no model can find a route; the loading flag alone then decides
    // which of the two reasons is given.
    inputs.providers = std::make_shared<RwGuarded<gateway::ProviderList>>();
    inputs.model_list_loading = c.list_loading;
    auto launch = plain_start().launch;
    launch.model = "sonnet-7-unknown";
    // Goes through the entry the engine calls, which has to find the route from the providers,
    // whereas `start_claude_code` is handed one.
    auto session = claude_code_entry(services())(std::move(launch), inputs);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.why);
    EXPECT_FALSE(fs::exists(dir / "log"));  // the program never started
  }
}

TEST_F(FakeClaude, OutputThatIsNotUtf8IsExplainedWithTheLastStandardError) {
  // The bytes 0xff and 0xfe never occur in UTF-8. The short sleep lets the error output arrive
  // before them, and the long one keeps the program alive, so its end can only be the runner's
  // doing.
  script("---\nstderr warming up\nstderr decoder broke\nsleep 100\nsay \xff\xfe{}\nsleep 60000\n");
  auto& session = start(plain_start());
  send(session, "go");
  const std::string why =
      "Claude Code printed output quarro cannot read (it was not UTF-8 text), so quarro stopped it. This is what it "
      "last printed on its error output:\n\nwarming up\ndecoder broke";
  const auto events = until(session, "error");
  ASSERT_EQ(kinds(events), std::vector<std::string>{"error"});
  EXPECT_EQ(std::get<guard::ErrorEvent>(events[0]).message, why);
  EXPECT_EQ(kinds(until(session, "done")), std::vector<std::string>{"done"});
  // Checked once, without waiting: by the time `done` arrives the program must already have ended.
  EXPECT_TRUE(process_gone(log().at(0)["pid"].get<pid_t>()));
  // The next message is told the same, not that something on this computer stopped it.
  send(session, "again");
  const auto later = next(session);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (HarnessEvent{guard::ErrorEvent{why}}));
}

TEST_F(FakeClaude, ASilentTurnEndsWithAnErrorAndOneDoneAndTheProgramStopped) {
  script("---\nsay {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"}]}}\n"
         "sleep 60000\n");
  // Set before the start, because the session takes a copy of the limit.
  silence_limit = 1s;
  auto& session = start(plain_start());
  // Between turns the program may say nothing for as long as it likes.
  stdin_lines(1);
  // Longer than the one second limit, so a clock that ran between turns would have reported an
  // error by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(session.events->recv_for(0ms), std::nullopt);
  send(session, "go");
  const auto events = until(session, "done");
  // The text is kept, then the reason is given, then the turn is closed as failed. The program
  // sleeps for far longer than the limit, so only the limit can have ended the turn.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"text", "error", "done"}));
  const std::string why = "Claude Code has not answered for 1 second; it may be stuck, so quarro stopped it.";
  EXPECT_EQ(std::get<guard::ErrorEvent>(events[1]).message, why);
  EXPECT_TRUE(std::get<guard::DoneEvent>(events[2]).is_error);
  EXPECT_EQ(session.events->recv_for(300ms), std::nullopt);
  const pid_t pid = log().at(0)["pid"].get<pid_t>();
  EXPECT_TRUE(wait_gone(pid));
  send(session, "again");
  // The reason is remembered: a message sent after the stop gets the same explanation and not a
  // general one about a program that quit.
  const auto later = next(session);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (HarnessEvent{guard::ErrorEvent{why}}));
}

std::string ask_line(const std::string& id, const std::string& tool, const json& input) {
  // The request is dumped without line breaks, so it fits on one line of the script. The tool use
  // id is made from the request id: r1 becomes tu-r1, which the approval test looks for.
  return "ask " + json{{"type", "control_request"},
                       {"request_id", id},
                       {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", input}, {"tool_use_id", "tu-" + id}}}}
                      .dump();
}

// The answer the fake read for request `id`.
json answer_for(const std::vector<json>& lines, const std::string& id) {
  // Matched by request id and not by position, since the log also holds the initialize, settings
  // and message lines.
  for (const auto& line : lines)
    if (line.value("type", "") == "control_response" && line["response"].value("request_id", "") == id)
      return line["response"]["response"];
  // A null value equals none of the expected answers, so a request left unanswered fails the
  // comparison.
  return nullptr;
}

TEST_F(FakeClaude, ApprovalsAreAnsweredThroughTheBroker) {
  // The nested `z` shows that an allowed input goes back whole and is not cut down to the command.
  const json bash{{"command", "touch made"}, {"z", {{"b", 1}, {"a", 2}}}};
  struct Case {
    std::optional<guard::ApprovalAnswer> answer;
    json reply;
  };
  // Allow and AllowAlways give the program the same reply; nothing in it tells the program to
  // remember the choice.
  for (const auto& [answer, reply] : {
           Case{guard::ApprovalAnswer::Allow, {{"behavior", "allow"}, {"updatedInput", bash}}},
           Case{guard::ApprovalAnswer::AllowAlways, {{"behavior", "allow"}, {"updatedInput", bash}}},
           Case{guard::ApprovalAnswer::Deny, {{"behavior", "deny"}, {"message", "you declined this"}}},
       }) {
    // Each case uses the id r1 again, so an answer left in the log from the case before would be
    // taken for this one's.
    fs::remove(dir / "log");
    script("---\n" + ask_line("r1", "Bash", bash) + "\nsay {\"type\":\"result\"}\n");
    auto& session = start(plain_start());
    send(session, "go");
    auto events = until(session, "approval_needed");
    ASSERT_FALSE(events.empty());
    // A reference into `events`, which therefore has to stay as it is until the approval has been
    // answered.
    const auto& needed = std::get<guard::ApprovalNeededEvent>(events.back()).request;
    EXPECT_EQ(needed.tool, "Bash");
    EXPECT_EQ(needed.reason, "Claude Code is asking before it uses Bash");
    EXPECT_EQ(needed.risk, guard::tool_risk("Bash", bash));
    EXPECT_EQ(needed.remember_scope, std::nullopt);
    ASSERT_EQ(needed.actions.size(), 1u);
    EXPECT_EQ(needed.actions[0].id, "tu-r1");
    // The broker knows the request by the id in the event, not by the program's r1. The result
    // tells whether the answer was taken.
    EXPECT_TRUE(approvals->answer(needed.id, *answer));
    ASSERT_EQ(kinds(until(session, "done")), std::vector<std::string>{"done"});
    EXPECT_EQ(answer_for(stdin_lines(3), "r1"), reply);
    sessions.clear();
  }
}

TEST_F(FakeClaude, AWaitForThePersonIsNotSilence) {
  script("---\n" + ask_line("r1", "Bash", {{"command", "ls"}}) + "\nsay {\"type\":\"result\"}\n");
  silence_limit = 1s;
  auto& session = start(plain_start());
  send(session, "go");
  auto events = until(session, "approval_needed");
  ASSERT_EQ(kinds(events), std::vector<std::string>{"approval_needed"});
  // More than twice the limit. Were the person's thinking time counted as silence, the turn would
  // now hold an error and the `done` below would be a failed one.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(approvals->answer(std::get<guard::ApprovalNeededEvent>(events[0]).request.id, guard::ApprovalAnswer::Allow));
  const auto after = until(session, "done");
  ASSERT_EQ(kinds(after), std::vector<std::string>{"done"});
  EXPECT_FALSE(std::get<guard::DoneEvent>(after[0]).is_error);
}

TEST_F(FakeClaude, StopDuringAnApprovalLeavesNothingWaiting) {
  script("---\n" + ask_line("r1", "Bash", {{"command", "ls"}}) + "\n");
  auto& session = start(plain_start());
  send(session, "go");
  ASSERT_EQ(kinds(until(session, "approval_needed")), std::vector<std::string>{"approval_needed"});
  EXPECT_EQ(approvals->size(), 1u);
  session.stop->request_stop();
  EXPECT_EQ(kinds(until(session, "done")), std::vector<std::string>{"done"});
  EXPECT_EQ(session.events->recv_for(1s), std::nullopt);
  sessions.clear();
  // The waiter leaves the broker from a task of the session, so the count is final only when the
  // tasks are idle.
  tasks->wait_idle();
  EXPECT_EQ(approvals->size(), 0u);
  // A stopped request gets no reply at all, not even a refusal.
  for (const auto& line : stdin_lines(2)) EXPECT_NE(line.value("type", ""), "control_response") << line.dump();
}

TEST_F(FakeClaude, QuestionsAndAPlanThroughTheBroker) {
  const json ask{{"questions", json::array({{{"question", "Which?"}, {"options", json::array({{{"label", "A"}}, {{"label", "B"}}})}}})}};
  const json plan{{"plan", "1. do it"}};
  // The program refuses the first mode change it is sent. Three questions follow, to be answered,
  // declined and left open, and then a plan to approve.
  script("refuse-modes 1\n---\n" + ask_line("q1", "AskUserQuestion", ask) + "\n" +
         ask_line("q2", "AskUserQuestion", ask) + "\n" + ask_line("q3", "AskUserQuestion", ask) + "\n" +
         ask_line("p1", "ExitPlanMode", plan) + "\nsay {\"type\":\"result\"}\n");
  auto& session = start(plain_start());
  send(session, "go");

  // Each call reads on to the next question and returns a copy of its id, since the events it came
  // from are gone when the call returns.
  const auto question_id = [&] {
    auto events = until(session, "question_asked");
    EXPECT_FALSE(events.empty());
    const auto& asked = std::get<guard::QuestionAskedEvent>(events.back()).question;
    EXPECT_EQ(asked.runner, "claude-code");
    return asked.id;
  };
  // Chooses B and adds a note with blanks around it; the reply has the choice under `answers` and
  // the trimmed note under `annotations`.
  EXPECT_TRUE(questions->answer(question_id(), guard::QuestionAnswer{guard::QuestionAnswered{{{"Which?", {"B"}, std::nullopt, "  because "}}}}));
  EXPECT_TRUE(questions->answer(question_id(), guard::QuestionAnswer{guard::QuestionDeclined{}}));
  // Left without an answer: its waiter is displaced.
  const std::string third = question_id();
  {
    // Entering under the same id takes the place of the session's own waiter, and leaving with the
    // serial just received clears the entry again. The session sees its wait end without an answer
    // and reports the question as expired.
    std::uint64_t serial = 0;
    auto displaced = questions->enter(third, serial);
    questions->leave(third, serial);
  }
  auto expired = until(session, "question_expired");
  ASSERT_FALSE(expired.empty());
  EXPECT_EQ(expired.back(), HarnessEvent{guard::QuestionExpiredEvent{third}});

  auto needed = until(session, "approval_needed");
  ASSERT_FALSE(needed.empty());
  const auto& request = std::get<guard::ApprovalNeededEvent>(needed.back()).request;
  EXPECT_EQ(request.actions.at(0).document, guard::plan_document("ExitPlanMode", plan));
  EXPECT_TRUE(approvals->answer(request.id, guard::ApprovalAnswer::Allow));
  auto rest = until(session, "done");
  // The plan's mode change is refused once, then the fallback is taken and reported.
  for (auto give_up = std::chrono::steady_clock::now() + kWait;
       saved_mode != "acceptEdits" && std::chrono::steady_clock::now() < give_up;) {
    // Reads on until the fallback has been saved; the deadline in the loop keeps a mode that is
    // never saved from hanging the test.
    for (const auto& event : until(session, "runner_mode")) rest.push_back(event);
  }
  EXPECT_EQ(saved_mode, "acceptEdits");

  const auto lines = stdin_lines(8);
  // The answers are merged into the program's own input, so the question itself goes back along
  // with them.
  EXPECT_EQ(answer_for(lines, "q1"),
            (json{{"behavior", "allow"},
                  {"updatedInput", merge_tool_input(ask, {{"answers", {{"Which?", "B"}}}, {"annotations", {{"Which?", {{"notes", "because"}}}}}})}}));
  EXPECT_EQ(answer_for(lines, "q2"),
            (json{{"behavior", "deny"}, {"interrupt", true}, {"message", "They would rather talk this through than pick from the list."}}));
  // An expired question is still allowed, with no answers, so the program can carry on; only a
  // declined one is denied and interrupts it.
  EXPECT_EQ(answer_for(lines, "q3"),
            (json{{"behavior", "allow"}, {"updatedInput", merge_tool_input(ask, {{"answers", json::object()}})}}));
  EXPECT_EQ(answer_for(lines, "p1"), (json{{"behavior", "allow"}, {"updatedInput", plan}}));
  std::vector<std::string> modes;
  for (const auto& line : lines)
    if (line.value("type", "") == "control_request" && line["request"].value("subtype", "") == "set_permission_mode")
      modes.push_back(line["request"]["mode"]);
  // `auto` is tried first and refused, and only then `acceptEdits`, which is why the latter is the
  // mode that was saved.
  EXPECT_EQ(modes, (std::vector<std::string>{"auto", "acceptEdits"}));
}

// Through the engine, as the application starts it: the change count of a turn reaches the front
// end before the turn's end.
class RecordingSink final : public engine::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    // Events may arrive on another thread than the test's, so the list is touched only under the
    // lock.
    std::lock_guard lock(mutex_);
    // An event with files is kept as its kind and the files value, such as `changed:3`. Waiting
    // for plain `changed` would therefore never match it.
    kinds_.push_back(payload["event"]["kind"].get<std::string>() +
                     (payload["event"].contains("files") ? ":" + payload["event"]["files"].dump() : ""));
    changed_.notify_all();
  }
  std::vector<std::string> wait_for(std::string_view kind) {
    std::unique_lock lock(mutex_);
    // Returns after the time limit too, with whatever has been seen; the caller has to check that
    // the kind is there.
    changed_.wait_for(lock, kWait, [&] { return std::ranges::find(kinds_, kind) != kinds_.end(); });
    return kinds_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> kinds_;
};

TEST_F(FakeClaude, ChangedFilesReachTheFrontEndBeforeDone) {
  script("---\nwrite one.txt 1\nwrite two.txt 2\nwrite three.txt 3\nsay {\"type\":\"result\"}\n");
  test::TempDir data;
  auto state = app::make_test_state(data);
  RecordingSink sink;
  state->events.store(&sink);
  app::install_runners(*state);
  // The application's entry, pointed at the fake.
  auto services_for_app = services();
  // The session runs on the application's own tasks, so waiting for those at the end covers it as
  // well.
  services_for_app.tasks = state->harness.session_tasks;
  (*state->harness.runners)[engine::RunnerKind::ClaudeCode] = claude_code_entry(services_for_app);
  auto made = store::create_conversation(state->db, {"m", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(made);
  const auto parts = app::engine_parts(*state);
  ASSERT_TRUE(engine::start_session(parts, {made->id, workspace.string(), "sonnet", std::nullopt,
                                            engine::RunnerKind::ClaudeCode}));
  ASSERT_TRUE(engine::send_message(parts, made->id, "go", std::nullopt));
  const auto seen = sink.wait_for("done");
  const auto done = std::ranges::find(seen, "done");
  ASSERT_NE(done, seen.end());
  // Searches only the events before `done`: a count that came later, or not at all, gives back
  // `done` itself and fails.
  EXPECT_NE(std::find(seen.begin(), done, "changed:3"), done) << testing::PrintToString(seen);
  // The application holds a plain pointer to `sink`, which is destroyed before `state`. The
  // session is stopped and its tasks run out first, so no event can arrive at a sink that is gone.
  engine::stop_conversation_session(parts, made->id);
  state->harness.session_tasks->request_stop();
  state->harness.session_tasks->wait_idle();
}

// A start through the application before the model list has loaded, with a model only a local
// endpoint's listing names: it waits for the list (or Stop), then runs with the endpoint's route or
// says why it cannot. The starts wait side by side, each in an application of its own, and the one
// that runs the program is answered last, so every refusal also shows that no program started.
TEST_F(FakeClaude, AStartBeforeTheModelListHasLoadedWaitsForIt) {
  enum class During { Discovery, Stop, ProgramEnd, Nothing };
  struct Case {
    const char* name;
    During during;
    std::string listing;
    std::chrono::milliseconds wait;
    std::optional<std::string> refusal;
  };
  // Ten minutes is far beyond what the test waits, so in those cases only the list or the stop can
  // end the wait. The three seconds of the fourth case run out by themselves, yet outlast the one
  // second check that the starts are waiting.
  const std::vector<Case> cases{
      {"the list loads without it", During::Discovery,
       R"({"object":"list","data":[{"id":"other-coder","object":"model","owned_by":"me"}]})", 10min,
       "`local-coder` is not served by any configured provider."},
      {"stopped while it waits", During::Stop, "", 10min, "The session was stopped before it started."},
      {"the program ends while it waits", During::ProgramEnd, "", 10min, "The session was stopped before it started."},
      {"no list within the wait", During::Nothing, "", 3s,
       "The model list is still loading, and `local-coder` is not in it yet — try again in a moment."},
      {"the first discovery lists it", During::Discovery,
       R"({"object":"list","data":[{"id":"local-coder","object":"model","owned_by":"me"}]})", 10min, std::nullopt},
  };
  // One application with its local endpoint and a start waiting in it.
  struct Waiting {
    Waiting(ClaudeServices services_for_app, const fs::path& workspace, const Case& c) {
      gateway::Endpoint local;
      local.id = "fakeprov";
      local.label = "Fake";
      local.protocol = gateway::Protocol::OpenAi;
      local.base_url = fake.url() + "/v1";
      local.auth = gateway::AuthMode{gateway::AuthMode::Kind::None, {}};
      local.discovery = gateway::DiscoveryMode::OpenAiModels;
      local.is_local = true;
      // A new provider that has not been asked for its models yet, so `local-coder` is unknown
      // when the start begins.
      state->gateway.providers->set({std::make_shared<gateway::HttpEndpointProvider>(local, "")});
      // Set before the command below is sent, as the start needs the limit as soon as it begins to
      // wait.
      state->gateway.discovery_wait = c.wait;
      services_for_app.tasks = state->harness.session_tasks;
      (*state->harness.runners)[engine::RunnerKind::ClaudeCode] = claude_code_entry(services_for_app);
      auto made = store::create_conversation(state->db, {"m", std::nullopt, std::nullopt, std::nullopt});
      EXPECT_TRUE(made);
      if (made) id = made->id;
      // The command answers through a future, so the constructor returns while the start is still
      // waiting.
      started = app::call(dispatcher, "start_harness_session",
                          json{{"conversationId", id},
                               {"workspace", workspace.string()},
                               {"model", "local-coder"},
                               {"runtime", "claude-code"}});
    }
    ~Waiting() {
      // Stops the session first, then lets the open requests finish, then the session's tasks, so
      // nothing is still using the members when they are destroyed.
      app::ok(dispatcher, "stop_harness_session", {{"conversationId", id}});
      requests.wait_idle();
      state->harness.session_tasks->request_stop();
      state->harness.session_tasks->wait_idle();
    }
    // The order matters: members are destroyed from the last to the first, so the dispatcher goes
    // before the requests and the state it refers to.
    test::FakeProvider fake;
    test::TempDir data;
    std::unique_ptr<app::AppState> state = app::make_test_state(data);
    TaskRunner requests;
    app::Dispatcher dispatcher{
        *state, app::main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }), requests};
    std::string id;
    std::future<app::CommandResult> started;
  };
  // The applications all log to this one folder, so once the log is gone, its absence shows that
  // none of them has started a program.
  fs::remove(dir / "log");
  // Held by pointer because the dispatcher refers to its neighbours, so a `Waiting` must stay at
  // the address where it was made.
  std::vector<std::unique_ptr<Waiting>> waiting;
  for (const auto& c : cases) waiting.push_back(std::make_unique<Waiting>(services(), workspace, c));
  // Long enough for a start that does not wait to have reached its runner, even on a busy machine.
  std::this_thread::sleep_for(1s);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(waiting[i]->started.wait_for(0s), std::future_status::timeout)
        << cases[i].name << ": the start did not wait for the list";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& app = *waiting[i];
    SCOPED_TRACE(c.name);
    if (c.during == During::Discovery) {
      // The reply is queued before discovery is asked for, so the request finds it there.
      app.fake.push_reply("/v1/models", test::FakeReply::json(200, c.listing));
      app::ok(app.dispatcher, "discover_models");
    } else if (c.during == During::Stop) {
      app::ok(app.dispatcher, "stop_harness_session", {{"conversationId", app.id}});
    } else if (c.during == During::ProgramEnd) {
      // Ends the sessions as the application does when it closes; a start that is still waiting
      // must be answered as stopped, without a program.
      app::end_all_sessions(*app.state);
    }
    ASSERT_EQ(app.started.wait_for(kWait), std::future_status::ready);
    // A future gives up its value only once, so the answer is kept for the checks below.
    const auto answered = app.started.get();
    if (c.refusal) {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), *c.refusal);
      EXPECT_FALSE(fs::exists(dir / "log"));  // no program started
    } else {
      ASSERT_TRUE(answered) << answered.error();
      // The start has been answered; waiting for the first line makes sure the program has written
      // its start entry too.
      ASSERT_FALSE(stdin_lines(1).empty());
      auto env = log().at(0)["env"];
      env.erase("PATH");
      EXPECT_EQ(forwarder_shown(env), (json{{"forwarded", true}}));
    }
    // Closes this application before the next case is looked at, so nothing of it can still start
    // a program and write to the shared log.
    waiting[i].reset();
  }
}

}  // namespace
}  // namespace quarro::runners
