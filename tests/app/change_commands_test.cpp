/*
 * Sends the folder history, change list, diff, undo and peek commands through the dispatcher and
 * compares the JSON or error text that comes back. Each test gets its own temporary folder, state
 * and dispatcher, and sets up what the commands read by writing straight to the ledger, the
 * database or the disk. Error texts are compared too, so rewording a message means changing it
 * here.
 */
#include "app/change_commands.h"

#include <chrono>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/command_table.h"
#include "app_fixture.h"
#include "base/task_runner.h"
#include "changes/ledger.h"
#include "store/migrations.h"

namespace quarro::app {
namespace {

using nlohmann::json;

// The change commands as the front end reaches them, through the main command table.
class ChangeCommands : public ::testing::Test {
 protected:
  // The order of the members matters: the data folder and state are built from `temp`, and the
  // dispatcher takes the state and runner, so it is made last and destroyed first.
  test::TempDir temp;
  test::ScopedEnv data{"QUARRO_DATA_DIR", (temp / "data").string()};
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner runner;
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        runner};
};

TEST_F(ChangeCommands, FolderHistoryRoundTrips) {
  EXPECT_EQ(answer(dispatcher, "get_folder_history"), json(true));
  EXPECT_EQ(answer(dispatcher, "set_folder_history", {{"enabled", false}}), json(nullptr));
  EXPECT_EQ(answer(dispatcher, "get_folder_history"), json(false));
  // A string is refused rather than read as a boolean, and the error names both the argument and
  // the command.
  EXPECT_EQ(answer(dispatcher, "set_folder_history", {{"enabled", "no"}}).error(),
            "invalid args `enabled` for command `set_folder_history`: invalid type: string \"no\", expected a boolean");
}

TEST_F(ChangeCommands, ListDiffAndUndoReadTheSharedLedger) {
  const auto folder = std::filesystem::canonical(temp.path());
  test::write_file(folder / "a.txt", "new\n");
  // Recorded in the ledger held by the state, with the text before and after, so the commands
  // below have one change to find.
  changes::record_file_change(*state->harness.ledger, {folder, ""}, folder / "a.txt", "old\n", "new\n");
  ASSERT_TRUE(answer(dispatcher, "set_folder_history", {{"enabled", false}}));

  auto listed = answer(dispatcher, "list_changes", {{"workspace", folder.string()}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["rows"].size(), 1u);
  // Turning folder history off shows in `source`, yet the change already recorded is still listed.
  EXPECT_EQ((*listed)["source"], "none");

  auto diff = answer(dispatcher, "change_diff", {{"path", (folder / "a.txt").string()}});
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(diff->dump(), R"([{"n":1,"kind":"del","text":"old"},{"n":1,"kind":"add","text":"new"}])");

  EXPECT_EQ(answer(dispatcher, "undo_change", {{"path", (folder / "a.txt").string()}}), json("Restored a.txt to how it was."));
  EXPECT_EQ(test::read_file(folder / "a.txt"), "old\n");
  EXPECT_EQ(answer(dispatcher, "undo_change", {{"path", "/nowhere"}}).error(), "no recorded change for that file");
}

TEST_F(ChangeCommands, PeekFileShowsFilesOfTheFolderUnderTheGuardsChecks) {
  {
    // The block ends the hold on the database before any command is sent, so that the commands can
    // lock it themselves.
    auto db = state->db.lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::run_migrations(**db));
    // peek_file is given only a conversation id and a path; the folder it works in comes from this
    // row.
    ASSERT_TRUE((*db)->exec("INSERT INTO conversations (id, title, model, created_at, updated_at, workspace) VALUES "
                            "('c', 't', 'm', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '" +
                            temp.path().string() + "')"));
  }
  test::write_file(temp / "a.txt", "a");
  test::write_file(temp / ".env", "SECRET=1");
  auto shown = answer(dispatcher, "peek_file", {{"conversationId", "c"}, {"path", "a.txt"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["text"], "a");

  // This file lies inside the workspace, so its place cannot be the reason for the refusal.
  auto credentials = answer(dispatcher, "peek_file", {{"conversationId", "c"}, {"path", ".env"}});
  ASSERT_FALSE(credentials);
  EXPECT_NE(credentials.error().find("so quarro will not display it"), std::string::npos) << credentials.error();

  auto outside = answer(dispatcher, "peek_file", {{"conversationId", "c"}, {"path", "../../etc/hostname"}});
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("which is outside the workspace"), std::string::npos) << outside.error();

  // An unknown conversation gets the same answer as a chat with no folder.
  auto refused = answer(dispatcher, "peek_file", {{"conversationId", "none"}, {"path", "a.txt"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This chat has no folder set, so quarro has nothing to open the file inside of. Pick a folder on the "
            "composer row.");
  EXPECT_EQ(answer(dispatcher, "peek_file", {{"path", "a.txt"}}).error(), "command peek_file missing required key conversationId");
}

TEST_F(ChangeCommands, PeekFileNeverShowsAProcesssFiles) {
  {
    auto db = state->db.lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::run_migrations(**db));
    // With "/" as the workspace every absolute path is inside it, so the outside-the-workspace
    // check cannot be what refuses these files.
    ASSERT_TRUE((*db)->exec("INSERT INTO conversations (id, title, model, created_at, updated_at, workspace) VALUES "
                            "('root', 't', 'm', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '/')"));
  }
  // The last path is relative and reaches /proc only when joined to the "/" workspace, so both
  // ways of writing a path are covered.
  for (const std::string path : {"/proc/self/environ", "/proc/self/cmdline", "/proc/1/environ", "proc/self/maps"}) {
    auto refused = answer(dispatcher, "peek_file", {{"conversationId", "root"}, {"path", path}});
    ASSERT_FALSE(refused) << path;
    // Matching the reason makes the test fail if a file is refused on other grounds, such as being
    // unreadable.
    EXPECT_NE(refused.error().find("looks like a process's environment and memory"), std::string::npos)
        << path << ": " << refused.error();
  }
}

}  // namespace
}  // namespace quarro::app
