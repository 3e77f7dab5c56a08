/*
 * Covers what a person sees and does with recorded changes: listing a folder's rows, undoing them,
 * and viewing a line diff. The fixture fills a ledger and a real folder side by side, because
 * listing and undo compare the record with what is on disk now. Tests then alter the disk or the
 * ledger and check the flags, the exact messages and the files left behind. The diff and path key
 * tests at the end need no folder; they work on plain strings and an in-memory ledger.
 */
#include "changes/change_list.h"

#include "changes/change_diff.h"
#include "changes/undo_change.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "changes_fixture.h"

namespace quarro::changes {
namespace {

using test::ChangesFixture;

// A ledger seeded as an agent would leave it: one created, one modified, one deleted file.
struct ChangeList : ChangesFixture, ::testing::Test {
  ChangeLedger ledger;
  fs::path root;
  ChangeList() {
    // Records are keyed by full path, so the root is resolved first; a symlink in the temporary
    // path could otherwise make the same file appear under two names.
    root = fs::canonical(work());
    // The bytes on disk match the new text recorded below. Were they different, the rows would
    // start out stale and undo would refuse them.
    write(root / "created.txt", "new\n");
    write(root / "src" / "edited.txt", "one\nTWO\n");
    const RecordContext context{root, ""};
    record_file_change(ledger, context, root / "created.txt", std::nullopt, "new\n");
    record_file_change(ledger, context, root / "src" / "edited.txt", "one\ntwo\n", "one\nTWO\n");
    // This file is never written to disk, which is just the state a recorded deletion expects.
    sweep_change_record(ledger, context, root / "src" / "old" / "gone.txt", "bye\n", "", true);
    // The sibling's path begins with the same characters as the root but lies outside it. A
    // listing that compared plain string prefixes would show a fourth row.
    record_file_change(ledger, {root.parent_path(), ""}, fs::path(root.string() + "-sibling") / "x.txt",
                       std::nullopt, "x");
  }
  std::string path(const std::string& relative) const { return (root / relative).string(); }
};

TEST_F(ChangeList, ListsTheFolderRowsInPathOrderWithTheirFlags) {
  // HOME points at the root's parent so that the "~/" spelling below leads to the same folder as
  // the absolute ones.
  quarro::test::ScopedEnv home("HOME", root.parent_path().string());
  for (const std::string& asked : {root.string(), root.string() + "/", "~/" + root.filename().string()}) {
    auto answer = list_changes(ledger, asked, data());
    // Fatal on purpose: the lines below index three rows.
    ASSERT_EQ(answer["rows"].size(), 3u) << asked;
    EXPECT_EQ(answer["rows"][0]["label"], "created.txt");
    EXPECT_EQ(answer["rows"][1]["label"], "src/edited.txt");
    EXPECT_EQ(answer["rows"][2]["label"], "src/old/gone.txt");
    EXPECT_EQ(answer["source"], "quarro");  // folder history is on: a shadow repository
    EXPECT_EQ(answer["projects"], 1);
    EXPECT_TRUE(answer["note"].is_null());
  }
  const auto rows = list_changes(ledger, root.string(), data())["rows"];
  // The whole serialized row is compared, so key order counts as well as values. The time cannot
  // be known beforehand and is copied from the row itself.
  EXPECT_EQ(rows[0].dump(),
            fmt::format(R"({{"path":"{}","label":"created.txt","project":"","added":1,"removed":0,"undone":false,)"
                        R"("created":true,"deleted":false,"at":{},"stale":false}})",
                        path("created.txt"), rows[0]["at"].get<std::uint64_t>()));
  // Only "two" became "TWO", which counts as one line added and one removed.
  EXPECT_EQ(rows[1]["added"], 1);
  EXPECT_EQ(rows[1]["removed"], 1);
  EXPECT_TRUE(rows[2]["deleted"]);
  EXPECT_FALSE(rows[2]["stale"]);
}

TEST_F(ChangeList, TheSourceSaysWhichRepositoryTracksTheFolder) {
  // Without this repository the same folder reports "quarro", as the listing test above shows.
  init_repo(root, {});
  auto answer = list_changes(ledger, root.string(), data());
  EXPECT_EQ(answer["source"], "git");
  EXPECT_EQ(answer["projects"], 1);
}

TEST_F(ChangeList, UndoPutsEachKindBackOnceAndOnlyOnce) {
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"created.txt", "Deleted created.txt — it did not exist before."},
      {"src/edited.txt", "Restored src/edited.txt to how it was."},
      {"src/old/gone.txt", "Put src/old/gone.txt back."},
  };
  for (const auto& c : cases) {
    // The first undo needs the disk to be as the agent left it; the second must be refused for
    // being already undone, not for the file having changed.
    auto done = undo_change(ledger, path(c.file));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, c.message);
    auto again = undo_change(ledger, path(c.file));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "That change has already been undone.");
  }
  EXPECT_FALSE(fs::exists(root / "created.txt"));
  EXPECT_EQ(quarro::test::read_file(root / "src" / "edited.txt"), "one\ntwo\n");
  EXPECT_EQ(quarro::test::read_file(root / "src" / "old" / "gone.txt"), "bye\n");
  // Undone changes stay in the ledger and are still listed, and the restored files do not make
  // them stale.
  const auto rows = list_changes(ledger, root.string(), data())["rows"];
  for (const auto& row : rows) {
    EXPECT_TRUE(row["undone"]);
    EXPECT_FALSE(row["stale"]);
  }
}

