#include "changes/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "changes/change_set.h"
#include "changes/change_sweeper.h"
#include "changes/undo_change.h"
#include "changes_fixture.h"

namespace quarro::changes {
namespace {

using test::ChangesFixture;
using test::git;
using test::snapshot_tree;
using test::stand_in_checks;

std::string lines(std::size_t count, const std::string& stem) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += stem + std::to_string(i) + "\n";
  return text;
}

TEST(SplitLines, CutsAtLineFeedsAndDropsOneCarriageReturnBeforeThem) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r", {"a\r"}},
      {"a\r\r\n", {"a\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(InsertChangeRecord, CountsLinesAndKeepsTheFirstBefore) {
  ChangeLedger ledger;
  const RecordContext context{"/ws", ""};
  const auto record = [&](const char* path) { return (*ledger.changes.read())->at(path); };

  record_file_change(ledger, context, "/ws/new.txt", std::nullopt, "a\nb\nc");
  EXPECT_FALSE(record("/ws/new.txt").before);
  EXPECT_EQ(record("/ws/new.txt").added, 3u);
  EXPECT_EQ(record("/ws/new.txt").removed, 0u);
  EXPECT_EQ(record("/ws/new.txt").label, "new.txt");

  record_file_change(ledger, context, "/ws/src/edit.txt", "one\ntwo\nthree\n", "one\n2\nthree\n");
  record_file_change(ledger, context, "/ws/src/edit.txt", "one\n2\nthree\n", "one\n2\nthree\nfour\r\n");
  const auto edited = record("/ws/src/edit.txt");
  EXPECT_EQ(edited.before, "one\ntwo\nthree\n");
  EXPECT_EQ(edited.after, "one\n2\nthree\nfour\r\n");
  EXPECT_EQ(edited.added, 2u);
  EXPECT_EQ(edited.removed, 1u);
  EXPECT_EQ(edited.label, "src/edit.txt");

  sweep_change_record(ledger, context, "/elsewhere/gone.txt", "x\ny\n", "", true);
  EXPECT_TRUE(record("/elsewhere/gone.txt").deleted);
  EXPECT_EQ(record("/elsewhere/gone.txt").removed, 2u);
  EXPECT_EQ(record("/elsewhere/gone.txt").label, "/elsewhere/gone.txt");
}

// A later change builds on the agent's record only while the file is as the agent left it: after an
// undo, once someone else changed it, or when the tool read something else there than the agent
// left, the content just before the new change is its `before`.
TEST(InsertChangeRecord, AnUndoneOrSupersededRecordIsNotBuiltOn) {
  const struct {
    const char* name;
    void (*mark)(FileChange&);
    const char* read;  // what the tool found before its change
    const char* before;
  } cases[] = {
      {"the agent's own", [](FileChange&) {}, "B\n", "A\n"},
      {"the agent's own, with another's line since", [](FileChange&) {}, "B\npara\n", "B\npara\n"},
      {"undone", [](FileChange& c) { c.undone = true; }, "B\npara\n", "B\npara\n"},
      {"undone, read as the agent left it", [](FileChange& c) { c.undone = true; }, "B\n", "B\n"},
      {"superseded", [](FileChange& c) { c.superseded = true; }, "B\npara\n", "B\npara\n"},
  };
  for (const auto& c : cases) {
    ChangeLedger ledger;
    record_file_change(ledger, {"/ws", ""}, "/ws/f.txt", "A\n", "B\n");
    c.mark((**ledger.changes.write()).at("/ws/f.txt"));
    record_file_change(ledger, {"/ws", ""}, "/ws/f.txt", c.read, "C\n");
    const auto record = (*ledger.changes.read())->at("/ws/f.txt");
    EXPECT_EQ(record.before, c.before) << c.name;
    EXPECT_FALSE(record.undone || record.superseded) << c.name;
  }
  // A write over bytes too many to hold found something other than the agent's text there.
  ChangeLedger ledger;
  record_file_change(ledger, {"/ws", ""}, "/ws/f.txt", "A\n", "B\n");
  record_write_over_unheld(ledger, {"/ws", ""}, "/ws/f.txt", {"1234"}, "C\n");
  const auto record = (*ledger.changes.read())->at("/ws/f.txt");
  EXPECT_TRUE(record.before_unheld);
  EXPECT_EQ(record.before_ids, std::vector<std::string>{"1234"});
}

// A sweep that finds the file back where the agent's run found it drops the record.
TEST(SweepChangeRecord, AFileBackToWhereTheAgentFoundItHasNoRecord) {
  const struct {
    std::optional<std::string> first_before;
    std::string now;
    bool gone;
    bool kept;
  } cases[] = {
      {"A\n", "A\n", false, false},
      {"A\n", "C\n", false, true},
      {std::nullopt, "", true, false},
      {"A\n", "", true, true},
  };
  for (const auto& c : cases) {
    ChangeLedger ledger;
    record_file_change(ledger, {"/ws", ""}, "/ws/f.txt", c.first_before, "B\n");
    sweep_change_record(ledger, {"/ws", ""}, "/ws/f.txt", "B\n", c.now, c.gone);
    const auto records = ledger.changes.copy();
    ASSERT_EQ(records->contains("/ws/f.txt"), c.kept) << c.now << c.gone;
    if (c.kept) {
      EXPECT_EQ(records->at("/ws/f.txt").before, c.first_before);
    }
  }
}

// Session 1 changed the file from A to B; session 2's change to it never carries that record on: a
// tool's starts from what it read, a sweep's from what session 1 left, and a file a sweep finds still
// as session 1 left it stays session 1's change.
TEST(SweepChangeRecord, AnotherSessionsRecordIsNeverCarriedOn) {
  const struct {
    const char* name;
    bool by_tool;
    std::string now;
    bool gone;
    std::optional<std::string> before;
    SessionMark session;
  } cases[] = {
      {"a tool's write over what session 1 left", true, "C\n", false, "B\n", 2},
      {"a sweep's finding of a change since", false, "C\n", false, "B\n", 2},
      {"a sweep's finding of a deletion since", false, "", true, "B\n", 2},
      {"a sweep's finding of the file as session 1 left it", false, "B\n", false, "A\n", 1},
  };
  for (const auto& c : cases) {
    ChangeLedger ledger;
    record_file_change(ledger, {"/ws", "", 1}, "/ws/f.txt", "A\n", "B\n");
    if (c.by_tool)
      record_file_change(ledger, {"/ws", "", 2}, "/ws/f.txt", "B\n", c.now);
    else
      sweep_change_record(ledger, {"/ws", "", 2}, "/ws/f.txt", "A\n", c.now, c.gone);
    const auto record = (*ledger.changes.read())->at("/ws/f.txt");
    EXPECT_EQ(record.before, c.before) << c.name;
    EXPECT_EQ(record.session, c.session) << c.name;
  }
}

TEST(InsertChangeRecord, PastFourMillionCellsTheCountsAreLineCountDifferences) {
  struct Case {
    std::size_t before, after;
    std::uint64_t added, removed;
  } cases[] = {
      {2000, 2000, 2000, 2000},  // exactly 4,000,000 cells: every line differs
      {2001, 2000, 0, 1},        // refused: only the difference
  };
  for (const auto& c : cases) {
    ChangeLedger ledger;
    record_file_change(ledger, {"/ws", ""}, "/ws/big", lines(c.before, "old"), lines(c.after, "new"));
    const auto record = (*ledger.changes.read())->at("/ws/big");
    EXPECT_EQ(record.added, c.added) << c.before;
    EXPECT_EQ(record.removed, c.removed) << c.before;
  }
}

TEST(InsertChangeRecord, APoisonedLedgerRecordsNothing) {
  ChangeLedger ledger;
  ledger.changes.poison();
  record_file_change(ledger, {"/ws", ""}, "/ws/a", std::nullopt, "a");
  EXPECT_FALSE(ledger.changes.read());
}

struct ChangeSet : ChangesFixture, ::testing::Test {
  ChangeLedger ledger;
  std::optional<VersionedFolder> folder;
  std::string base;

  void start(const std::vector<std::pair<std::string, std::string>>& files) {
    init_repo(work(), files);
    folder = open_own_repo(work(), data());
    ASSERT_TRUE(folder);
    base = *snapshot_tree(*folder, stand_in_checks());
  }
  ChangeSetOutcome pass(const std::string& previous, SessionIndexes* kept = nullptr) {
    return compute_change_set(*folder, base, previous, ledger, work(), stand_in_checks(), kept);
  }
  bool has(const std::string& name) { return (*ledger.changes.read())->contains(fs::canonical(work()) / name); }

  // From now on the folder's settings name an ignore file that ignores x.tmp; y.txt and x.tmp are new.
  void ignore_tmp_files_from_now() {
    const fs::path rules = temp().path() / "rules";
    write(rules, "*.tmp\n");
    git(work(), {"config", "core.excludesFile", rules.string()});
    write(work() / "x.tmp", "ignored now\n");
    write(work() / "y.txt", "kept\n");
  }
  // The sweep went by the settings as they are now: y.txt recorded, x.tmp not, and git's tree.
  void expect_swept_by_the_settings_now(const std::optional<SweepOutcome>& swept) {
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->recorded, 1u);
    EXPECT_TRUE(has("y.txt"));
    EXPECT_FALSE(has("x.tmp"));
    auto now = open_own_repo(work(), data());
    ASSERT_TRUE(now);
    ASSERT_EQ(swept->baselines.size(), 1u);
    EXPECT_EQ(swept->baselines.front().tree, snapshot_tree(*now, stand_in_checks()));
  }
};

TEST_F(ChangeSet, RecordsCreatedEditedAndDeletedTextFilesAndCountsTheRest) {
  start({{"edit.txt", "a\nb\n"}, {"gone.txt", "x\ny\n"}, {"binary.dat", std::string("\xff\xfe", 2)}});
  write(work() / "edit.txt", "a\nB\n");
  fs::remove(work() / "gone.txt");
  write(work() / "new.txt", "n\n");
  write(work() / "binary.dat", std::string("\xff\x00", 2));
  write(work() / "exact.txt", std::string(kMaxTextBytes, 'e'));
  write(work() / "over.txt", std::string(kMaxTextBytes + 1, 'o'));
  auto outcome = pass(base);
  ASSERT_TRUE(outcome.tree);
  EXPECT_EQ(outcome.recorded, 4u);
  // binary.dat; over.txt, untracked and above the text limit, is judged by its stat and never read.
  EXPECT_EQ(outcome.not_text, 1u);
  EXPECT_EQ(outcome.over_cap, 0u);
  const auto records = **ledger.changes.read();
  const fs::path root = fs::canonical(work());
  EXPECT_EQ(records.at(root / "edit.txt").before, "a\nb\n");
  EXPECT_TRUE(records.at(root / "gone.txt").deleted);
  EXPECT_EQ(records.at(root / "gone.txt").removed, 2u);
  EXPECT_FALSE(records.at(root / "new.txt").before);
  EXPECT_TRUE(records.contains(root / "exact.txt"));

  // Nothing changed since: the pass is only a snapshot.
  auto again = pass(*outcome.tree);
  EXPECT_EQ(again.tree, outcome.tree);
  EXPECT_EQ(again.recorded, 0u);
}

TEST_F(ChangeSet, AFileBackAtItsBaselineLosesItsRecordUnlessUndone) {
  start({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  write(work() / "a.txt", "A\n");
  write(work() / "b.txt", "B\n");
  auto first = pass(base);
  ASSERT_TRUE(has("a.txt") && has("b.txt"));
  (*ledger.changes.write())->at(fs::canonical(work()) / "b.txt").undone = true;
  write(work() / "a.txt", "a\n");
  write(work() / "b.txt", "b\n");
  pass(*first.tree);
  EXPECT_FALSE(has("a.txt"));
  EXPECT_TRUE(has("b.txt"));
}

TEST_F(ChangeSet, ASessionKeepsOnePrivateIndexPerFolderAndEachSweepSeesWhatChangedSinceTheLast) {
  // Where git keeps modes lstat does not read (file modes ignored), git stores the changed files,
  // through the kept index file.
  start({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}, {"sub/d.txt", "d\n"}});
  git(work(), {"config", "core.fileMode", "false"});
  folder = open_own_repo(work(), data());
  ASSERT_TRUE(folder);
  const auto kept_files = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data() / "change-index"))
      if (entry.path().filename().string().starts_with("idx-")) found.push_back(entry.path());
    return found;
  };
  {
    SessionIndexes kept;
    const auto sweep = [&](const std::string& previous) {
      return compute_change_set(*folder, base, previous, ledger, work(), stand_in_checks(), &kept);
    };
    write(work() / "a.txt", "A\n");
    auto first = sweep(base);
    ASSERT_TRUE(first.tree);
    EXPECT_EQ(first.recorded, 1u);
    ASSERT_EQ(kept_files().size(), 1u);

    write(work() / "a.txt", "a\n");
    write(work() / "b.txt", "B\n");
    fs::remove(work() / "c.txt");
    write(work() / "sub/e.txt", "e\n");
    auto second = sweep(*first.tree);
    ASSERT_TRUE(second.tree);
    EXPECT_EQ(second.recorded, 3u);
    EXPECT_FALSE(has("a.txt"));
    EXPECT_TRUE(has("b.txt") && has("c.txt") && has("sub/e.txt"));
    EXPECT_EQ(second.tree, snapshot_tree(*folder, stand_in_checks()));  // what a fresh copy gives
    EXPECT_EQ(kept_files().size(), 1u);

    auto third = sweep(*second.tree);
    EXPECT_EQ(third.tree, second.tree);
    EXPECT_EQ(third.recorded, 0u);

    // A kept index that went bad fails one sweep; the next starts again from the project's.
    quarro::test::write_file(kept_files().front(), "not an index");
    EXPECT_FALSE(sweep(*second.tree).tree);
    EXPECT_TRUE(kept_files().empty());
    write(work() / "b.txt", "b2\n");
    auto fourth = sweep(*second.tree);
    EXPECT_EQ(fourth.recorded, 1u);
    EXPECT_EQ(kept_files().size(), 1u);
  }
  EXPECT_TRUE(kept_files().empty());
}

