#include "app/session_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/close_guard.h"
#include "app/command_table.h"
#include "app_fixture.h"
#include "base/process.h"
#include "base/uuid.h"
#include "engine/native_runner.h"
#include "engine/seat_launcher.h"
#include "tools/agent_tool.h"
#include "tools/file_tools.h"
#include "engine/session_engine.h"
#include "fakes/fake_provider.h"
#include "fakes/openai_replies.h"
#include "gateway/provider.h"
#include "gateway/provider_json.h"
#include "store/conversations.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view, const ojson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(payload);
    changed_.notify_all();
  }
  // Waits (as a hang guard) for an event of `kind` after the first `from` events; its index.
  std::optional<std::size_t> wait_kind(std::string_view kind, std::size_t from = 0) {
    return wait_first_of({kind}, from);
  }
  // The same for the first event of any of `kinds`.
  std::optional<std::size_t> wait_first_of(std::initializer_list<std::string_view> kinds, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, 20s, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (std::ranges::find(kinds, events_[i]["event"]["kind"].get<std::string>()) != kinds.end())
          return (found = i).has_value();
      return false;
    });
    return found;
  }
  ojson at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return events_.at(i);
  }
  // The kinds of every event so far, in order.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["event"]["kind"]);
    return out;
  }
  std::size_t count(std::string_view kind) {
    auto all = kinds();
    return static_cast<std::size_t>(std::ranges::count(all, kind));
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ojson> events_;
};

// A runner that follows a script per message: "ask" puts a question, "approve" asks for an
// approval, anything else is echoed. Every turn ends with one done.
class ScriptedRunner {
 public:
  std::expected<engine::AgentSession, std::string> start(engine::SessionLaunch launch,
                                                         const engine::RunnerInputs& inputs) {
    auto ends = engine::make_runner_ends();
    std::lock_guard lock(mutex_);
    launches_.push_back(launch);
    stops_.push_back(ends.session.stop->get_token());
    threads_.emplace_back([channel = ends.inputs, events_out = ends.events_out, approvals = inputs.approvals, questions = inputs.questions,
                           stop = ends.session.stop->get_token()] {
      events_out.send(guard::InitEvent{"m", {}, std::nullopt, std::nullopt, {}});
      while (auto input = channel->recv(stop)) {
        std::string said = input->text;
        if (input->text == "ask") {
          const std::string id = new_uuid_v4();
          guard::QuestionPrompt prompt{id, std::nullopt, "claude-code",
                                       {{"Go?", "", {{"Yes", "", std::nullopt}, {"No", "", std::nullopt}}, false, true, false}}};
          auto answer = guard::await_question_answer<guard::HarnessEvent>(guard::QuestionAskedEvent{prompt}, std::nullopt,
                                                                         *questions, id, events_out.channel(), stop);
          events_out.send(guard::QuestionExpiredEvent{id});
          said = std::holds_alternative<guard::QuestionAnswered>(answer.outcome) ? "answered" : "no answer";
        } else if (input->text == "approve") {
          const std::string id = new_uuid_v4();
          guard::ApprovalWait registered(approvals, id);
          events_out.send(guard::ApprovalNeededEvent{{id, "Edit", "a.txt", guard::Risk::Write, "why", std::nullopt, {}}});
          said = registered.wait(stop, 20s) == guard::ApprovalAnswer::Deny ? "denied" : "allowed";
        }
        events_out.send(guard::TextEvent{said, std::nullopt});
        events_out.send(guard::DoneEvent{said, false, {}, std::nullopt, store::CostBasis::Unrecorded, 1,
                                              std::nullopt, std::nullopt, std::nullopt});
      }
    });
    return ends.session;
  }
  ~ScriptedRunner() {
    for (auto& thread : threads_) thread.join();
  }
  std::vector<engine::SessionLaunch> launches() {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  std::stop_token stop_of(std::size_t i) {
    std::lock_guard lock(mutex_);
    return stops_.at(i);
  }

 private:
  std::mutex mutex_;
  std::vector<engine::SessionLaunch> launches_;
  std::vector<std::stop_token> stops_;
  std::vector<std::thread> threads_;
};

class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() {
    state->events.store(&sink);
    // The model list has loaded, as after the front end's first discovery.
    { const DiscoveriesInFlight::Running listed(state->gateway.discoveries, true); }
    (*state->harness.runners)[engine::RunnerKind::ClaudeCode] = [this](engine::SessionLaunch launch,
                                                                       const engine::RunnerInputs& inputs) {
      return runner.start(std::move(launch), inputs);
    };
  }
  ~SessionCommandsTest() override {
    stop_all_sessions(*state, {}, {});
    state->harness.session_tasks->wait_idle();
  }

  std::string new_conversation() {
    auto made = store::create_conversation(state->db, {"m", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(made) << made.error();
    return made->id;
  }
  ojson start(const std::string& id, std::string runtime = "claude-code") {
    return ok(dispatcher, "start_harness_session",
              {{"conversationId", id}, {"workspace", folder.string()}, {"model", "m"}, {"runtime", runtime}});
  }
  void send(const std::string& id, std::string text) {
    ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", text}});
  }
  // Starts a session, sends `text` and waits for the event of `kind` it causes: its index and the
  // request id under `member` of the event.
  std::pair<std::size_t, std::string> prompt_for(const std::string& id, std::string text, std::string_view kind,
                                                 const char* member) {
    start(id);
    send(id, std::move(text));
    auto at = sink.wait_kind(kind);
    EXPECT_TRUE(at) << kind;
    if (!at) return {0, ""};
    return {*at, sink.at(*at)["event"][member]["id"].get<std::string>()};
  }

  test::TempDir temp;
  std::filesystem::path folder = temp.path();
  ScriptedRunner runner;
  RecordingSink sink;
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner tasks;
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        tasks};
};

// A start right after launch, while the front end's discovery is still asking the providers, routes
// with the list it brings rather than with none.
TEST_F(SessionCommandsTest, AClaudeCodeStartWaitsForADiscoveryInFlight) {
  const auto id = new_conversation();
  std::atomic<bool> discovered{false};
  std::optional<DiscoveriesInFlight::Running> running(std::in_place, state->gateway.discoveries);
  std::thread discovery([&] {
    std::this_thread::sleep_for(500ms);
    discovered = true;
    running.reset();
  });
  start(id);
  EXPECT_TRUE(discovered);
  EXPECT_EQ(runner.launches().size(), 1u);
  discovery.join();
}

TEST_F(SessionCommandsTest, StartSendStop) {
  const auto id = new_conversation();
  EXPECT_EQ(start(id), (ojson{{"dropped", 0}}));
  send(id, "hello");
  auto done = sink.wait_kind("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.at(*done)["id"], id);
  EXPECT_EQ(sink.at(*done)["event"]["result"], "hello");
  EXPECT_EQ(runner.launches().at(0).workspace, folder.string());

  EXPECT_EQ(ok(dispatcher, "stop_harness_session", {{"conversationId", id}}), true);
  EXPECT_TRUE(runner.stop_of(0).stop_requested());
  EXPECT_EQ(ok(dispatcher, "stop_harness_session", {{"conversationId", id}}), false);
  EXPECT_EQ(answer(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "x"}}).error(),
            "no active harness session for this conversation");
}

TEST_F(SessionCommandsTest, RunnersNotInThisBuildAndUnknownRuntimesAreRefusedBeforeAnyScan) {
  const auto id = new_conversation();
  EXPECT_EQ(answer(dispatcher, "start_harness_session",
                   {{"conversationId", id}, {"workspace", folder.string()}, {"model", "m"}, {"runtime", "codex"}})
                .error(),
            "the codex runner is not in this build");
  auto unknown = answer(dispatcher, "start_harness_session",
                        {{"conversationId", id}, {"workspace", folder.string()}, {"model", "m"}, {"runtime", "other"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown variant `other`"), std::string::npos) << unknown.error();
  // The folder's baseline leaves its private index folder behind; a refused start never took one.
  EXPECT_FALSE(std::filesystem::exists(state->data_folder / "change-index"));
  start(id);
  EXPECT_TRUE(std::filesystem::exists(state->data_folder / "change-index"));
}

TEST_F(SessionCommandsTest, SessionsBeyondTheBoundAreRefusedAndTheirThreadsStayBounded) {
  const auto threads = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  const std::size_t before = threads();
  const std::string refusal = fmt::format(
      "quarro already keeps {} chat sessions running, the most it keeps at once. Stop one of them, or close its "
      "chat, and try again.",
      engine::kMaxSessions);
  // A small folder of its own: each kept session took its baseline.
  const auto work = folder / "work";
  test::write_file(work / "a.txt", "a\n");
  std::vector<std::string> started;
  std::size_t refused = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto id = new_conversation();
    auto answered = answer(dispatcher, "start_harness_session",
                           {{"conversationId", id}, {"workspace", work.string()}, {"model", "m"}, {"runtime", "claude-code"}});
    if (answered) {
      started.push_back(id);
    } else {
      EXPECT_EQ(answered.error(), refusal);
      ++refused;
    }
  }
  EXPECT_EQ(started.size(), engine::kMaxSessions);
  EXPECT_EQ(refused, 1000 - engine::kMaxSessions);
  const std::size_t after = threads();
  std::printf("threads after 1000 session starts: %zu (%zu before, %zu sessions kept)\n", after, before,
              started.size());
  // Each idle session here holds four: its runner's, the pump, the watcher and its relay.
  EXPECT_LE(after, before + 4 * engine::kMaxSessions + 8);
  // A restart of a running session takes no new place, and a stopped one frees its place.
  start(started.front());
  ok(dispatcher, "stop_harness_session", {{"conversationId", started.back()}});
  start(new_conversation());
}

TEST_F(SessionCommandsTest, StoredImagesThatCannotBeReadSendNothing) {
  const auto id = new_conversation();
  start(id);
  const struct {
    const char* sql;  // applied after the cases before it
    const char* error;
  } cases[] = {
      {"ALTER TABLE attachments RENAME TO kept_attachments", "prepare attachment bytes: "},
      // A view whose row fails only when it is read.
      {"CREATE VIEW attachments AS SELECT 'u1' AS message_id, 1 AS seq, 'image/png' AS media_type, x'00' AS data "
       "WHERE abs(-9223372036854775807 - 1) > 0",
       "read attachment bytes: "},
  };
  for (const auto& c : cases) {
    {
      auto connection = state->db.lock();
      ASSERT_TRUE(connection);
      ASSERT_TRUE((*connection)->exec(c.sql));
    }
    auto sent = answer(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "look"}, {"messageId", "u1"}});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with(c.error)) << sent.error();
  }
  // Nothing reached the runner: the first answer it gives is to the next message.
  send(id, "after");
  auto done = sink.wait_kind("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.at(*done)["event"]["result"], "after");
}

