#include "app/session_commands.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/close_guard.h"
#include "app/command_table.h"
#include "app_fixture.h"
#include "base/uuid.h"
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
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, 20s, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i]["event"]["kind"] == kind) return (found = i).has_value();
      return false;
    });
    return found;
  }
  ojson at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return events_.at(i);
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

TEST_F(SessionCommandsTest, RunnersNotInThisBuildAndUnknownRuntimes) {
  const auto id = new_conversation();
  EXPECT_EQ(answer(dispatcher, "start_harness_session",
                   {{"conversationId", id}, {"workspace", "/tmp"}, {"model", "m"}, {"runtime", "codex"}})
                .error(),
            "the codex runner is not in this build");
  auto unknown = answer(dispatcher, "start_harness_session",
                        {{"conversationId", id}, {"workspace", "/tmp"}, {"model", "m"}, {"runtime", "other"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown variant `other`"), std::string::npos) << unknown.error();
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

}  // namespace
}  // namespace quarro::app