// The git subcommands a sweep runs, logged by a stand-in git found first on PATH.
class GitLog {
 public:
  explicit GitLog(const fs::path& folder) : log_(folder / "calls.log") {
    const char* path = std::getenv("PATH");
    const std::string inherited = path ? path : "/usr/bin:/bin";
    quarro::test::write_file(folder / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_.string() +
                                                 "'\nPATH='" + inherited + "' exec git \"$@\"\n");
    fs::permissions(folder / "git", fs::perms::owner_all);
    path_ = std::make_unique<quarro::test::ScopedEnv>("PATH", folder.string() + ":" + inherited);
  }
  // The logged calls, a line each; the log starts again.
  std::string take_all() {
    std::string calls = quarro::test::read_file(log_);
    quarro::test::write_file(log_, "");
    return calls;
  }
  // How many logged calls end with the subcommand's words, e.g. "write-tree"; the log starts again.
  std::size_t take(const std::string& ending) {
    std::size_t count = 0;
    const std::string calls = quarro::test::read_file(log_);  // the lines below point into it
    for (const auto line : split_lines(calls))
      if (line.ends_with(ending)) ++count;
    quarro::test::write_file(log_, "");
    return count;
  }

 private:
  fs::path log_;
  std::unique_ptr<quarro::test::ScopedEnv> path_;
};

