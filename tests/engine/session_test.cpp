/*
 * Checks what passes between a session and its runner, and the settings a run starts from. The
 * session side pushes messages into a bounded channel and holds a stop source, while the runner
 * side drains the same channel, so the tests fill, close or abandon one end and watch the other.
 * The later tests build a run configuration from nothing and load watcher settings from a
 * temporary database.
 */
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
  // The hyphen matters: "open-code" parses, "opencode" does not, and the error lists the accepted
  // spellings in a fixed order.
  EXPECT_EQ(parse_runner_kind("opencode").error(),
            "unknown variant `opencode`, expected one of `native`, `claude-code`, `open-code`, `codex`");
}

TEST(SessionSend, SeventeenthMessageWaitsForRoom) {
  auto ends = make_runner_ends();
  // Nobody is reading yet, so messages "0" to "15" take up all the room there is.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(session_send(ends.session.input, {std::to_string(i), {}}));
  auto seventeenth = std::async(std::launch::async, [&] { return session_send(ends.session.input, {"16", {}}); });
  // A non-fatal check on purpose of order: the receive below must still run, because the future's
  // destructor waits for the blocked send.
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
    // Swaps the session's sender for one on an unrelated channel, leaving the handle with the last
    // sender, which goes at the end of the block.
    ends.session = AgentSession{InputSender(std::make_shared<InputChannel>(1)), nullptr, nullptr};
    ASSERT_TRUE(session_send(handle.input, {"last", {}}));
  }
  EXPECT_EQ(inputs->recv()->text, "last");
  EXPECT_FALSE(inputs->recv());  // closed once drained
}

TEST(SessionHandles, ADroppedStopSignalAsksNothing) {
  auto ends = make_runner_ends();
  // The token is taken first and outlives its source; losing the source without a request must not
  // read as a cancellation.
  std::stop_token token = ends.session.stop->get_token();
  ends.session.stop.reset();
  EXPECT_FALSE(tools::cancelled(token));
}

}  // namespace
}  // namespace quarro::engine

#include "engine/native_config.h"
#include "store/conversations.h"
#include "temp_dir.h"

namespace quarro::engine {
namespace {

TEST(NativeRunConfig, Defaults) {
  auto config = native_run_config(nullptr, nullptr, gateway::RateTable{gateway::RateMap{}});
  EXPECT_EQ(config.spending_cap, std::nullopt);
  EXPECT_EQ(config.stall_limit, 8192u);
  EXPECT_EQ(config.time_limit, std::chrono::seconds(1800));
  EXPECT_EQ(config.max_steps, 50u);
  EXPECT_EQ(config.max_tool_calls, 200u);
  EXPECT_EQ(config.max_unreadable_calls, 3u);
  EXPECT_EQ(config.watcher, (guard::WatcherSettings{false, "", guard::Risk::Write}));
  ASSERT_TRUE(config.approvals);
  EXPECT_EQ(config.approvals->size(), 0u);
  ASSERT_TRUE(config.ledger);
}

TEST(WatcherSettings, StoredRowOrDefaults) {
  test::TempDir temp;
  // A factory with no database behind it gives the defaults, as does a fresh database without a
  // stored row.
  EXPECT_EQ(guard::load_watcher_settings(store::ConnectionFactory{}), guard::WatcherSettings{});
  auto factory = store::ConnectionFactory::for_file(temp.path() / "quarro.db");
  ASSERT_TRUE(factory) << factory.error();
  auto connection = store::open_current_history(*factory);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(guard::load_watcher_settings(*factory), guard::WatcherSettings{});
  struct Case {
    const char* row;
    guard::WatcherSettings settings;
  };
  // The second row's risk, 'sometimes', matches no known level and loads as Write. Both rows use
  // id 1, so the second replaces the first.
  const Case cases[] = {
      {"(1, 1, 'local-m', 'Execute')", {true, "local-m", guard::Risk::Execute}},
      {"(1, 0, '', 'sometimes')", {false, "", guard::Risk::Write}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(connection->exec(std::string("INSERT OR REPLACE INTO watcher_settings (id, enabled, model, min_risk) VALUES ") + c.row));
    EXPECT_EQ(guard::load_watcher_settings(*factory), c.settings) << c.row;
  }
}

}  // namespace
}  // namespace quarro::engine
