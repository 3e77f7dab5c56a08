#include "engine/session.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tools/tool.h"

namespace quarro::engine {
namespace {

TEST(RunnerKind, WireTexts) {
  for (auto [text, kind] : {std::pair{"native", RunnerKind::Native}, {"claude-code", RunnerKind::ClaudeCode},
                            {"open-code", RunnerKind::OpenCode}, {"codex", RunnerKind::Codex}}) {
    EXPECT_EQ(parse_runner_kind(text).value(), kind);
    EXPECT_EQ(runner_kind_text(kind), text);
  }
  EXPECT_EQ(parse_runner_kind("opencode").error(),
            "unknown variant `opencode`, expected one of `native`, `claude-code`, `open-code`, `codex`");
}

TEST(SessionSend, SeventeenthMessageWaitsForRoom) {
  auto ends = make_runner_ends();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(session_send(ends.session.input, {std::to_string(i), {}}));
  auto seventeenth = std::async(std::launch::async, [&] { return session_send(ends.session.input, {"16", {}}); });
  EXPECT_EQ(seventeenth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(ends.inputs->recv()->text, "0");
  EXPECT_TRUE(seventeenth.get());
}

TEST(SessionSend, AfterTheRunnerHasGoneTheSendFails) {
  auto ends = make_runner_ends();
  auto input = ends.session.input;
  ends.inputs->close();  // the runner drops its receiving end
  EXPECT_EQ(session_send(input, {"hi", {}}).error(), "agent session closed: channel closed");
}

TEST(SessionHandles, DroppingEveryInputSenderEndsTheRunnersInput) {
  auto ends = make_runner_ends();
  auto inputs = ends.inputs;
  {
    SessionHandle handle{ends.session.input, ends.session.stop};
    ends.session = AgentSession{InputSender(std::make_shared<InputChannel>(1)), nullptr, nullptr};
    ASSERT_TRUE(session_send(handle.input, {"last", {}}));
  }
  EXPECT_EQ(inputs->recv()->text, "last");
  EXPECT_FALSE(inputs->recv());  // closed once drained
}

TEST(SessionHandles, ADroppedStopSignalAsksNothing) {
  auto ends = make_runner_ends();
  std::stop_token token = ends.session.stop->get_token();
  ends.session.stop.reset();
  EXPECT_FALSE(tools::cancelled(token));
}

}  // namespace
}  // namespace quarro::engine