TEST_F(ChangeSet, ASessionStoresChangedFilesAndTreesItselfWhereNothingConvertsContent) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i) files.emplace_back(fmt::format("d{}/f{}.txt", i % 7, i), fmt::format("{}\n", i));
  start(files);
  fs::create_directories(temp().path() / "shim");
  GitLog calls(temp().path() / "shim");
  SessionIndexes kept;
  const auto sweep = [&](const std::string& previous) { return pass(previous, &kept); };
  // Git stores nothing: no add, no update of the index, no write-tree.
  const auto only_blob_reads = [&] {
    const std::string all = calls.take_all();
    return all.find(" add ") == std::string::npos && all.find("update-index") == std::string::npos &&
           all.find("write-tree") == std::string::npos;
  };

  // One changed file among many.
  write(work() / "d3/f10.txt", "ten\n");
  auto first = sweep(base);
  ASSERT_TRUE(first.tree);
  EXPECT_EQ(first.recorded, 1u);
  EXPECT_TRUE(has("d3/f10.txt"));
  EXPECT_TRUE(only_blob_reads());

  // Nothing changed, or a file's stat alone: the tree is the last one, and git is not asked.
  auto same = sweep(*first.tree);
  EXPECT_EQ(same.tree, first.tree);
  EXPECT_EQ(same.recorded, 0u);
  EXPECT_EQ(calls.take(""), 0u);
  write(work() / "d1/f1.txt", "1\n");
  same = sweep(*first.tree);
  EXPECT_EQ(same.tree, first.tree);
  EXPECT_EQ(calls.take(""), 0u);

  // Content, mode and presence each give a new tree, the one git writes from a fresh copy.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"content", [&] { write(work() / "d2/f2.txt", "two\n"); }},
      {"mode", [&] { fs::permissions(work() / "d4/f4.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"removed", [&] { fs::remove(work() / "d5/f5.txt"); }},
      {"added", [&] { write(work() / "d6/new.txt", "new\n"); }},
      {"link", [&] { fs::create_symlink("d6/new.txt", work() / "link"); }},
      // Merged into the index at its start, between and at its end, with removals between them.
      {"several at once", [&] {
         write(work() / "a/first.txt", "first\n");
         fs::remove(work() / "d0/f0.txt");
         write(work() / "d0/f0a.txt", "beside a removed one\n");
         write(work() / "d3/f3.txt", "three\n");
         fs::remove(work() / "d3/f290.txt");
         fs::remove(work() / "d4/f298.txt");
         write(work() / "zz/last.txt", "last\n");
       }},
  };
  std::string previous = *first.tree;
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    auto next = sweep(previous);
    ASSERT_TRUE(next.tree);
    EXPECT_NE(next.tree, previous);
    EXPECT_TRUE(only_blob_reads());
    EXPECT_EQ(next.tree, snapshot_tree(*folder, stand_in_checks()));
    EXPECT_EQ(git(work(), {"cat-file", "-t", *next.tree}), "tree");
    calls.take("");
    previous = *next.tree;
  }
  EXPECT_TRUE(has("d2/f2.txt") && has("d5/f5.txt") && has("d6/new.txt"));
  EXPECT_EQ(git(work(), {"fsck", "--no-dangling"}), "");
}