TEST_F(SessionCommandsTest, QuestionIsStoredAnsweredThenGone) {
  const auto id = new_conversation();
  const auto [asked, request] = prompt_for(id, "ask", "question_asked", "question");
  auto pending = ok(dispatcher, "pending_question", {{"conversationId", id}});
  EXPECT_EQ(pending["request_id"], request);
  EXPECT_EQ(pending["runner"], "claude-code");

  json reply = {{"outcome", "answered"}, {"replies", json::array({{{"question", "Go?"}, {"chosen", {"Yes"}}}})}};
  EXPECT_EQ(ok(dispatcher, "answer_question", {{"requestId", request}, {"answer", reply}}), true);
  EXPECT_EQ(ok(dispatcher, "answer_question", {{"requestId", request}, {"answer", reply}}), false);
  auto done = sink.wait_kind("done", asked);
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.at(*done)["event"]["result"], "answered");
  EXPECT_TRUE(ok(dispatcher, "pending_question", {{"conversationId", id}}).is_null());
}

TEST_F(SessionCommandsTest, ApprovalAnsweredThroughTheCommand) {
  const auto id = new_conversation();
  const auto [needed, request] = prompt_for(id, "approve", "approval_needed", "request");
  EXPECT_FALSE(answer(dispatcher, "answer_approval", {{"requestId", request}, {"answer", "sometimes"}}));
  EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", request}, {"answer", "allow"}}), true);
  EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", request}, {"answer", "allow"}}), false);
  auto done = sink.wait_kind("done", needed);
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.at(*done)["event"]["result"], "allowed");
}

TEST_F(SessionCommandsTest, StopDuringAnApprovalWaitRefusesAndALateAnswerFindsNothing) {
  const auto id = new_conversation();
  const auto [needed, request] = prompt_for(id, "approve", "approval_needed", "request");
  EXPECT_EQ(ok(dispatcher, "stop_harness_session", {{"conversationId", id}}), true);
  auto done = sink.wait_kind("done", needed);
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.at(*done)["event"]["result"], "denied");
  EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", request}, {"answer", "allow"}}), false);
}

TEST_F(SessionCommandsTest, ASecondStartStopsTheFirstSession) {
  const auto id = new_conversation();
  start(id);
  start(id);
  EXPECT_TRUE(runner.stop_of(0).stop_requested());
  EXPECT_FALSE(runner.stop_of(1).stop_requested());
  EXPECT_EQ(state->harness.sessions->size(), 1u);
}

TEST_F(SessionCommandsTest, StopAllSessionsStopsEveryLiveSession) {
  const auto first = new_conversation();
  const auto second = new_conversation();
  start(first);
  start(second);
  bool paused = false;
  EXPECT_EQ(stop_all_sessions(*state, {first}, {[&](std::chrono::milliseconds) { paused = true; }, [] {}}), 2u);
  EXPECT_TRUE(paused);
  EXPECT_TRUE(runner.stop_of(0).stop_requested());
  EXPECT_TRUE(runner.stop_of(1).stop_requested());
  EXPECT_EQ(state->harness.sessions->size(), 0u);
}

// Replies of an OpenAI-style endpoint as the fake serves them.
using test::openai::calls_reply;
using test::openai::text_reply;

// Native sessions through the commands, on the fake provider, in a git folder set guarded.
class NativeSessionCommandsTest : public ::testing::Test {
 protected:
  NativeSessionCommandsTest() {
    state->events.store(&sink);
    install_native_tools(*state);
    gateway::Endpoint endpoint;
    endpoint.id = "fakeprov";
    endpoint.label = "Fake";
    endpoint.protocol = gateway::Protocol::OpenAi;
    endpoint.base_url = fake.url() + "/v1";
    endpoint.auth = gateway::AuthMode{gateway::AuthMode::Kind::None, {}};
    endpoint.static_models = {{"m1", "M1", {}}};
    state->gateway.providers->set({std::make_shared<gateway::HttpEndpointProvider>(endpoint, "")});
    state->harness.price_tables.set_discovered("m1", gateway::RateEntry{1.0, 2.0});
    std::filesystem::create_directories(folder);
    test::write_file(folder / "a.txt", "one\n");
    const std::string git = "git -C '" + folder.string() + "' ";
    EXPECT_EQ(std::system((git + "init -q && " + git + "-c user.name=t -c user.email=t@t add a.txt && " + git +
                           "-c user.name=t -c user.email=t@t commit -qm a")
                              .c_str()),
              0);
    ok(dispatcher, "set_workspace_trust", {{"workspace", folder.string()}, {"trust", "guarded"}});
  }
  ~NativeSessionCommandsTest() override {
    fake.release_stalls();
    stop_all_sessions(*state, {}, {});
    state->harness.session_tasks->wait_idle();
  }

  // A conversation with its running reply row, its session started and sent `text`.
  std::pair<std::string, std::string> begin(std::string text) {
    auto made = store::create_conversation(state->db, {"m1", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(made) << made.error();
    const std::string id = made ? made->id : "";
    auto turn = ok(dispatcher, "begin_turn",
                   {{"conversationId", id}, {"userContent", text}, {"model", "m1"}, {"runner", "native"}});
    ok(dispatcher, "start_harness_session",
       {{"conversationId", id}, {"workspace", folder.string()}, {"model", "m1"}, {"runtime", "native"}});
    ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", text}});
    return {id, turn["reply_id"].get<std::string>()};
  }
  // Waits for the next approval request after `from`; its index and request.
  std::pair<std::size_t, ojson> approval_after(std::size_t from) {
    auto at = sink.wait_kind("approval_needed", from);
    EXPECT_TRUE(at) << "no approval_needed";
    return at ? std::pair{*at + 1, sink.at(*at)["event"]["request"]} : std::pair{from, ojson()};
  }
  ojson done_event() {
    auto at = sink.wait_kind("done");
    EXPECT_TRUE(at) << "no done";
    return at ? sink.at(*at)["event"] : ojson();
  }
  void chat_chunks(std::vector<std::string> chunks, bool stall) {
    test::FakeReply reply;
    reply.content_type = "text/event-stream";
    reply.chunks = std::move(chunks);
    reply.stall_after = stall;
    fake.push_reply(kChatPath, std::move(reply));
  }

  static constexpr const char* kChatPath = "/v1/chat/completions";
  test::FakeProvider fake;
  test::TempDir temp;
  std::filesystem::path folder = temp / "work";
  RecordingSink sink;
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner tasks;
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        tasks};
};

TEST_F(NativeSessionCommandsTest, ReadRunsUnaskedEditAndWriteAskThenReachTheLedgerAndTheStoredTurn) {
  fake.push_reply(kChatPath, calls_reply({{"c1", "Read", {{"file_path", "a.txt"}}}}));
  fake.push_reply(kChatPath,
                  calls_reply({{"c2", "Edit", {{"file_path", "a.txt"}, {"old_string", "one"}, {"new_string", "uno"}}}}));
  fake.push_reply(kChatPath, calls_reply({{"c3", "Write", {{"file_path", "b.txt"}, {"content", "new\n"}}}}));
  fake.push_reply(kChatPath, text_reply("Done."));
  const auto [id, reply_id] = begin("fix it");

  auto [after_edit, edit] = approval_after(0);
  EXPECT_EQ(edit["tool"], "Edit");
  EXPECT_EQ(edit["remember_scope"], folder.string());
  EXPECT_EQ(edit["actions"].size(), 1u);
  auto read_result = sink.wait_kind("tool_result");
  ASSERT_TRUE(read_result);
  EXPECT_LT(*read_result, after_edit) << "Read ran before anything was asked";
  EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", edit["id"]}, {"answer", "allow"}}), true);
  auto [after_write, write] = approval_after(after_edit);
  EXPECT_EQ(write["tool"], "Write");
  EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", write["id"]}, {"answer", "allow"}}), true);

  const auto done = done_event();
  EXPECT_EQ(done["result"], "Done.");
  EXPECT_EQ(done["is_error"], false);
  EXPECT_EQ(done["num_turns"], 4);
  EXPECT_EQ(done["cost_basis"], "billed");
  const auto kinds = sink.kinds();
  const auto changed = std::ranges::find(kinds, "changed");
  ASSERT_NE(changed, kinds.end());
  EXPECT_LT(changed - kinds.begin(), std::ranges::find(kinds, "done") - kinds.begin());
  EXPECT_EQ(sink.at(changed - kinds.begin())["event"]["files"], 2);
  EXPECT_EQ(sink.count("approval_needed"), 2u);
  EXPECT_EQ(test::read_file(folder / "a.txt"), "uno\n");
  EXPECT_EQ(test::read_file(folder / "b.txt"), "new\n");
  EXPECT_EQ(state->harness.ledger->changes.copy()->size(), 2u);

  const double cost = done["cost"]["total"];
  EXPECT_NEAR(cost, 4 * (100 * 1.0 + 20 * 2.0) / 1e6, 1e-12);
  json request = {{"conversation_id", id},         {"user_content", "fix it"},
                  {"assistant_content", done["result"]}, {"model", "m1"},
                  {"cost_total", cost},            {"input_tokens", done["usage"]["input_tokens"]},
                  {"output_tokens", done["usage"]["output_tokens"]}, {"turn_id", reply_id},
                  {"cost_basis", done["cost_basis"]}, {"runner", "native"}, {"duration_ms", 1200}};
  auto appended = answer(dispatcher, "append_turn", {{"request", request}});
  ASSERT_TRUE(appended) << appended.error() << request.dump();
  auto stored = ok(dispatcher, "get_conversation", {{"conversationId", id}});
  ASSERT_EQ(stored["messages"].size(), 2u);
  EXPECT_EQ(stored["messages"][1]["content"], "Done.");
  EXPECT_NEAR(stored["messages"][1]["cost_total"].get<double>(), cost, 1e-12);
  EXPECT_EQ(stored["messages"][1]["cost_basis"], "billed");
  EXPECT_EQ(stored["messages"][1]["input_tokens"], 400);
}

// Counts the git processes this program starts: a `git` first on PATH notes each start in a log
// and hands over to the real one. PATH is put back on the way out.
class GitCounter {
 public:
  explicit GitCounter(const std::filesystem::path& folder) : log_(folder / "starts") {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    const auto real = find_in_path("git", old_path_);
    EXPECT_TRUE(real) << "no git on PATH";
    std::filesystem::create_directories(folder);
    test::write_file(folder / "git",
                     fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nexec '{}' \"$@\"\n", log_.string(), real->string()));
    std::filesystem::permissions(folder / "git", std::filesystem::perms::owner_all);
    setenv("PATH", (folder.string() + ":" + old_path_).c_str(), 1);
  }
  ~GitCounter() { setenv("PATH", old_path_.c_str(), 1); }
  // Every git start, or with `folder` only those run in it (`-C folder`).
  std::size_t starts(const std::filesystem::path& folder = {}) const {
    std::error_code error;
    const auto text = std::filesystem::exists(log_, error) ? test::read_file(log_) : std::string();
    if (folder.empty()) return static_cast<std::size_t>(std::ranges::count(text, '\n'));
    const std::string in = fmt::format("-C {} ", folder.string());
    std::size_t count = 0;
    for (auto at = text.find(in); at != std::string::npos; at = text.find(in, at + in.size())) ++count;
    return count;
  }