TEST_F(ChangeList, UndoLeavesAFileThatMovedOnAlone) {
  struct Case {
    std::string file;
    std::function<void()> later;
    std::string error;
  } cases[] = {
      {"src/edited.txt", [&] { write(root / "src" / "edited.txt", "someone else\n"); },
       "`src/edited.txt` has changed since the agent wrote it, so undoing would throw away whatever happened "
       "after. Left alone."},
      {"created.txt", [&] { fs::remove(root / "created.txt"); },
       "`created.txt` has changed since the agent wrote it, so undoing would throw away whatever happened after. "
       "Left alone."},
      {"src/old/gone.txt", [&] { write(root / "src" / "old" / "gone.txt", "again\n"); },
       "`src/old/gone.txt` exists again, so it is no longer the deletion quarro recorded. Left alone."},
  };
  // Each case touches its file after the record was made: rewritten, removed, or created again
  // where a deletion was recorded. The row must stay listed while undo refuses it.
  for (const auto& c : cases) {
    c.later();
    EXPECT_TRUE(list_changes(ledger, root.string(), data())["rows"].size() == 3u);
    auto refused = undo_change(ledger, path(c.file));
    ASSERT_FALSE(refused) << c.file;
    EXPECT_EQ(refused.error(), c.error);
  }
  const auto listed = list_changes(ledger, root.string(), data());
  for (const auto& row : listed["rows"]) EXPECT_TRUE(row["stale"]) << row.dump();
  EXPECT_EQ(undo_change(ledger, path("nothing.txt")).error(), "no recorded change for that file");
}