// Ignore rules and attributes in the folders above a tracked folder inside a repository apply to it.
TEST_F(ChangeSet, RulesInTheFoldersAboveAFolderInsideARepositoryCount) {
  init_repo(work() / "outer", {{"inner/a.txt", "a\n"}, {"top.txt", "t\n"}});
  folder = open_own_repo(work() / "outer" / "inner", data());
  ASSERT_TRUE(folder);
  base = *snapshot_tree(*folder, stand_in_checks());
  fs::create_directories(temp().path() / "shim");
  GitLog calls(temp().path() / "shim");
  SessionIndexes kept;
  const fs::path inner = fs::canonical(work() / "outer" / "inner");
  const auto recorded = [&](const std::string& name) { return (*ledger.changes.read())->contains(inner / name); };

  write(work() / "outer" / ".gitignore", "*.log\n");
  write(work() / "outer" / "inner" / "x.log", "log\n");
  auto first = pass(base, &kept);
  ASSERT_TRUE(first.tree);
  EXPECT_FALSE(recorded("x.log"));

  write(work() / "outer" / ".gitignore", "*.tmp\n");
  auto second = pass(*first.tree, &kept);
  ASSERT_TRUE(second.tree);
  EXPECT_TRUE(recorded("x.log"));
  EXPECT_EQ(calls.take("update-index --add --remove --replace -z --stdin"), 0u);

  // Attributes above the folder would have git convert what it holds: it is stored as its bytes.
  write(work() / "outer" / ".gitattributes", "*.txt text\n");
  write(work() / "outer" / "inner" / "a.txt", "A\r\n");
  auto third = pass(*second.tree, &kept);
  ASSERT_TRUE(third.tree);
  EXPECT_TRUE(recorded("a.txt"));
  EXPECT_EQ(git(work() / "outer", {"cat-file", "-s", *third.tree + ":inner/a.txt"}), "3");
  EXPECT_EQ(calls.take("update-index --add --remove --replace -z --stdin"), 0u);
}