 private:
  std::filesystem::path log_;
  std::string old_path_;
};

TEST_F(NativeSessionCommandsTest, OnlyATurnThatRanAChangingToolSweepsBeforeItsDone) {
  GitCounter git(temp / "shim");
  fake.push_reply(kChatPath, text_reply("Hello."));
  fake.push_reply(kChatPath, calls_reply({{"c1", "Read", {{"file_path", "a.txt"}}}}));
  fake.push_reply(kChatPath, text_reply("It says one."));
  fake.push_reply(kChatPath, calls_reply({{"c2", "Write", {{"file_path", "b.txt"}, {"content", "new\n"}}}}));
  fake.push_reply(kChatPath, text_reply("Written."));
  auto made = store::create_conversation(state->db, {"m1", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(made) << made.error();
  ok(dispatcher, "start_harness_session",
     {{"conversationId", made->id}, {"workspace", folder.string()}, {"model", "m1"}, {"runtime", "native"}});
  const std::size_t at_start = git.starts();
  EXPECT_GT(at_start, 0u) << "the shim saw no git start at all";

  // A turn in text, then one that only read: no "changed", and no git process at all: the folder
  // opened at the session's start is taken as it was while its settings stay the same.
  std::size_t from = 0;
  std::vector<std::size_t> per_turn;
  for (const char* text : {"hi", "read a.txt"}) {
    const std::size_t before = git.starts();
    ok(dispatcher, "send_harness_message", {{"conversationId", made->id}, {"text", text}});
    auto done = sink.wait_kind("done", from);
    ASSERT_TRUE(done) << text;
    from = *done + 1;
    per_turn.push_back(git.starts() - before);
  }
  EXPECT_EQ(per_turn, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(sink.count("changed"), 0u);

  // A turn with a Write still sweeps, and its count comes ahead of its done.
  ok(dispatcher, "send_harness_message", {{"conversationId", made->id}, {"text", "write b.txt"}});
  auto [after, request] = approval_after(from);
  EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", request["id"]}, {"answer", "allow"}}), true);
  auto done = sink.wait_kind("done", after);
  ASSERT_TRUE(done);
  auto changed = sink.wait_kind("changed", from);
  ASSERT_TRUE(changed);
  EXPECT_LT(*changed, *done);
  EXPECT_EQ(sink.at(*changed)["event"]["files"], 1);
}

// The model is asked before any git process starts, in a repository and in a plain folder alike,
// fresh and continuing; what the person changed between turns is still taken in before the agent's
// Write, so the Write alone is counted.
TEST_F(NativeSessionCommandsTest, TheModelIsAskedBeforeAnyGitProcessStarts) {
  const std::filesystem::path plain = temp / "plain";
  std::filesystem::create_directories(plain);
  test::write_file(plain / "a.txt", "one\n");
  ok(dispatcher, "set_workspace_trust", {{"workspace", plain.string()}, {"trust", "guarded"}});
  GitCounter git(temp / "shim");
  std::mutex mutex;
  std::vector<std::size_t> at_request;
  // Counted in the session's own folder: the last session's sweeps may still be ending in its own.
  std::filesystem::path in_folder;
  fake.set_responder(kChatPath, [&](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
    std::lock_guard lock(mutex);
    at_request.push_back(git.starts(in_folder));
    return text_reply("Hello.");
  });
  std::size_t from = 0;
  for (const auto& work : {folder, plain}) {
    SCOPED_TRACE(work.string());
    {
      std::lock_guard lock(mutex);
      in_folder = work;
    }
    auto made = store::create_conversation(state->db, {"m1", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(made) << made.error();
    ok(dispatcher, "start_harness_session",
       {{"conversationId", made->id}, {"workspace", work.string()}, {"model", "m1"}, {"runtime", "native"}});
    // The session's first sweep runs beside its start, and its git processes may still be starting;
    // a person's first message comes after it. A count asked of the sweeper queues behind that sweep.
    auto sweeper = state->harness.sessions->sweeper_of(made->id);
    ASSERT_TRUE(sweeper);
    ASSERT_TRUE(sweeper->final_count());
    for (const char* text : {"hi", "and again"}) {
      SCOPED_TRACE(text);
      const std::size_t before = git.starts(work);
      ok(dispatcher, "send_harness_message", {{"conversationId", made->id}, {"text", text}});
      auto done = sink.wait_kind("done", from);
      ASSERT_TRUE(done);
      from = *done + 1;
      {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(at_request.empty());
        EXPECT_EQ(at_request.back() - before, 0u) << "git processes started before the model was asked";
      }
      // A sweep asked for in this turn may outlast its reply; the next turn is counted from its end.
      auto opening = state->harness.sessions->opening_of(made->id);
      ASSERT_TRUE(opening);
      EXPECT_TRUE(opening->wait_asked({}));
    }

    test::write_file(work / "a.txt", "the person's\n");
    fake.push_reply(kChatPath, calls_reply({{"c1", "Write", {{"file_path", "b.txt"}, {"content", "new\n"}}}}));
    fake.push_reply(kChatPath, text_reply("Written."));
    ok(dispatcher, "send_harness_message", {{"conversationId", made->id}, {"text", "write b.txt"}});
    auto [after, request] = approval_after(from);
    EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", request["id"]}, {"answer", "allow"}}), true);
    auto done = sink.wait_kind("done", after);
    ASSERT_TRUE(done);
    auto changed = sink.wait_kind("changed", after);
    ASSERT_TRUE(changed);
    EXPECT_LT(*changed, *done);
    EXPECT_EQ(sink.at(*changed)["event"]["files"], 1);
    from = *done + 1;
  }
}

TEST_F(NativeSessionCommandsTest, AThreeCallReplyAsksOnce) {
  fake.push_reply(kChatPath, calls_reply({{"c1", "Write", {{"file_path", "c.txt"}, {"content", "c"}}},
                                          {"c2", "Bash", {{"command", "touch e.txt"}}},
                                          {"c3", "Write", {{"file_path", "d.txt"}, {"content", "d"}}}}));
  fake.push_reply(kChatPath, text_reply("Done."));
  begin("make files");
  auto [after, request] = approval_after(0);
  ASSERT_EQ(request["actions"].size(), 3u);
  EXPECT_EQ(request["reason"], "3 steps need your OK before this turn continues");
  EXPECT_TRUE(request["remember_scope"].is_null());
  EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", request["id"]}, {"answer", "allow_always"}}), true);
  EXPECT_EQ(done_event()["result"], "Done.");
  EXPECT_EQ(sink.count("approval_needed"), 1u);
  EXPECT_EQ(sink.count("tool_result"), 3u);
  for (const char* name : {"c.txt", "d.txt", "e.txt"}) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  // Without a remember scope, "always" was this once: nothing was remembered.
  auto db = state->db.lock();
  ASSERT_TRUE(db);
  auto rows = (*db)->prepare("SELECT COUNT(*) FROM approvals");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->step());
  EXPECT_EQ(rows->column_int64(0), 0);
}

// A locked folder asks about every call, those the person allowed for good in it included; once the
// folder is guarded again, what was allowed for good runs unasked again.
TEST_F(NativeSessionCommandsTest, ALockedFolderAsksAboutCallsAllowedForGood) {
  const ojson writes[] = {{{"file_path", "b.txt"}, {"content", "b\n"}}, {{"file_path", "c.txt"}, {"content", "c\n"}}};
  auto made = store::create_conversation(state->db, {"m1", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(made) << made.error();
  const std::string id = made->id;
  const auto start = [&] {
    ok(dispatcher, "start_harness_session",
       {{"conversationId", id}, {"workspace", folder.string()}, {"model", "m1"}, {"runtime", "native"}});
  };
  // The folder set to `trust` and the session started again on it, as the page does.
  const auto set_trust = [&](const char* trust) {
    ok(dispatcher, "set_workspace_trust", {{"workspace", folder.string()}, {"trust", trust}});
    ok(dispatcher, "stop_harness_session", {{"conversationId", id}});
    start();
  };
  std::size_t from = 0;
  // One turn that writes both files, each approval answered `answer`; how many were asked.
  const auto turn = [&](const char* answer) {
    fake.push_reply(kChatPath, calls_reply({{"w1", "Write", writes[0]}}));
    fake.push_reply(kChatPath, calls_reply({{"w2", "Write", writes[1]}}));
    fake.push_reply(kChatPath, text_reply("Written."));
    ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "write them"}});
    std::size_t asked = 0;
    while (auto at = sink.wait_first_of({"approval_needed", "done"}, from)) {
      from = *at + 1;
      const auto event = sink.at(*at)["event"];
      if (event["kind"] == "done") return asked;
      ++asked;
      EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", event["request"]["id"]}, {"answer", answer}}), true);
    }
    ADD_FAILURE() << "no done";
    return asked;
  };

  start();
  EXPECT_EQ(turn("allow_always"), 2u);
  EXPECT_EQ(turn("deny"), 0u) << "both were remembered for the folder";
  set_trust("locked");
  EXPECT_EQ(turn("allow"), 2u) << "a locked folder asks about every call";
  set_trust("guarded");
  EXPECT_EQ(turn("deny"), 0u) << "guarded again, the remembered approvals apply";
}

TEST_F(NativeSessionCommandsTest, StopWhileStreamingEndsTheTurnAndInterruptsTheRow) {
  chat_chunks({"data: {\"model\":\"m1\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"}, true);
  const auto [id, reply_id] = begin("hi");
  ASSERT_TRUE(sink.wait_kind("delta"));
  EXPECT_EQ(ok(dispatcher, "stop_harness_session", {{"conversationId", id}}), true);
  const auto done = done_event();
  EXPECT_EQ(done["result"], "\n\n[Stopped by you.]");
  EXPECT_EQ(done["is_error"], false);
  auto stored = ok(dispatcher, "get_conversation", {{"conversationId", id}});
  ASSERT_EQ(stored["messages"].size(), 2u);
  EXPECT_EQ(stored["messages"][1]["status"], "interrupted");
}

// A provider that stalls in the middle of an event (silent or sending only keep-alive comments),
// before its head or inside an error status's body, ended by Stop and by the turn's time limit: the
// turn ends, and the connection with it, long before any idle limit.
TEST_F(NativeSessionCommandsTest, AStalledStreamEndsWithItsTurnAndLeavesNoConnectionOpen) {
  (*state->harness.runners)[engine::RunnerKind::Native] =
      engine::native_runner_entry([](engine::NativeRunConfig& config) { config.time_limit = 1500ms; });
  const std::string first = "data: {\"model\":\"m1\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
  const std::string half = "data: {\"model\":\"m1\",\"choices\":[{\"delta\":{\"con";
  test::FakeReply silent = test::FakeReply::sse(first);
  silent.chunks.push_back(half);
  silent.stall_after = true;
  test::FakeReply comments = test::FakeReply::sse(first);
  comments.chunks.insert(comments.chunks.end(), {half + "\n", ": keep-alive\n"});
  comments.pause = 50ms;
  comments.repeat_last = true;
  test::FakeReply headless = test::FakeReply::sse(first);
  headless.stall_before_head = true;
  test::FakeReply error_body = test::FakeReply::json(500, R"({"error":{"message":)");
  error_body.stall_after = true;
  struct Stall {
    const char* name;
    const test::FakeReply& reply;
    bool streams;  // a delta comes before the stall
  };
  for (const auto& stall : {Stall{"silent mid-event", silent, true}, Stall{"keep-alive comments", comments, true},
                            Stall{"before the head", headless, false}, Stall{"inside an error's body", error_body, false}}) {
    for (const bool stop : {true, false}) {
      SCOPED_TRACE(std::string(stall.name) + (stop ? ", Stop" : ", time limit"));
      fake.push_reply(kChatPath, stall.reply);
      // The time limit's closing answer.
      if (!stop) fake.push_reply(kChatPath, test::openai::whole_reply("So far: Hel.", "stop"));
      const std::size_t from = sink.size();
      const std::size_t asked = std::ranges::count(fake.requests(), std::string(kChatPath), &test::RecordedRequest::path);
      const auto [id, reply_id] = begin("hi");
      if (stall.streams) {
        ASSERT_TRUE(sink.wait_kind("delta", from));
      } else {
        ASSERT_TRUE(fake.wait_requests(kChatPath, asked + 1, 20s));
      }
      if (stop) {
        EXPECT_EQ(ok(dispatcher, "stop_harness_session", {{"conversationId", id}}), true);
      }
      const auto done = sink.wait_kind("done", from);
      ASSERT_TRUE(done) << "no done";
      EXPECT_NE(sink.at(*done)["event"]["result"].get<std::string>().find(stop ? "[Stopped by you.]" : "time limit"),
                std::string::npos)
          << sink.at(*done).dump();
      EXPECT_TRUE(fake.wait_no_client_connections(5s)) << "the stalled connection is still open";
    }
  }
}

// Counts past any real reply (up to the largest a JSON reader takes) are clamped where they are read:
// the turn is saved and listed, and the conversation's total keeps counting.
TEST_F(NativeSessionCommandsTest, HugeTokenCountsAreClampedSavedAndListed) {
  std::string id;
  std::uint64_t expected_total = 0;
  for (const std::uint64_t reported : {std::uint64_t{9223372036854775807ULL}, std::uint64_t{18446744073709551615ULL}}) {
    SCOPED_TRACE(reported);
    fake.push_reply(kChatPath, text_reply("Counted.", {reported, reported}));
    std::string reply_id;
    const std::size_t from = sink.size();
    const std::string said = id.empty() ? "count" : "again";
    if (id.empty()) {
      std::tie(id, reply_id) = begin("count");
    } else {
      reply_id = ok(dispatcher, "begin_turn",
                    {{"conversationId", id}, {"userContent", "again"}, {"model", "m1"}, {"runner", "native"}})["reply_id"]
                     .get<std::string>();
      ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "again"}});
    }
    const auto at = sink.wait_kind("done", from);
    ASSERT_TRUE(at);
    const auto done = sink.at(*at)["event"];
    EXPECT_EQ(done["usage"]["output_tokens"], gateway::kMaxTokenCount);
    EXPECT_EQ(done["usage"]["input_tokens"], gateway::kMaxTokenCount);
    json request = {{"conversation_id", id},  {"user_content", said},  {"assistant_content", done["result"]},
                    {"model", "m1"},          {"cost_total", done["cost"]["total"]},
                    {"input_tokens", done["usage"]["input_tokens"]},
                    {"output_tokens", done["usage"]["output_tokens"]},
                    {"turn_id", reply_id},    {"cost_basis", done["cost_basis"]},
                    {"runner", "native"},     {"duration_ms", 10}};
    auto appended = answer(dispatcher, "append_turn", {{"request", request}});
    ASSERT_TRUE(appended) << appended.error();
    expected_total += gateway::kMaxTokenCount;
    const auto listed = ok(dispatcher, "list_conversations", json::object());
    const auto row = std::ranges::find_if(listed, [&](const ojson& c) { return c["id"] == id; });
    ASSERT_NE(row, listed.end());
    EXPECT_EQ((*row)["total_output_tokens"], expected_total);
    // Within what the page reads exactly.
    EXPECT_LE((*row)["total_tokens"].get<std::uint64_t>(), (std::uint64_t{1} << 53) - 1);
  }
}

