/*
 * Drives the start-up sweeps, the hold on closing the window, the stopping of running chats and
 * the closing of the history around a restart, all on an application state built in a temporary
 * folder. Running turns are written directly to the store, so a chat counts as working with no
 * session behind it. The tests then compare what the calls return with the files left in the
 * folder and the rows left in the database. Two of them swap in a state built on a
 * default-constructed connection, to see what a failing query does to the sweep and to the close
 * check.
 */
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/close_guard.h"
#include "app/setup_hook.h"
#include "app_fixture.h"
#include "store/conversations.h"
#include "store/turns.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;

class SetupAndCloseTest : public ::testing::Test {
 protected:
  // Each call makes a conversation of its own, so two calls give two running chats. Nothing but
  // the store knows of the turn: no session is started, which is why stopping these chats later
  // counts 0 sessions.
  std::string begin_running_turn() {
    auto created = store::create_conversation(state->db, {"m", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(created);
    auto begun = store::begin_turn(state->db, state->staged_attachments, {created->id, "hi", "m", std::nullopt, {}});
    EXPECT_TRUE(begun) << begun.error();
    return created->id;
  }
  // The callback is handed a view, so each line is copied into a string before it is kept.
  std::vector<std::string> run_setup() {
    std::vector<std::string> lines;
    setup_app(*state, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  }

  // The order of these members matters: the folder must exist before its path goes into the
  // environment and the state is made. Destruction runs the other way, so the folder goes last.
  test::TempDir temp;
  test::ScopedEnv data_dir{"QUARRO_DATA_DIR", temp.path().string()};
  std::unique_ptr<AppState> state = make_test_state(temp);
};

TEST_F(SetupAndCloseTest, SweepsLeftoversAndReportsEachOnce) {
  fs::create_directories(temp / "policies" / "nested");
  test::write_file(temp / "policies" / "nested" / "rule.json", "{}");
  // Three of these six names go for their prefix, the bare `quarro.db.superseded-` included, and
  // `quarro.db.converting` goes as an exact name. With the link made below, that gives the 5 files
  // of the report. The `old-` name fails the prefix and `converting-x` is not the exact name, so
  // both stay.
  for (const char* name : {"quarro.db.superseded-2024-01-01T00:00:00Z", "quarro.db.superseded-a", "quarro.db.superseded-",
                           "old-quarro.db.superseded-x", "quarro.db.converting", "quarro.db.converting-x"})
    test::write_file(temp / name, "x");
  fs::create_directories(temp / "quarro.db.superseded-folder");
  // A link is a file of its own: it goes, and the folder it points at stays.
  fs::create_directories(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", temp / "quarro.db.superseded-link");
  // A save of the folder-history setting stopped midway.
  test::write_file(temp / ".folder-history.json.quarro-00000000beef", R"({"enabled":fa)");
  begin_running_turn();
  begin_running_turn();

  EXPECT_EQ(run_setup(), (std::vector<std::string>{
                             "removed 5 file(s) left over from converting the database",
                             "removed 1 unfinished save(s) of the folder-history setting",
                             "marked 2 chat turn(s) interrupted that the last session left running",
                         }));
  // The whole folder goes, nested file included, though no line of the report speaks of it.
  EXPECT_FALSE(fs::exists(temp / "policies"));
  EXPECT_TRUE(fs::exists(temp / "old-quarro.db.superseded-x"));
  EXPECT_FALSE(fs::exists(temp / "quarro.db.converting"));
  EXPECT_TRUE(fs::exists(temp / "quarro.db.converting-x"));
  EXPECT_TRUE(fs::is_directory(temp / "quarro.db.superseded-folder"));
  EXPECT_FALSE(fs::is_symlink(temp / "quarro.db.superseded-link"));
  EXPECT_TRUE(fs::is_directory(temp / "elsewhere"));
  EXPECT_FALSE(fs::exists(temp / ".folder-history.json.quarro-00000000beef"));
  EXPECT_EQ(store::running_conversation_ids(state->db)->size(), 0u);

  EXPECT_TRUE(state->harness.tools->lookup_tool("Agent"));

  // Run again right after, the sweeps have nothing to say; the Agent tool is already there.
  EXPECT_EQ(run_setup(), (std::vector<std::string>{
                             "Agent tool unavailable: a tool named `Agent` is already registered",
                         }));
}

TEST_F(SetupAndCloseTest, ASweepThatCannotRunIsReported) {
  // The sweep's query fails on this connection. The folder holds no leftovers either, so the
  // failure is the only line to expect.
  state = std::make_unique<AppState>(temp.path(), store::ConnectionFactory(), store::SharedDb(store::Connection()));
  auto lines = run_setup();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("could not sweep interrupted turns: sweep interrupted turns: ")) << lines[0];
}

TEST_F(SetupAndCloseTest, CloseIsHeldOnlyWhileTurnsRun) {
  EXPECT_FALSE(check_close_request(*state));
  const std::string first = begin_running_turn();
  auto held = check_close_request(*state);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->dialog.title, "Still working");
  EXPECT_EQ(held->dialog.message,
            "A chat is still working.\n\nQuitting stops it. What has been written so far is already saved, and so is "
            "your prompt.");
  EXPECT_EQ(held->dialog.quit_label, "Quit anyway");
  EXPECT_EQ(held->dialog.keep_label, "Keep working");
  // Only the opening sentence depends on the count; the rest of the text is the same for one chat
  // and for three.
  EXPECT_EQ(still_working_message(3),
            "3 chats are still working.\n\nQuitting stops it. What has been written so far is already saved, and so "
            "is your prompt.");

  const std::string second = begin_running_turn();
  held = check_close_request(*state);
  ASSERT_EQ(held->running.size(), 2u);
  // What the first turn's pump has seen: a piece of text, then more streamed, and a sub-agent's own.
  auto& replies = *state->harness.replies;
  replies.follow(first, guard::TextEvent{"Looked at the files. ", std::nullopt});
  replies.follow(first, guard::DeltaEvent{"Now the tests", std::nullopt});
  // The second field names a sub-agent. Text that carries one stays out of the reply, so what is
  // kept is the first two pieces joined.
  replies.follow(first, guard::DeltaEvent{"not the reply", "agent-1"});

  bool destroyed = false;
  bool paused = false;
  // The turns are closed in the store even though there is no session to stop, and the window is
  // still destroyed. That is why the close check afterwards finds nothing to wait for.
  auto stopped = stop_all_sessions(*state, held->running,
                                   {[&](std::chrono::milliseconds) { paused = true; }, [&] { destroyed = true; }});
  EXPECT_EQ(stopped, 0u);
  EXPECT_FALSE(paused);  // no session was stopped, so no pause
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(check_close_request(*state));
  // Each open turn is kept as the person saw it, interrupted, its cost unrecorded.
  const auto reply_of = [&](const std::string& id) { return (*store::load_conversation(state->db, id))->messages[1]; };
  // Index 1 is the reply, because the prompt `hi` comes before it.
  const auto kept = reply_of(first);
  EXPECT_EQ(kept.content, "Looked at the files. Now the tests");
  EXPECT_EQ(kept.status, "interrupted");
  EXPECT_EQ(kept.cost_basis, "unrecorded");
  // No event was ever followed for the second chat, so its turn is closed with an empty reply.
  EXPECT_EQ(reply_of(second).content, "");
  EXPECT_EQ(reply_of(second).status, "interrupted");
  // The stopped turn's own way out changes nothing after that.
  replies.follow(first, guard::DoneEvent{});
  EXPECT_EQ(replies.text_of(first), "Looked at the files. Now the tests");
}

TEST_F(SetupAndCloseTest, ARestartRunsWithTheHistoryClosedAndAFailedOneOpensItAgain) {
  begin_running_turn();
  const fs::path log = temp / "quarro.db-wal";
  // Without bytes in the log beforehand, finding it empty later would prove nothing. `file_size`
  // throws for a missing file, so existence is asked first.
  ASSERT_GT(fs::exists(log) ? fs::file_size(log) : 0, 0u) << "the write is still in the log";
  std::optional<std::int64_t> in_file;
  const std::string error = with_history_closed(*state, [&] {
    EXPECT_FALSE(fs::exists(log) && fs::file_size(log) > 0) << "the log was written into the file";
    // What another program would find in the file.
    auto reader = state->connections.open();
    EXPECT_TRUE(reader) << reader.error();
    // The ASSERT macros return without a value, so they cannot be used in a callback that returns
    // a string; an early return takes their place.
    if (!reader) return std::string("no reader");
    auto rows = reader->prepare("SELECT COUNT(*) FROM conversations");
    // `in_file` stays empty when the query or its step fails, and the comparison with 1 below then
    // fails too.
    if (rows && rows->step().value_or(false)) in_file = rows->column_int64(0);
    return std::string("restart: No such file or directory");
  });
  EXPECT_EQ(error, "restart: No such file or directory");
  EXPECT_EQ(in_file, 1);
  // The restart failed, so the process goes on with its history open again.
  begin_running_turn();
  auto running = check_close_request(*state);
  ASSERT_TRUE(running);
  // One turn from before the attempt and one begun after it: the reopened history holds the old
  // rows and takes new ones.
  EXPECT_EQ(running->running.size(), 2u);
}

TEST_F(SetupAndCloseTest, AFailedQueryLetsTheWindowClose) {
  // A check that cannot ask the store answers as if nothing were running, so a broken history does
  // not keep the window open.
  state = std::make_unique<AppState>(temp.path(), store::ConnectionFactory(), store::SharedDb(store::Connection()));
  EXPECT_FALSE(check_close_request(*state));
}

}  // namespace
}  // namespace quarro::app