// A session's sweeps compare index entries instead of trees; step by step they must record what
// sweeps comparing trees record, and run no tree diff: in a repository (with and without
// attributes), in a folder inside one and in a shadow repository.
TEST_F(ChangeSet, ASessionsSweepsRecordWhatTreeDiffsRecord) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}, {"d.txt", "d\n"},
      {"e.txt", "e\n"}, {"f.txt", "f\n"}, {"g.txt", "g0\n"}, {"sub/h.txt", "h\n"}};
  const auto inside = [&](const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> moved = {{"outside.txt", "o\n"}};
    for (const auto& [name, bytes] : files) moved.emplace_back(folder + "/" + name, bytes);
    return moved;
  };
  struct Kind {
    std::string name;
    std::function<std::optional<VersionedFolder>()> open;
    fs::path root;
  };
  const std::vector<Kind> kinds = {
      {"repository", [&] {
         init_repo(work() / "repo", files);
         git(work() / "repo", {"config", "core.trustctime", "false"});
         return open_own_repo(work() / "repo", data());
       }, work() / "repo"},
      // Attributes that no changed file has: the files are stored here all the same.
      {"repository with attributes", [&] {
         auto with_attributes = files;
         with_attributes.emplace_back(".gitattributes", "*.bin binary\n");
         init_repo(work() / "attributed", with_attributes);
         git(work() / "attributed", {"config", "core.trustctime", "false"});
         return open_own_repo(work() / "attributed", data());
       }, work() / "attributed"},
      // Line endings converted and a filter named for the files: git stores them.
      {"repository with converting attributes", [&] {
         auto with_attributes = files;
         with_attributes.emplace_back(".gitattributes", "*.txt text eol=crlf\nsub/* filter=upper\n");
         init_repo(work() / "converting", with_attributes);
         git(work() / "converting", {"config", "core.trustctime", "false"});
         git(work() / "converting", {"config", "filter.upper.clean", "tr a-z A-Z"});
         return open_own_repo(work() / "converting", data());
       }, work() / "converting"},
      {"folder inside a repository", [&] {
         init_repo(work() / "outer", inside("inner"));
         git(work() / "outer", {"config", "core.trustctime", "false"});
         return open_own_repo(work() / "outer" / "inner", data());
       }, work() / "outer" / "inner"},
      {"shadow repository", [&]() -> std::optional<VersionedFolder> {
         for (const auto& [name, bytes] : files) write(work() / "plain" / name, bytes);
         auto shadow = open_shadow_repo(work() / "plain", data());
         if (shadow) git(work() / "plain", {"--git-dir", shadow->git_dir.string(), "config", "core.trustctime", "false"});
         return shadow;
       }, work() / "plain"},
  };
  fs::create_directories(temp().path() / "shim");
  GitLog calls(temp().path() / "shim");
  const struct timespec moment[2] = {{1600000000, 0}, {1600000000, 0}};
  const auto set_moment = [&](const fs::path& path) { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), moment, 0), 0); };
  const auto rows = [](ChangeLedger& ledger) {
    std::vector<std::string> found;
    for (const auto& [path, record] : **ledger.changes.read())
      found.push_back(fmt::format("{} {} {} {} +{} -{}", path.string(), record.before.value_or("(none)"), record.after,
                                  record.deleted, record.added, record.removed));
    return found;
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const fs::path& root = kind.root;
    auto opened = kind.open();
    ASSERT_TRUE(opened);
    const std::string base_tree = *snapshot_tree(*opened, stand_in_checks());
    SessionIndexes kept;
    ChangeLedger by_entries, by_trees;
    std::string kept_previous = base_tree, trees_previous = base_tree;
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"edit", [&] { write(root / "a.txt", "A\n"); }},
        {"one back to its baseline, one edited", [&] {
           write(root / "a.txt", "a\n");
           write(root / "b.txt", "B\n");
         }},
        {"edited again", [&] { write(root / "b.txt", "B2\n"); }},
        {"back to the last sweep's, not the baseline's", [&] { write(root / "b.txt", "B\n"); }},
        {"deleted, added, and a key that is never stored", [&] {
           fs::remove(root / "c.txt");
           write(root / "sub/new.txt", "new\n");
           write(root / ".env", "KEY=1\n");
         }},
        {"mode", [&] { fs::permissions(root / "d.txt", fs::perms::owner_exec, fs::perm_options::add); }},
        {"file to link", [&] {
           fs::remove(root / "e.txt");
           fs::create_symlink("a.txt", root / "e.txt");
         }},
        {"file to folder", [&] {
           fs::remove(root / "f.txt");
           write(root / "f.txt/inside.txt", "inside\n");
         }},
        {"an edit with the stat the index holds", [&] {
           write(root / "g.txt", "g1\n");
           set_moment(root / "g.txt");
         }},
        // Written in the second the last sweep wrote its index: only git's racy rule sees it.
        {"the same size and stat again", [&] {
           set_moment(kept.find(*opened)->index);
           write(root / "g.txt", "g2\n");
           set_moment(root / "g.txt");
         }},
        {"ignored names appear", [&] {
           write(root / ".gitignore", "*.log\nbuild/\n");
           write(root / "x.log", "log\n");
           write(root / "build/out.txt", "out\n");
           write(root / "n1/n2/deep.txt", "deep\n");
           write(root / "n1/n2/skip.log", "skip\n");
         }},
        {"a rule no longer ignores", [&] { write(root / ".gitignore", "build/\n"); }},
        {"a folder goes", [&] { fs::remove_all(root / "n1"); }},
        {"attributes appear", [&] { write(root / ".gitattributes", "*.txt text\n"); }},
        {"edited under attributes", [&] { write(root / "sub/h.txt", "h under attributes\n"); }},
        {"nothing", [] {}},
    };
    for (const auto& [what, change] : steps) {
      SCOPED_TRACE(what);
      change();
      calls.take("--raw -z");
      auto entries_pass = compute_change_set(*opened, base_tree, kept_previous, by_entries, work(), stand_in_checks(), &kept);
      EXPECT_EQ(calls.take("--raw -z"), 0u) << "a session's sweep ran a tree diff";
      auto trees_pass = compute_change_set(*opened, base_tree, trees_previous, by_trees, work(), stand_in_checks());
      ASSERT_TRUE(entries_pass.tree && trees_pass.tree);
      EXPECT_EQ(entries_pass.tree, trees_pass.tree);
      EXPECT_EQ(entries_pass.recorded, trees_pass.recorded);
      EXPECT_EQ(entries_pass.not_text, trees_pass.not_text);
      EXPECT_EQ(rows(by_entries), rows(by_trees));
      kept_previous = *entries_pass.tree;
      trees_previous = *trees_pass.tree;
    }
    const auto records = **by_entries.changes.read();
    const fs::path canonical = fs::canonical(root);
    EXPECT_EQ(records.at(canonical / "g.txt").after, "g2\n");
    EXPECT_FALSE(records.contains(canonical / "a.txt"));
    EXPECT_EQ(records.at(canonical / "b.txt").after, "B\n");
    EXPECT_EQ(records.contains(canonical / ".env"), !opened->shadow);
  }
}