TEST_F(NativeSessionCommandsTest, StopDuringAnApprovalWaitEndsTheTurnAtOnce) {
  fake.push_reply(kChatPath, calls_reply({{"c1", "Write", {{"file_path", "b.txt"}, {"content", "b"}}},
                                          {"c2", "Read", {{"file_path", "a.txt"}}}}));
  const auto [id, reply_id] = begin("write");
  auto [after, request] = approval_after(0);
  EXPECT_EQ(ok(dispatcher, "stop_harness_session", {{"conversationId", id}}), true);
  EXPECT_EQ(done_event()["result"], "\n\n[Stopped by you.]");
  EXPECT_EQ(ok(dispatcher, "answer_approval", {{"requestId", request["id"]}, {"answer", "allow"}}), false);
  EXPECT_FALSE(std::filesystem::exists(folder / "b.txt"));
  EXPECT_EQ(sink.count("tool_use"), 1u) << "the Read after it never ran";
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(NativeSessionCommandsTest, MaxStepsGivesTheClosingAnswerAndTheStepsText) {
  (*state->harness.runners)[engine::RunnerKind::Native] =
      engine::native_runner_entry([](engine::NativeRunConfig& config) { config.max_steps = 2; });
  fake.push_reply(kChatPath, calls_reply({{"c1", "Read", {{"file_path", "a.txt"}}}}));
  fake.push_reply(kChatPath, calls_reply({{"c2", "Read", {{"file_path", "a.txt"}, {"limit", 1}}}}));
  fake.push_reply(kChatPath, test::FakeReply::json(200, json{{"model", "m1"},
                                                             {"choices", json::array({{{"message", {{"content", "It says one."}}},
                                                                                       {"finish_reason", "stop"}}})},
                                                             {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}
                                                            .dump()));
  begin("read");
  const auto done = done_event();
  EXPECT_EQ(done["result"],
            "It says one.\n\n[Stopped: hit the maximum number of steps for one turn. The work is incomplete — send a "
            "follow-up to continue.]");
  EXPECT_EQ(done["num_turns"], 2);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto closing = json::parse(requests[2].body);
  EXPECT_FALSE(closing.contains("tools"));
  EXPECT_NE(requests[2].body.find("You have run out of steps for this turn"), std::string::npos);
}

TEST_F(NativeSessionCommandsTest, AProviderFailureSendsErrorThenAFailedDone) {
  fake.push_reply(kChatPath, test::FakeReply::json(500, R"({"error":{"message":"boom"}})"));
  begin("hi");
  const auto done = done_event();
  EXPECT_EQ(done["is_error"], true);
  EXPECT_EQ(done["result"], "");
  EXPECT_EQ(done["num_turns"], 1);
  // The error goes first; only the change count may stand between them.
  auto kinds = sink.kinds();
  std::erase(kinds, "changed");
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], "error");
  EXPECT_EQ(sink.count("error"), 1u);
}