// Same-sized files the agent did not leave: text that is not UTF-8, and a FIFO in place of an emptied
// file (its size reads 0 too), which is judged without waiting for a writer.
TEST_F(ChangeList, ASameSizedFileTheAgentDidNotLeaveIsStale) {
  // An extra record whose new text is empty, so its expected size is 0, the size a FIFO also
  // reports.
  record_file_change(ledger, {root, ""}, root / "emptied.txt", "was here\n", "");
  const struct {
    const char* file;
    std::function<void()> replace;
  } cases[] = {
      {"src/edited.txt", [&] { write(root / "src" / "edited.txt", std::string("one\nTW\xff\n")); }},
      {"emptied.txt", [&] { ASSERT_EQ(::mkfifo((root / "emptied.txt").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    c.replace();
    EXPECT_TRUE(is_change_stale(path(c.file), (*ledger.changes.read())->at(root / c.file))) << c.file;
  }
}

TEST_F(ChangeList, ADeletionWithoutKeptTextCannotBePutBack) {
  // No writer leaves such a record; the ledger takes it as it finds it.
  FileChange lost;
  // Only the path, label and deleted flag are set, leaving the record with no earlier text for
  // undo to write.
  lost.path = path("lost.bin");
  lost.label = "lost.bin";
  lost.deleted = true;
  (*ledger.changes.write())->insert_or_assign(root / "lost.bin", lost);
  EXPECT_EQ(undo_change(ledger, path("lost.bin")).error(),
            "quarro did not keep what was in `lost.bin` before it went, so there is nothing to put back.");
}

// A Write over a file too large to hold whose bytes no snapshot kept: not a creation, and an undo
// that cannot put those bytes back leaves the file.
TEST_F(ChangeList, AWriteOverBytesNoSnapshotKeptIsNotACreationAndIsLeftAlone) {
  write(root / "huge.log", "short\n");
  record_write_over_unheld(ledger, {root, ""}, root / "huge.log", {}, "short\n");
  const auto listed = list_changes(ledger, root.string(), data());
  for (const auto& row : listed["rows"])
    EXPECT_TRUE(row["label"] != "huge.log" || !row["created"]) << row.dump();
  // The undo must fail without touching the disk, which the read below confirms; deleting the file
  // would treat the write as a creation.
  EXPECT_EQ(undo_change(ledger, path("huge.log")).error(),
            "quarro did not keep what was in `huge.log` before the agent wrote it, so there is nothing to put back. "
            "Left alone.");
  EXPECT_EQ(quarro::test::read_file(root / "huge.log"), "short\n");
}

std::string render(const std::vector<DiffRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    static const char* kinds[] = {"+", "-", " ", "~"};
    out += fmt::format("{}{}:{}|", kinds[static_cast<int>(row.kind)], row.n, row.text);
  }
  return out;
}

TEST(DiffRows, ShowsChangesWithThreeLinesOfContextAndGapsForTheRest) {
  std::string old_text, new_text;
  for (int i = 1; i <= 20; ++i) {
    old_text += fmt::format("l{}\n", i);
    new_text += i == 10 ? "changed\n" : fmt::format("l{}\n", i);
  }
  struct Case {
    std::string old_text, new_text, rows;
  } cases[] = {
      {old_text, new_text, "~6:|" " 7:l7| 8:l8| 9:l9|-10:l10|+10:changed| 11:l11| 12:l12| 13:l13|~7:|"},
      {"", "a\nb\n", "+1:a|+2:b|"},
      {"a\r\nb\n", "a\nb", "~2:|"},
      {"", "", ""},
      {"x\ny\n", "", "-1:x|-2:y|"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(diff_rows(c.old_text, c.new_text)), c.rows) << c.rows;
}

TEST(DiffRows, TooManyCellsGiveOneGapRow) {
  std::string old_text, new_text;
  // 2001 by 2000 lines make 4,002,000 cells, which is over the limit.
  for (int i = 0; i < 2001; ++i) old_text += fmt::format("o{}\n", i);
  for (int i = 0; i < 2000; ++i) new_text += fmt::format("n{}\n", i);
  EXPECT_EQ(render(diff_rows(old_text, new_text)), "~2001:This file is too large to diff line by line.|");
  // Cutting the last line, "o2000", leaves 2000 by 2000, or 4,000,000 cells, which is still
  // diffed. No line is shared, so every old and new line gets its own row: 4000.
  old_text.resize(old_text.rfind("o2000"));
  EXPECT_EQ(diff_rows(old_text, new_text).size(), 4000u);
}

TEST(ChangeDiff, AnswersTheRecordsRowsOrRefusesAnUnknownPath) {
  ChangeLedger ledger;
  record_file_change(ledger, {"/ws", ""}, "/ws/a.txt", "a\n", "b\n");
  // The doubled slash must still find the record made for "/ws/a.txt". Neither path has to exist,
  // since the rows come from the recorded texts.
  auto rows = change_diff(ledger, "/ws//a.txt");
  ASSERT_TRUE(rows);
  EXPECT_EQ(diff_rows_json(*rows).dump(), R"([{"n":1,"kind":"del","text":"a"},{"n":1,"kind":"add","text":"b"}])");
  EXPECT_EQ(change_diff(ledger, "/ws/b.txt").error(), "no recorded change for that file");
}

// A path the page hands back names the file's own bytes, whatever they are.
TEST(PathKey, NamesEveryPathsOwnBytes) {
  // Valid UTF-8 is its own key, percent signs included. Otherwise the key gets the "bytes:"
  // prefix, each invalid byte becomes %XX, and a literal % becomes %25 so that decoding stays
  // unambiguous. The last path ends in a lone \xc3, which is escaped while the complete \xc3\xa9
  // before it is kept.
  const struct {
    std::string path, key;
  } cases[] = {
      {"/ws/plain 100%.txt", "/ws/plain 100%.txt"},
      {"/ws/caf\xc3\xa9.txt", "/ws/caf\xc3\xa9.txt"},
      {"/ws/del\xff.txt", "bytes:/ws/del%FF.txt"},
      {"/ws/100%\xfe/caf\xc3\xa9\xc3", "bytes:/ws/100%25%FE/caf\xc3\xa9%C3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_key(c.path), c.key);
    EXPECT_EQ(path_of_key(c.key), c.path);
  }
  // An escape that is cut short or not hexadecimal gives no path at all, rather than a guess at
  // one.
  for (const char* broken : {"bytes:/ws/%F", "bytes:/ws/%GG", "bytes:%"}) EXPECT_FALSE(path_of_key(broken)) << broken;
}

}  // namespace
}  // namespace quarro::changes