// Under attributes that convert line endings or name a filter, a session's sweep stores each file
// itself, as its bytes: git is asked neither to store one nor about attributes, every tree holds the
// files' own bytes (also of a file whose converted blob the project's index holds under a stat it
// trusts), and a converted file records and undoes as its bytes.
TEST_F(ChangeSet, ASessionStoresFilesAsTheirBytesWhateverAttributesSay) {
  start({{"plain.txt", "p\n"},
         {"crlf.txt", "c\r\n"},
         {"up.dat", "u\n"},
         {"x.bin", "b"},
         {".gitattributes", "crlf.txt eol=crlf\n*.dat filter=upper\n*.bin binary\n"}});
  git(work(), {"config", "filter.upper.clean", "tr a-z A-Z"});
  // Each write of the converted file gets a second of its own in the past, so that a stat kept in
  // an index is trusted, never taken as racily clean.
  std::int64_t seconds = 1600000000;
  const auto write_converted = [&](const std::string& bytes) {
    write(work() / "crlf.txt", bytes);
    const struct timespec moment[2] = {{seconds, 0}, {seconds, 0}};
    ++seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, (work() / "crlf.txt").c_str(), moment, 0), 0);
  };
  write_converted("c\r\n");
  git(work(), {"add", "crlf.txt", "up.dat"});
  folder = open_own_repo(work(), data());
  ASSERT_TRUE(folder);
  base = snapshot_baseline(*folder, stand_in_checks())->tree;
  fs::create_directories(temp().path() / "shim");
  GitLog calls(temp().path() / "shim");
  SessionIndexes kept;
  std::string previous = base;
  const auto as_their_bytes = [&](const std::string& tree) {
    const auto entries = list_tree_entries(*folder, tree);
    ASSERT_TRUE(entries);
    for (const auto& entry : *entries) {
      if ((entry.mode & kTypeBits) != kRegularFile) continue;
      EXPECT_EQ(raw_blob_id((work() / entry.path).string(), entry.oid.size()), entry.oid) << entry.path;
    }
  };
  as_their_bytes(base);
  struct Step {
    std::string what;
    std::function<void()> change;
    std::uint64_t recorded;
  };
  const std::vector<Step> steps = {
      {"plain file", [&] { write(work() / "plain.txt", "P\n"); }, 1},
      {"binary file, text unset", [&] { write(work() / "x.bin", "B"); }, 1},
      {"new plain file", [&] { write(work() / "new.txt", "n\n"); }, 1},
      {"line endings converted", [&] { write_converted("c\r\nd\r\n"); }, 1},
      {"filter named", [&] { write(work() / "up.dat", "u2\n"); }, 1},
      {"plain and converted together", [&] {
         write(work() / "plain.txt", "P2\n");
         write_converted("e\r\nmixed\n");
       }, 2},
      {"attributes now convert the plain file", [&] {
         write(work() / ".gitattributes", "crlf.txt eol=crlf\n*.dat filter=upper\n*.bin binary\nplain.txt text\n");
         write(work() / "plain.txt", "P5\r\n");
       }, 2},
      {"attributes in a new folder", [&] {
         write(work() / "sub/.gitattributes", "*.txt text\n");
         write(work() / "sub/s.txt", "s\r\n");
       }, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    calls.take("");
    auto swept = pass(previous, &kept);
    const std::string all = calls.take_all();
    EXPECT_EQ(all.find("update-index"), std::string::npos) << all;
    EXPECT_EQ(all.find("check-attr"), std::string::npos) << all;
    ASSERT_TRUE(swept.tree);
    EXPECT_EQ(swept.recorded, step.recorded);
    as_their_bytes(*swept.tree);
    previous = *swept.tree;
  }
  const fs::path root = fs::canonical(work());
  const auto records = **ledger.changes.read();
  EXPECT_EQ(records.at(root / "crlf.txt").before, "c\r\n");
  EXPECT_EQ(records.at(root / "crlf.txt").after, "e\r\nmixed\n");
  EXPECT_EQ(records.at(root / "up.dat").before, "u\n");
  ASSERT_TRUE(undo_change(ledger, (root / "crlf.txt").string()));
  EXPECT_EQ(quarro::test::read_file(work() / "crlf.txt"), "c\r\n");
}

// Files git's stat data cannot vouch for are read once, at the start of the first session in their
// repository, and again only when their stat moves: where git could have stored them converted (core.autocrlf, a committed
// "* text=auto"), and where its index marks them racily clean (changed in the second the index was
// written). A later edit that keeps the size and the modification time is still found.
TEST_F(ChangeSet, ASessionReadsWhatGitsStatCannotVouchForOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before_commit, after_commit;
  } cases[] = {
      {"core.autocrlf=true", [](const fs::path& repo) { git(repo, {"config", "core.autocrlf", "true"}); }, {}},
      {"* text=auto", [&](const fs::path& repo) { write(repo / ".gitattributes", "* text=auto\n"); }, {}},
      {"racily clean", {}, [](const fs::path& repo) {
         const struct timespec past[2] = {{1600000000, 0}, {1600000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (repo / ".git" / "index").c_str(), past, 0), 0);
       }},
  };
  const struct timespec past[2] = {{1600000000, 0}, {1600000000, 0}};
  const auto repo_of = [&](const Case& c) { return temp().path() / "repos" / c.name; };
  for (const auto& c : cases) {
    const fs::path repo = repo_of(c);
    init_repo(repo, {});
    if (c.before_commit) c.before_commit(repo);
    for (int i = 0; i < 30; ++i) {
      const fs::path file = repo / fmt::format("d{}/f{}.txt", i % 3, i);
      write(file, fmt::format("line {}\n", i));
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
    }
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "files"});
    if (c.after_commit) c.after_commit(repo);
  }
  // What is read of a file is remembered once it has settled: its last change a second behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = repo_of(c);
    auto baselines = take_baselines(repo.string(), data(), stand_in_checks());
    ASSERT_TRUE(baselines);
    ASSERT_EQ(baselines->size(), 1u);
    ASSERT_TRUE(baselines->front().hashes);
    const FileHashes& hashes = *baselines->front().hashes;
    const std::uint64_t at_start = hashes.reads();
    EXPECT_GE(at_start, 30u) << "the session's start judged the files unread";

    SessionIndexes kept;
    std::vector<Baseline> latest = *baselines;
    for (int sweep = 0; sweep < 3; ++sweep) {
      auto swept = sweep_changes(repo.string(), data(), *baselines, latest, ledger, stand_in_checks(), &kept);
      ASSERT_TRUE(swept);
      EXPECT_EQ(swept->recorded, 0u);
      EXPECT_EQ(hashes.reads(), at_start) << "sweep " << sweep << " read files again";
      latest = swept->baselines;
    }

    // Same size, same modification time: only the change time says the file moved.
    const fs::path edited = repo / "d1/f4.txt";
    write(edited, "LINE 4\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, edited.c_str(), past, 0), 0);
    auto swept = sweep_changes(repo.string(), data(), *baselines, latest, ledger, stand_in_checks(), &kept);
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->recorded, 1u);
    EXPECT_TRUE((*ledger.changes.read())->contains(fs::canonical(edited)));
    EXPECT_LE(hashes.reads(), at_start + 1);

    // A later session in the same repository reads only what moved since (the edit, not yet settled),
    // and its start finds the folder as the last sweep stored it.
    const std::uint64_t before = hashes.reads();
    auto again = take_baselines(repo.string(), data(), stand_in_checks());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    ASSERT_TRUE(again->front().hashes);
    const FileHashes& later = *again->front().hashes;
    EXPECT_LE(later.reads() - (&later == &hashes ? before : 0), 1u) << "a later session read every file again";
    EXPECT_EQ(again->front().tree, swept->baselines.front().tree);
  }
}