// A local endpoint answers 401: chat calls carry the key the provider holds whatever the endpoint's
// authentication, so with the person's saved key the key was rejected, and only without one is it asked for.
TEST_F(NativeSessionCommandsTest, ARefusalFromALocalEndpointSaysWhetherTheSavedKeyWasSent) {
  struct Case {
    std::string key;
    std::string header;
    std::string error;
  };
  const Case cases[] = {
      {"sk-local", "Bearer sk-local",
       "That key was rejected. Check it was copied whole, and that it is a key for this provider. The provider said: "
       "“Invalid API key”"},
      {"", "Bearer", "The provider asked for a key, and this connection sends none. The provider said: “Invalid API key”"},
  };
  gateway::Endpoint endpoint = *state->gateway.providers->copy().value().front()->endpoint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    state->gateway.providers->set({std::make_shared<gateway::HttpEndpointProvider>(endpoint, c.key)});
    fake.forget_requests();
    fake.push_reply(kChatPath, test::FakeReply::json(401, R"({"error":{"message":"Invalid API key"}})"));
    const std::size_t from = sink.size();
    begin("hi");
    auto error = sink.wait_kind("error", from);
    ASSERT_TRUE(error);
    EXPECT_EQ(sink.at(*error)["event"]["message"], c.error);
    ASSERT_FALSE(fake.requests().empty());
    EXPECT_EQ(fake.requests().back().header("Authorization"), c.header);
    ASSERT_TRUE(sink.wait_kind("done", from));
  }
}


// Turns in a trusted folder, where the agent's writes run unasked, beside a person who works in the
// same folder between them.
class PersonBesideTheAgentTest : public NativeSessionCommandsTest {
 protected:
  PersonBesideTheAgentTest() {
    ok(dispatcher, "set_workspace_trust", {{"workspace", folder.string()}, {"trust", "trusted"}});
  }
  // A new conversation with its session started on the folder.
  std::string open_conversation() {
    auto made = store::create_conversation(state->db, {"m1", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(made) << made.error();
    ok(dispatcher, "start_harness_session",
       {{"conversationId", made->id}, {"workspace", folder.string()}, {"model", "m1"}, {"runtime", "native"}});
    return made->id;
  }
  // One turn: a model reply per call, then text; waits for its done.
  void turn(const std::string& id, const std::vector<test::openai::Call>& calls) {
    for (const auto& call : calls) fake.push_reply(kChatPath, calls_reply({call}));
    fake.push_reply(kChatPath, text_reply("Done."));
    const std::size_t from = sink.size();
    ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "go"}});
    ASSERT_TRUE(sink.wait_kind("done", from));
  }
  // One turn of a single command, which the person allows when asked; waits for its done.
  void command_turn(const std::string& id, const std::string& command) {
    fake.push_reply(kChatPath, calls_reply({{"b", "Bash", {{"command", command}}}}));
    fake.push_reply(kChatPath, text_reply("Done."));
    const std::size_t from = sink.size();
    ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "go"}});
    // The command may be asked about (a deletion is) or run unasked in the trusted folder.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t seen = from; std::chrono::steady_clock::now() < deadline;) {
      if (seen == sink.size()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const auto event = sink.at(seen++)["event"];
      if (event["kind"] == "done") return;
      if (event["kind"] == "approval_needed")
        ok(dispatcher, "answer_approval", {{"requestId", event["request"]["id"]}, {"answer", "allow"}});
    }
    FAIL() << "no done";
  }
  // Sends `text` and follows the turn's events up to the calling session's own done, answering
  // every approval with allow; `asked` runs before a Bash call's card is answered, and `until` is
  // looked at while the turn runs, once it holds `then` runs (once).
  void follow_turn(const std::string& id, const std::function<void()>& asked,
                   const std::function<bool()>& until = {}, const std::function<void()>& then = {}) {
    const std::size_t from = sink.size();
    ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "go"}});
    bool done_then = !until;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t seen = from; std::chrono::steady_clock::now() < deadline;) {
      if (!done_then && until()) {
        then();
        done_then = true;
      }
      if (seen == sink.size()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const auto event = sink.at(seen++)["event"];
      if (event["kind"] == "done" && event["parent_tool_use_id"].is_null()) {
        EXPECT_TRUE(done_then) << "the turn ended before its condition held";
        return;
      }
      if (event["kind"] == "approval_needed") {
        if (event["request"]["tool"] == "Bash" && asked) asked();
        ok(dispatcher, "answer_approval", {{"requestId", event["request"]["id"]}, {"answer", "allow"}});
      }
    }
    FAIL() << "no done";
  }
  // The Agent tool, as the application's set-up registers it, starting seats on this state's parts.
  void register_agent_tool() {
    engine::SeatParts parts;
    parts.providers = state->harness.providers;
    parts.rates = state->harness.price_tables;
    parts.approvals = state->harness.approvals;
    parts.ledger = state->harness.ledger;
    parts.db = state->db;
    parts.connections = state->connections;
    parts.local_seats = state->harness.local_seat_gate;
    parts.remote_seats = state->harness.seat_gate;
    parts.tasks = state->harness.session_tasks;
    ASSERT_TRUE(state->harness.tools->register_tool(
        std::make_shared<tools::AgentTool>(std::make_shared<engine::SeatLauncher>(std::move(parts)))));
  }
  void commit_all() {
    const std::string git = "git -C '" + folder.string() + "' -c user.name=t -c user.email=t@t ";
    ASSERT_EQ(std::system((git + "add -A && " + git + "commit -q --allow-empty -m files").c_str()), 0);
  }
  static test::openai::Call edit(const char* file, const char* from, const char* to) {
    return {"e", "Edit", {{"file_path", file}, {"old_string", from}, {"new_string", to}}};
  }
  void append(const char* file, const std::string& text) { test::write_file(folder / file, test::read_file(folder / file) + text); }
  ojson rows() { return ok(dispatcher, "list_changes", {{"workspace", folder.string()}})["rows"]; }
  std::string undo(const std::string& label) {
    auto said = answer(dispatcher, "undo_change", {{"path", (folder / label).string()}});
    return said ? said->get<std::string>() : said.error();
  }
};