// With an attributes file, a session's sweeps (and the scans run ahead while the folder is opened
// again) ask git nothing about attributes: every file is stored as its bytes.
TEST_F(ChangeSet, ASessionsSweepsAskNothingAboutAttributes) {
  start({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}, {".gitattributes", "*.bin binary\n"}});
  fs::create_directories(temp().path() / "shim");
  GitLog calls(temp().path() / "shim");
  SessionIndexes kept;
  const std::vector<Baseline> start_trees = {{work(), base}};
  std::vector<Baseline> latest = start_trees;
  const std::vector<std::vector<std::string>> sweeps = {{"a.txt"}, {"b.txt"}, {"a.txt", "b.txt"}, {"c.txt", "a.txt"}};
  int round = 0;
  for (const auto& edited : sweeps) {
    SCOPED_TRACE(round);
    for (const auto& name : edited) write(work() / name, fmt::format("{} in round {}\n", name, round));
    ++round;
    calls.take("");
    auto swept = sweep_changes(work().string(), data(), start_trees, latest, ledger, stand_in_checks(), &kept);
    EXPECT_EQ(calls.take("working-tree-encoding"), 0u);
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->recorded, edited.size());
    ASSERT_EQ(swept->baselines.size(), 1u);
    EXPECT_EQ(swept->baselines.front().tree, snapshot_tree(*folder, stand_in_checks()));
    latest = swept->baselines;
  }
}

// A sweep without a session's indexes finds its changes as a session's first sweep does: in this
// process, from an index built from git's, with no add or write-tree, and keeps no index after.
TEST_F(ChangeSet, AFirstSweepFindsItsChangesInThisProcessAndKeepsNoIndex) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 60; ++i) files.emplace_back(fmt::format("d{}/f{}.txt", i % 4, i), fmt::format("{}\n", i));
  start(files);
  fs::create_directories(temp().path() / "shim");
  GitLog calls(temp().path() / "shim");
  write(work() / "d1/f1.txt", "one\n");
  fs::remove(work() / "d2/f2.txt");
  write(work() / "d3/new.txt", "new\n");
  write(work() / "fresh/deep/file.txt", "deep\n");
  const std::vector<Baseline> start_trees = {{work(), base}};
  calls.take("");
  auto swept = sweep_changes(work().string(), data(), start_trees, start_trees, ledger, stand_in_checks());
  const std::string all = calls.take_all();
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->recorded, 4u);
  EXPECT_TRUE(has("d1/f1.txt") && has("d2/f2.txt") && has("d3/new.txt") && has("fresh/deep/file.txt"));
  ASSERT_EQ(swept->baselines.size(), 1u);
  EXPECT_EQ(swept->baselines.front().tree, snapshot_tree(*folder, stand_in_checks()));
  EXPECT_EQ(all.find(" add "), std::string::npos) << all;
  EXPECT_EQ(all.find("write-tree"), std::string::npos) << all;
  for (const auto& entry : fs::directory_iterator(data() / "change-index"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("idx-")) << entry.path();

  // The next first sweep starts from the last tree and sees only what changed since, comparing it
  // with the last tree's loose objects, without git's tree diff.
  write(work() / "d0/f0.txt", "zero\n");
  const std::vector<Baseline> latest = swept->baselines;
  calls.take("");
  auto next = sweep_changes(work().string(), data(), start_trees, latest, ledger, stand_in_checks());
  EXPECT_EQ(calls.take("--raw -z"), 0u);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->recorded, 1u);
  EXPECT_EQ(next->baselines.front().tree, snapshot_tree(*folder, stand_in_checks()));

  // Its objects packed, the last tree is compared by git, with the same outcome.
  git(work(), {"tag", "last", next->baselines.front().tree});
  git(work(), {"repack", "-a", "-d", "-q"});
  git(work(), {"prune-packed"});
  write(work() / "d0/f0.txt", "zero again\n");
  fs::remove(work() / "d1/f5.txt");
  calls.take("");
  auto packed = sweep_changes(work().string(), data(), start_trees, next->baselines, ledger, stand_in_checks());
  EXPECT_EQ(calls.take("--raw -z"), 1u);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->recorded, 2u);
  EXPECT_EQ(packed->baselines.front().tree, snapshot_tree(*folder, stand_in_checks()));
  EXPECT_TRUE(has("d1/f5.txt"));
  EXPECT_EQ((*ledger.changes.read())->at(fs::canonical(work()) / "d0/f0.txt").after, "zero again\n");
}

// A session's first sweep scans the folder as the session's start opened it while it opens it
// again, and keeps that scan only when the folder opens the same: a setting changed since (here the
// ignore file it names) is the one the sweep goes by, and the copy of the index made for the scan
// that was not kept goes.
TEST_F(ChangeSet, ASessionsFirstSweepGoesByTheSettingsAsTheyAreNow) {
  start({{"a.txt", "a\n"}});
  auto baselines = take_baselines(work().string(), data(), stand_in_checks());
  ASSERT_TRUE(baselines && baselines->size() == 1 && baselines->front().opened);
  ignore_tmp_files_from_now();
  SessionIndexes kept;
  auto swept = sweep_changes(work().string(), data(), *baselines, *baselines, ledger, stand_in_checks(), &kept);
  expect_swept_by_the_settings_now(swept);
  std::size_t indexes = 0;
  for (const auto& entry : fs::directory_iterator(data() / "change-index"))
    indexes += entry.path().filename().string().starts_with("idx-") ? 1 : 0;
  EXPECT_EQ(indexes, 1u);  // the session's own
}

// Within a session each sweep scans the folder while it opens it again, with the settings the last
// sweep opened it with: a setting changed between two sweeps is the one the later goes by.
TEST_F(ChangeSet, ALaterSweepGoesByTheSettingsAsTheyAreNow) {
  start({{"a.txt", "a\n"}});
  const std::vector<Baseline> start_trees = {{work(), base}};
  SessionIndexes kept;
  write(work() / "b.txt", "b\n");
  auto first = sweep_changes(work().string(), data(), start_trees, start_trees, ledger, stand_in_checks(), &kept);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->recorded, 1u);
  ignore_tmp_files_from_now();
  auto next = sweep_changes(work().string(), data(), start_trees, first->baselines, ledger, stand_in_checks(), &kept);
  expect_swept_by_the_settings_now(next);
}

// A first sweep asks git which new names are ignored only where some ignore rule may apply; the
// tree it writes is git's either way, and what a rule ignores is not recorded.
TEST_F(ChangeSet, AFirstSweepAsksAboutIgnoredNamesOnlyWhereARuleMayApply) {
  fs::create_directories(temp().path() / "shim");
  GitLog calls(temp().path() / "shim");
  const fs::path rules = temp().path() / "rules";
  struct Case {
    std::string what;
    std::function<void(const fs::path& root)> setup;
    bool asked;
    std::vector<std::string> ignored;
  };
  const std::vector<Case> cases = {
      {"no rule anywhere", [](const fs::path&) {}, false, {}},
      {"an exclude file of comments and blank lines",
       [&](const fs::path& root) { write(root / ".git/info/exclude", "# *.log\n\n#sub/\n"); }, false, {}},
      {"a rule in the exclude file", [&](const fs::path& root) { write(root / ".git/info/exclude", "# logs\n*.log\n"); },
       true, {"x.log", "sub/y.log"}},
      {"a rule in the user's ignore file", [&](const fs::path&) { write(rules / "git" / "ignore", "*.log\n"); }, true,
       {"x.log", "sub/y.log"}},
      {"core.excludesFile names a file",
       [&](const fs::path& root) {
         write(rules / "named", "x.log\n");
         git(root, {"config", "core.excludesFile", (rules / "named").string()});
       },
       true, {"x.log"}},
      {"a .gitignore in a folder", [&](const fs::path& root) { write(root / "sub/.gitignore", "*.log\n"); }, true,
       {"sub/y.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(rules);
    quarro::test::ScopedEnv xdg("XDG_CONFIG_HOME", rules.string());
    const fs::path root = work() / c.what;
    init_repo(root, {{"kept.txt", "k\n"}});
    auto opened = open_own_repo(root, data());
    ASSERT_TRUE(opened);
    const std::vector<Baseline> start_trees = {{root, *snapshot_tree(*opened, stand_in_checks())}};
    c.setup(root);
    for (const auto* name : {"new.txt", "x.log", "sub/y.log", "sub/z.txt"}) write(root / name, "n\n");
    calls.take("");
    ChangeLedger fresh;
    auto swept = sweep_changes(root.string(), data(), start_trees, start_trees, fresh, stand_in_checks());
    EXPECT_EQ(calls.take("check-ignore --no-index -z --stdin -v -n") > 0, c.asked);
    ASSERT_TRUE(swept);
    ASSERT_EQ(swept->baselines.size(), 1u);
    EXPECT_EQ(swept->baselines.front().tree, snapshot_tree(*opened, stand_in_checks()));
    const fs::path canonical = fs::canonical(root);
    for (const auto* name : {"new.txt", "x.log", "sub/y.log", "sub/z.txt"}) {
      const bool ignored = std::ranges::find(c.ignored, name) != c.ignored.end();
      EXPECT_EQ((*fresh.changes.read())->contains(canonical / name), !ignored) << name;
    }
  }
}

TEST_F(ChangeSet, APassTakesAtMostFiveHundredPathsAndIgnoresLinksOutOfTheFolder) {
  start({});
  for (int i = 0; i < 503; ++i) write(work() / ("f" + std::to_string(i)), "x\n");
  write(temp().path() / "outside.txt", "secret\n");
  fs::create_symlink(temp().path() / "outside.txt", work() / "zz-link");
  auto outcome = pass(base);
  EXPECT_EQ(outcome.recorded + outcome.not_text, kMaxPathsPerPass);
  EXPECT_EQ(outcome.over_cap, 3u);
}

}  // namespace
}  // namespace quarro::changes