TEST_F(PersonBesideTheAgentTest, WhatThePersonChangesBeforeAndBetweenTurnsIsNotListedAndSurvivesEveryUndo) {
  const auto id = open_conversation();
  test::write_file(folder / "notes.md", "mine\n");
  append("a.txt", "my line\n");
  turn(id, {{"w1", "Write", {{"file_path", "agent1.txt"}, {"content", "one\n"}}}});
  test::write_file(folder / "later.md", "also mine\n");
  append("a.txt", "another line of mine\n");
  turn(id, {{"w2", "Write", {{"file_path", "agent2.txt"}, {"content", "two\n"}}}});

  std::vector<std::string> labels;
  for (const auto& row : rows()) labels.push_back(row["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"agent1.txt", "agent2.txt"}));
  for (const auto& row : rows()) EXPECT_EQ(undo(row["label"]), fmt::format("Deleted {} — it did not exist before.", row["label"].get<std::string>()));
  EXPECT_EQ(test::read_file(folder / "notes.md"), "mine\n");
  EXPECT_EQ(test::read_file(folder / "later.md"), "also mine\n");
  EXPECT_EQ(test::read_file(folder / "a.txt"), "one\nmy line\nanother line of mine\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "agent1.txt"));
}

// The person works after the agent's last turn, then the session ends (Stop, or a new start as a
// change of model or runner makes): the closing sweep takes their work as theirs.
TEST_F(PersonBesideTheAgentTest, ThePersonsWorkAfterTheLastTurnSurvivesTheSessionsEnd) {
  const std::string git = "git -C '" + folder.string() + "' -c user.name=t -c user.email=t@t ";
  test::write_file(folder / "README.md", "# read me\n");
  ASSERT_EQ(std::system((git + "add README.md && " + git + "commit -qm readme").c_str()), 0);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a new start" : "Stop");
    const std::string agent_file = restart ? "agent2.txt" : "agent1.txt";
    const std::string notes = restart ? "notes2.md" : "notes.md";
    const auto id = open_conversation();
    turn(id, {{"w", "Write", {{"file_path", agent_file}, {"content", "agent\n"}}},
              edit("a.txt", restart ? "uno" : "one", restart ? "eins" : "uno")});
    test::write_file(folder / notes, "mine\n");
    append("README.md", "my line\n");
    append("a.txt", "my line\n");
    const std::string readme = test::read_file(folder / "README.md");
    const std::string a = test::read_file(folder / "a.txt");
    if (restart)
      ok(dispatcher, "start_harness_session",
         {{"conversationId", id}, {"workspace", folder.string()}, {"model", "m1"}, {"runtime", "native"}});
    ok(dispatcher, "stop_harness_session", {{"conversationId", id}});
    state->harness.session_tasks->wait_idle();

    std::vector<std::string> labels;
    for (const auto& row : rows())
      if (!row["undone"].get<bool>()) labels.push_back(row["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"a.txt", agent_file}));
    for (const auto& label : labels) undo(label);
    EXPECT_EQ(test::read_file(folder / notes), "mine\n");
    EXPECT_EQ(test::read_file(folder / "README.md"), readme);
    EXPECT_EQ(test::read_file(folder / "a.txt"), a);
    EXPECT_FALSE(std::filesystem::exists(folder / agent_file));
  }
}

// Undo goes back to the content just before the agent's last run of changes, which holds the
// person's paragraph written after the first turn.
TEST_F(PersonBesideTheAgentTest, AHandEditBetweenTwoAgentTurnsSurvivesUndo) {
  struct Case {
    const char* file;
    bool undo_first_turn;   // the person undoes turn 1, then edits
    bool new_conversation;  // turn 2 runs in another conversation on the folder
    const char* left;
    bool stop_first = false;  // the first session ends before the person's edit
  } cases[] = {
      {"p.txt", false, false, "B agent\npara\n"},
      {"q.txt", true, false, "A original\npara\n"},
      {"r.txt", false, true, "B agent\npara\n"},
      {"s.txt", false, true, "B agent\npara\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::write_file(folder / c.file, "A original\n");
    const auto first = open_conversation();
    turn(first, {edit(c.file, "A original", "B agent")});
    if (c.undo_first_turn) {
      EXPECT_EQ(undo(c.file), fmt::format("Restored {} to how it was.", c.file));
    }
    if (c.stop_first) ok(dispatcher, "stop_harness_session", {{"conversationId", first}});
    append(c.file, "para\n");
    const auto second = c.new_conversation ? open_conversation() : first;
    turn(second, {edit(c.file, c.undo_first_turn ? "A original" : "B agent", "C agent")});
    EXPECT_EQ(undo(c.file), fmt::format("Restored {} to how it was.", c.file));
    EXPECT_EQ(test::read_file(folder / c.file), c.left);
  }
}

// Undo of a change goes back to what the file held just before it, whichever session recorded the
// change before it: a change of another conversation, or of an earlier session of the same one, is
// not carried on by the next, whether an Edit or a command makes that.
TEST_F(PersonBesideTheAgentTest, UndoGoesBackNoFurtherThanTheChangeItUndoes) {
  enum class Second { OtherConversation, SameRestarted };
  struct Case {
    const char* file;
    Second second;
    bool by_command;
    const char* left;
    bool person_between = false;  // the first session ends, then the person adds a line
  } cases[] = {
      {"u.txt", Second::OtherConversation, false, "B agent\n"},
      {"v.txt", Second::OtherConversation, true, "B agent\n"},
      {"w.txt", Second::SameRestarted, false, "B agent\n"},
      {"y.txt", Second::SameRestarted, true, "B agent\n"},
      {"z.txt", Second::OtherConversation, true, "B agent\npara\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::write_file(folder / c.file, "A original\n");
    const auto first = open_conversation();
    turn(first, {edit(c.file, "A original", "B agent")});
    if (c.person_between) {
      ok(dispatcher, "stop_harness_session", {{"conversationId", first}});
      append(c.file, "para\n");
    }
    std::string second = first;
    if (c.second == Second::OtherConversation) {
      second = open_conversation();
    } else {
      ok(dispatcher, "start_harness_session",
         {{"conversationId", first}, {"workspace", folder.string()}, {"model", "m1"}, {"runtime", "native"}});
    }
    if (c.by_command)
      turn(second, {{"b", "Bash", {{"command", fmt::format("sed -i 's/B agent/C agent/' {}", c.file)}}}});
    else
      turn(second, {edit(c.file, "B agent", "C agent")});
    ASSERT_EQ(test::read_file(folder / c.file).substr(0, 8), "C agent\n");
    EXPECT_EQ(undo(c.file), fmt::format("Restored {} to how it was.", c.file));
    EXPECT_EQ(test::read_file(folder / c.file), c.left);
  }
}

// Conversation X is idle with its change to a file when a turn of conversation Y that runs commands
// is under way; meanwhile, while Y's second command is asked about, the person adds a line to X's
// file, or X's own next turn changes it. The person's line is theirs (X's change under it is then
// left alone), and Y's sweep never carries X's record on: a change X made during Y's turn stays X's.
TEST_F(PersonBesideTheAgentTest, AnotherConversationsCommandsNeverCarryOnAnIdleConversationsChange) {
  struct Case {
    const char* file;
    bool x_turn_meanwhile;  // else the person adds a line meanwhile
    const char* second_command;
    const char* after_turns;
    const char* left;
    bool undone = true;
  } cases[] = {
      {"x1.txt", false, "printf 'two\\n' > made2.txt", "B\nmine\n", "B\nmine\n", false},
      {"x2.txt", true, "sed -i 's/C/D/' x2.txt", "D\n", "C\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ok(dispatcher, "set_workspace_trust", {{"workspace", folder.string()}, {"trust", "trusted"}});
    test::write_file(folder / c.file, "A\n");
    const auto x = open_conversation();
    turn(x, {edit(c.file, "A", "B")});
    ok(dispatcher, "set_workspace_trust", {{"workspace", folder.string()}, {"trust", "guarded"}});
    const auto y = open_conversation();
    fake.push_reply(kChatPath, calls_reply({{"b1", "Bash", {{"command", "printf 'one\\n' > made1.txt"}}}}));
    fake.push_reply(kChatPath, calls_reply({{"b2", "Bash", {{"command", c.second_command}}}}));
    const std::size_t from = sink.size();
    ok(dispatcher, "send_harness_message", {{"conversationId", y}, {"text", "go"}});
    auto [after_first, first] = approval_after(from);
    ok(dispatcher, "answer_approval", {{"requestId", first["id"]}, {"answer", "allow"}});
    auto [after_second, second] = approval_after(after_first);
    std::size_t at = after_second;
    if (c.x_turn_meanwhile) {
      // X's session began in the trusted folder, so its Edit runs unasked.
      fake.push_reply(kChatPath, calls_reply({edit(c.file, "B", "C")}));
      fake.push_reply(kChatPath, text_reply("Done."));
      ok(dispatcher, "send_harness_message", {{"conversationId", x}, {"text", "go"}});
      const auto x_done = sink.wait_kind("done", at);
      ASSERT_TRUE(x_done);
      at = *x_done + 1;
    } else {
      append(c.file, "mine\n");
    }
    fake.push_reply(kChatPath, text_reply("Done."));
    ok(dispatcher, "answer_approval", {{"requestId", second["id"]}, {"answer", "allow"}});
    ASSERT_TRUE(sink.wait_kind("done", at));
    ASSERT_EQ(test::read_file(folder / c.file), c.after_turns);
    EXPECT_EQ(undo(c.file),
              c.undone ? fmt::format("Restored {} to how it was.", c.file)
                       : fmt::format("`{}` has changed since the agent wrote it, so undoing would throw away whatever "
                                     "happened after. Left alone.",
                                     c.file));
    EXPECT_EQ(test::read_file(folder / c.file), c.left);
  }
}

// The person adds a line while a turn runs, between two Edits of the same file: the second Edit found
// their line, so Undo goes back to it.
TEST_F(PersonBesideTheAgentTest, AHandEditBetweenTwoEditsOfOneTurnSurvivesUndo) {
  ok(dispatcher, "set_workspace_trust", {{"workspace", folder.string()}, {"trust", "guarded"}});
  test::write_file(folder / "t.txt", "A original\n");
  const auto id = open_conversation();
  fake.push_reply(kChatPath, calls_reply({edit("t.txt", "A original", "B agent")}));
  fake.push_reply(kChatPath, calls_reply({edit("t.txt", "B agent", "C agent")}));
  fake.push_reply(kChatPath, text_reply("Done."));
  ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "go"}});
  auto [after_first, first] = approval_after(0);
  ok(dispatcher, "answer_approval", {{"requestId", first["id"]}, {"answer", "allow"}});
  auto [after_second, second] = approval_after(after_first);
  append("t.txt", "mine\n");
  ok(dispatcher, "answer_approval", {{"requestId", second["id"]}, {"answer", "allow"}});
  ASSERT_TRUE(sink.wait_kind("done", after_second));
  ASSERT_EQ(test::read_file(folder / "t.txt"), "C agent\nmine\n");
  EXPECT_EQ(undo("t.txt"), "Restored t.txt to how it was.");
  EXPECT_EQ(test::read_file(folder / "t.txt"), "B agent\nmine\n");
}

// While a turn of quarro's own file tools runs in one conversation, the person saves a new file and
// adds a line to a file another, idle conversation's agent changed: neither is the agent's, and
// Undo of every row leaves both. A command in a later turn is the agent's as before.
TEST_F(PersonBesideTheAgentTest, WhatThePersonSavesDuringATurnOfTheFileToolsIsTheirs) {
  test::write_file(folder / "x.txt", "A\n");
  const auto idle = open_conversation();
  turn(idle, {edit("x.txt", "A", "B")});
  ok(dispatcher, "set_workspace_trust", {{"workspace", folder.string()}, {"trust", "guarded"}});
  const auto id = open_conversation();
  fake.push_reply(kChatPath, calls_reply({{"r", "Read", {{"file_path", "a.txt"}}}}));
  fake.push_reply(kChatPath, calls_reply({{"w", "Write", {{"file_path", "agent.txt"}, {"content", "agent\n"}}}}));
  fake.push_reply(kChatPath, calls_reply({edit("a.txt", "one", "uno")}));
  fake.push_reply(kChatPath, text_reply("Done."));
  const std::size_t from = sink.size();
  ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "go"}});
  auto [after_write, write] = approval_after(from);
  test::write_file(folder / "notes.md", "mine\n");
  append("x.txt", "mine\n");
  ok(dispatcher, "answer_approval", {{"requestId", write["id"]}, {"answer", "allow"}});
  auto [after_edit, edit_request] = approval_after(after_write);
  ok(dispatcher, "answer_approval", {{"requestId", edit_request["id"]}, {"answer", "allow"}});
  ASSERT_TRUE(sink.wait_kind("done", after_edit));

  std::vector<std::string> labels;
  for (const auto& row : rows()) labels.push_back(row["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"a.txt", "agent.txt", "x.txt"}));
  for (const auto& label : labels) undo(label);
  EXPECT_EQ(test::read_file(folder / "notes.md"), "mine\n");
  EXPECT_EQ(test::read_file(folder / "x.txt"), "B\nmine\n");
  EXPECT_EQ(test::read_file(folder / "a.txt"), "one\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "agent.txt"));

  // Kept as the person left it, the refused row of the idle conversation stays.
  fake.push_reply(kChatPath, calls_reply({{"w2", "Write", {{"file_path", "agent2.txt"}, {"content", "two\n"}}}}));
  fake.push_reply(kChatPath, calls_reply({{"b", "Bash", {{"command", "printf 'made\\n' > made.txt"}}}}));
  fake.push_reply(kChatPath, text_reply("Done."));
  const std::size_t later = sink.size();
  ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "again"}});
  std::size_t at = later;
  for (int asked = 0; asked < 2; ++asked) {
    auto [next, request] = approval_after(at);
    ok(dispatcher, "answer_approval", {{"requestId", request["id"]}, {"answer", "allow"}});
    at = next;
  }
  ASSERT_TRUE(sink.wait_kind("done", at));
  labels.clear();
  for (const auto& row : rows())
    if (!row["undone"].get<bool>()) labels.push_back(row["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"agent2.txt", "made.txt", "x.txt"}));
}

// Turns of quarro's own file tools and turns with no tool leave the folder unread: what the person
// changes across them is taken in before a command that could change files unrecorded runs, and
// that command's changes, anywhere in the folder, are listed alone.
TEST_F(PersonBesideTheAgentTest, WhatThePersonChangesAcrossTurnsWithoutCommandsIsTakenInBeforeACommand) {
  const auto id = open_conversation();
  turn(id, {{"w1", "Write", {{"file_path", "agent1.txt"}, {"content", "one\n"}}}});
  append("a.txt", "my line\n");
  test::write_file(folder / "notes.md", "mine\n");
  turn(id, {});
  std::filesystem::create_directories(folder / "deep" / "er");
  test::write_file(folder / "deep" / "er" / "mine.md", "mine too\n");
  const std::string persons_a = test::read_file(folder / "a.txt");
  command_turn(id, "printf 'made\\n' > deep/er/made.txt && printf 'agent line\\n' >> a.txt");
  ASSERT_EQ(test::read_file(folder / "a.txt"), persons_a + "agent line\n");

  std::vector<std::string> labels;
  for (const auto& row : rows()) labels.push_back(row["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"a.txt", "agent1.txt", "deep/er/made.txt"}));
  EXPECT_EQ(undo("a.txt"), "Restored a.txt to how it was.");
  EXPECT_EQ(test::read_file(folder / "a.txt"), persons_a);
  undo("deep/er/made.txt");
  EXPECT_FALSE(std::filesystem::exists(folder / "deep" / "er" / "made.txt"));
  EXPECT_EQ(test::read_file(folder / "deep" / "er" / "mine.md"), "mine too\n");
  EXPECT_EQ(test::read_file(folder / "notes.md"), "mine\n");
}

// A Write over a file that is not UTF-8, and over one larger than the tools' content cap (tracked,
// so the snapshot holds its blob): neither is listed as created, and Undo puts back every byte.
TEST_F(PersonBesideTheAgentTest, UndoPutsBackEarlierBytesOfAnyEncodingAndSize) {
  const std::string latin1 = "caf\xe9 cr\xe8me br\xfbl\xe9\x65\n";
  test::write_file(folder / "notes.txt", latin1);
  std::string big;
  big.reserve(tools::kMaxFileBytes + 4096);
  for (std::size_t line = 0; big.size() <= tools::kMaxFileBytes; ++line) big += fmt::format("log line {}\n", line);
  test::write_file(folder / "big.log", big);
  // Stored uncompressed: compressing 64 MiB would take most of the test's time.
  const std::string git = "git -C '" + folder.string() + "' -c user.name=t -c user.email=t@t -c core.looseCompression=0 ";
  ASSERT_EQ(std::system((git + "add big.log && " + git + "commit -qm big").c_str()), 0);

  const auto id = open_conversation();
  turn(id, {{"r1", "Read", {{"file_path", "notes.txt"}}},
            {"w1", "Write", {{"file_path", "notes.txt"}, {"content", "notes\n"}}},
            {"r2", "Read", {{"file_path", "big.log"}, {"limit", 1}}},
            {"w2", "Write", {{"file_path", "big.log"}, {"content", "short\n"}}}});
  ASSERT_EQ(test::read_file(folder / "big.log"), "short\n");
  std::map<std::string, bool> created;
  for (const auto& row : rows()) created[row["label"]] = row["created"];
  EXPECT_EQ(created, (std::map<std::string, bool>{{"big.log", false}, {"notes.txt", false}}));
  EXPECT_TRUE(answer(dispatcher, "change_diff", {{"path", (folder / "notes.txt").string()}}));

  for (const char* file : {"notes.txt", "big.log"}) EXPECT_EQ(undo(file), fmt::format("Restored {} to how it was.", file));
  EXPECT_TRUE(test::read_file(folder / "notes.txt") == latin1);
  EXPECT_TRUE(test::read_file(folder / "big.log") == big) << "big.log is not as it was";
}

// Files whose line endings git would convert (by core.autocrlf, or by attributes that name CRLF or
// leave text to git's judgement), committed so that the project's index holds git's converted
// blobs: a command edits two and deletes one, and Undo of each puts back every byte.
TEST_F(PersonBesideTheAgentTest, UndoPutsBackTheLineEndingsTheFilesHad) {
  struct Setting {
    const char* name;
    const char* autocrlf;    // core.autocrlf, or null
    const char* attributes;  // the committed .gitattributes, or null
  };
  const Setting settings[] = {
      {"autocrlf", "true", nullptr},
      {"eol", nullptr, "* eol=crlf\n"},
      {"auto", nullptr, "* text=auto\n"},
  };
  const std::string git = "git -C '" + folder.string() + "' -c user.name=t -c user.email=t@t ";
  const struct timespec past[2] = {{1600000000, 0}, {1600000000, 0}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    const std::string edited = fmt::format("{}-edited.txt", setting.name);
    const std::string mixed = fmt::format("{}-mixed.txt", setting.name);
    const std::string gone = fmt::format("{}-gone.txt", setting.name);
    const std::map<std::string, std::string> before = {
        {edited, "one\r\ntwo\r\n"}, {mixed, "one\r\ntwo\nthree\r\n"}, {gone, "gone\r\nfor good\r\n"}};
    if (setting.autocrlf) {
      ASSERT_EQ(std::system((git + "config core.autocrlf " + setting.autocrlf).c_str()), 0);
    }
    if (setting.attributes) test::write_file(folder / ".gitattributes", setting.attributes);
    // Written in the past, so that the index's stats are trusted rather than looked at again.
    for (const auto& [name, bytes] : before) {
      test::write_file(folder / name, bytes);
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), past, 0), 0);
    }
    ASSERT_EQ(std::system((git + "add -A && " + git + "commit -q --allow-empty -m files").c_str()), 0);

    const auto id = open_conversation();
    const std::string command =
        fmt::format("printf 'three\\r\\n' >> {} && printf 'four\\n' >> {} && rm {}", edited, mixed, gone);
    fake.push_reply(kChatPath, calls_reply({{"b", "Bash", {{"command", command}}}}));
    fake.push_reply(kChatPath, text_reply("Done."));
    const std::size_t from = sink.size();
    ok(dispatcher, "send_harness_message", {{"conversationId", id}, {"text", "go"}});
    auto [after, request] = approval_after(from);
    ok(dispatcher, "answer_approval", {{"requestId", request["id"]}, {"answer", "allow"}});
    ASSERT_TRUE(sink.wait_kind("done", after));
    ASSERT_FALSE(std::filesystem::exists(folder / gone));
    for (const auto& [name, bytes] : before) {
      SCOPED_TRACE(name);
      EXPECT_EQ(undo(name), name == gone ? fmt::format("Put {} back.", name) : fmt::format("Restored {} to how it was.", name));
      EXPECT_TRUE(test::read_file(folder / name) == bytes) << "not the bytes it had";
    }
    ok(dispatcher, "stop_harness_session", {{"conversationId", id}});
    state->harness.session_tasks->wait_idle();
    if (setting.autocrlf) {
      ASSERT_EQ(std::system((git + "config --unset core.autocrlf").c_str()), 0);
    }
    if (setting.attributes) {
      ASSERT_EQ(std::system((git + "rm -q .gitattributes && " + git + "commit -qm plain").c_str()), 0);
    }
  }
}

// A file the agent turned into a folder and, a turn later, back into a file: what it held before the
// session first changed it comes back, never taken for a file that did not exist. Replaced by a folder
// in one turn, it comes back once the folder's files are undone, which takes the folders they needed.
TEST_F(PersonBesideTheAgentTest, AFileTurnedIntoAFolderComesBack) {
  test::write_file(folder / "x", "mine, never committed\n");
  const auto id = open_conversation();
  command_turn(id, "rm x && mkdir x && printf 'in\\n' > x/y");
  command_turn(id, "rm -r x && printf 'new\\n' > x");
  EXPECT_EQ(undo("x"), "Restored x to how it was.");
  EXPECT_EQ(test::read_file(folder / "x"), "mine, never committed\n");

  test::write_file(folder / "z", "z as it was\n");
  command_turn(id, "rm z && mkdir -p z/deeper && printf 'in\\n' > z/deeper/y");
  EXPECT_EQ(undo("z"),
            "`z` is a folder now, with files in it. Undo the changes to the files inside it first, then this one. "
            "Left alone.");
  EXPECT_EQ(undo("z/deeper/y"), "Deleted z/deeper/y — it did not exist before.");
  EXPECT_FALSE(std::filesystem::exists(folder / "z" / "deeper"));
  EXPECT_EQ(undo("z"), "Put z back.");
  EXPECT_EQ(test::read_file(folder / "z"), "z as it was\n");
}

// Folders renamed by the agent (`git mv`, and a change of case): Undo of every row puts each file back
// with the mode git's checkout gives it, and leaves no emptied new folder behind.
TEST_F(PersonBesideTheAgentTest, UndoOfAFolderRenameLeavesNoEmptyFolderAndGitsModes) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  std::filesystem::create_directories(folder / "src");
  std::filesystem::create_directories(folder / "Docs");
  test::write_file(folder / "src/a.txt", "a\n");
  test::write_file(folder / "src/run.sh", "echo run\n");
  std::filesystem::permissions(folder / "src/run.sh", std::filesystem::perms(0755));
  test::write_file(folder / "Docs/guide.md", "guide\n");
  const std::string git = "git -C '" + folder.string() + "' -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((git + "add -A && " + git + "commit -q --allow-empty -m files").c_str()), 0);
  const auto id = open_conversation();
  command_turn(id, "git mv src lib && mv Docs docs");
  ASSERT_TRUE(std::filesystem::exists(folder / "lib/run.sh"));
  std::vector<std::string> labels;
  for (const auto& row : rows()) labels.push_back(row["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Docs/guide.md", "docs/guide.md", "lib/a.txt", "lib/run.sh", "src/a.txt",
                                              "src/run.sh"}));
  for (const auto& label : labels) {
    const bool put_back = label.starts_with("src") || label.starts_with("Docs");
    EXPECT_EQ(undo(label), put_back ? fmt::format("Put {} back.", label)
                                    : fmt::format("Deleted {} — it did not exist before.", label));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "lib"));
  EXPECT_FALSE(std::filesystem::exists(folder / "docs"));
  struct stat info {};
  ASSERT_EQ(::stat((folder / "src/a.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(::stat((folder / "src/run.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0777 & ~mask);
  ASSERT_EQ(::stat((folder / "Docs/guide.md").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(test::read_file(folder / "Docs/guide.md"), "guide\n");
}

// A file that is not text, changed in three turns, is one file the listing leaves out.
TEST_F(PersonBesideTheAgentTest, TheUnlistedNoteCountsFilesNotSweeps) {
  test::write_file(folder / "image.bin", "\xff\xfe\x01");
  const auto id = open_conversation();
  for (int i = 0; i < 3; ++i) command_turn(id, "printf '\\377\\001' >> image.bin");
  EXPECT_EQ(ok(dispatcher, "list_changes", {{"workspace", folder.string()}})["note"],
            "1 changed file is not listed here — quarro lists text files it can show you a before and after of.");
}

// Names that are not UTF-8: a deleted, an edited and a created file are listed, and Undo puts each
// back under its own name, saying that the name is shown with stand-ins.
TEST_F(PersonBesideTheAgentTest, NamesThatAreNotTextArePutBackUnderTheirOwnNames) {
  const std::string gone = "del\xff.txt", edited = "edit\xfe.txt", made = "made\xfd.txt";
  test::write_file(folder / gone, "gone\n");
  test::write_file(folder / edited, "one\n");
  const auto id = open_conversation();
  command_turn(id,
               "rm del*.txt && for f in edit*.txt; do printf 'two\\n' >> \"$f\"; done && "
               "printf 'new\\n' > \"$(printf 'made\\375.txt')\"");
  ASSERT_TRUE(std::filesystem::exists(folder / made));
  const auto listed = rows();
  std::map<std::string, std::string> said;
  for (const auto& row : listed) {
    const auto answered = answer(dispatcher, "undo_change", {{"path", row["path"]}});
    said[row["label"]] = answered ? answered->get<std::string>() : answered.error();
  }
  const std::string note = " (Its name holds bytes that are not text, shown as \uFFFD.)";
  EXPECT_EQ(said, (std::map<std::string, std::string>{
                      {"del\uFFFD.txt", "Put del\uFFFD.txt back." + note},
                      {"edit\uFFFD.txt", "Restored edit\uFFFD.txt to how it was." + note},
                      {"made\uFFFD.txt", "Deleted made\uFFFD.txt — it did not exist before." + note},
                  }));
  EXPECT_EQ(test::read_file(folder / gone), "gone\n");
  EXPECT_EQ(test::read_file(folder / edited), "one\n");
  EXPECT_FALSE(std::filesystem::exists(folder / made));
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find("\uFFFD"), std::string::npos) << "written under another name";
}


// While the person is asked about a command, they edit one file, make another, delete a third and add
// a line to the very file the command appends to: all of it is theirs, since the command is judged
// against the folder as it stands when it starts. Only the command's line is listed, and Undo takes
// out that line alone, whether the command is the turn's own or a sub-agent's.
TEST_F(PersonBesideTheAgentTest, WhatThePersonChangesWhileACommandIsAskedAboutIsTheirs) {
  ok(dispatcher, "set_workspace_trust", {{"workspace", folder.string()}, {"trust", "guarded"}});
  register_agent_tool();
  for (const bool seat : {false, true}) {
    SCOPED_TRACE(seat ? "a sub-agent's command" : "the turn's own command");
    test::write_file(folder / "b.txt", "b\n");
    test::write_file(folder / "c.txt", "c\n");
    test::write_file(folder / "f.txt", "f\n");
    std::filesystem::remove(folder / "p.txt");
    commit_all();
    const auto id = open_conversation();
    const test::openai::Call command{"b", "Bash", {{"command", "printf 'agent\\n' >> f.txt"}}};
    if (seat) {
      fake.push_reply(kChatPath,
                      calls_reply({{"g", "Agent", {{"description", "append"}, {"model", "m1"}, {"task", "append"}}}}));
      fake.push_reply(kChatPath, calls_reply({command}));
      fake.push_reply(kChatPath, text_reply("Appended."));
    } else {
      fake.push_reply(kChatPath, calls_reply({command}));
    }
    fake.push_reply(kChatPath, text_reply("Done."));
    bool asked = false;
    follow_turn(id, [&] {
      asked = true;
      append("b.txt", "mine\n");
      test::write_file(folder / "p.txt", "mine\n");
      std::filesystem::remove(folder / "c.txt");
      append("f.txt", "my line\n");
    });
    ASSERT_TRUE(asked) << "the command ran unasked";
    ASSERT_EQ(test::read_file(folder / "f.txt"), "f\nmy line\nagent\n");

    std::vector<std::string> labels;
    for (const auto& row : rows())
      if (!row["undone"].get<bool>()) labels.push_back(row["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"f.txt"}));
    EXPECT_EQ(undo("f.txt"), "Restored f.txt to how it was.");
    EXPECT_EQ(test::read_file(folder / "f.txt"), "f\nmy line\n");
    EXPECT_EQ(test::read_file(folder / "b.txt"), "b\nmine\n");
    EXPECT_EQ(test::read_file(folder / "p.txt"), "mine\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "c.txt"));
    ok(dispatcher, "stop_harness_session", {{"conversationId", id}});
    state->harness.session_tasks->wait_idle();
  }
}

// The person undoes the agent's earlier changes in quarro while a later command runs: the files as
// Undo left them are not listed again as the agent's; the command's own change is.
TEST_F(PersonBesideTheAgentTest, AnUndoMadeWhileACommandRunsIsNotTheAgents) {
  test::write_file(folder / ".gitignore", "sig/\n");
  test::write_file(folder / "x.txt", "A\n");
  commit_all();
  const auto id = open_conversation();
  turn(id, {edit("x.txt", "A", "B"), {"w", "Write", {{"file_path", "new.txt"}, {"content", "new\n"}}}});
  fake.push_reply(kChatPath,
                  calls_reply({{"b", "Bash",
                                {{"command", "mkdir -p sig && touch sig/started && while [ ! -e sig/go ]; do sleep 0.05; "
                                             "done; printf 'made\\n' > made.txt"}}}}));
  fake.push_reply(kChatPath, text_reply("Done."));
  follow_turn(
      id, {}, [&] { return std::filesystem::exists(folder / "sig" / "started"); },
      [&] {
        EXPECT_EQ(undo("x.txt"), "Restored x.txt to how it was.");
        EXPECT_EQ(undo("new.txt"), "Deleted new.txt — it did not exist before.");
        test::write_file(folder / "sig" / "go", "");
      });

  std::vector<std::string> labels;
  for (const auto& row : rows())
    if (!row["undone"].get<bool>()) labels.push_back(row["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"made.txt"}));
  EXPECT_EQ(test::read_file(folder / "x.txt"), "A\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "new.txt"));
}

}  // namespace
}  // namespace quarro::app
