#include "changes/snapshots.h"
#include "changes/tree_objects.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/process.h"
#include "base/sha256.h"

#include "changes/change_set.h"
#include "changes/folder_history.h"
#include "changes/git_command.h"
#include "changes/ledger.h"
#include "changes_fixture.h"

namespace quarro::changes {
namespace {

using test::ChangesFixture;
using test::diff_trees;
using test::git;
using test::snapshot_tree;
using test::stand_in_checks;

struct Snapshots : ChangesFixture, ::testing::Test {};

// The git directory and prefix come from one rev-parse; names holding line feeds must not be
// split in the wrong place.
TEST_F(Snapshots, EveryFolderOfARepositoryOpensWithItsOwnGitDirectoryAndPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      // (repository below work(), folder below the repository): the expected prefix is the folder
      {"plain", ""},
      {"nested", "app/web/"},
      {"a\nb", ""},
      {"a\nb", "sub/"},
      {"c", "x\ny/"},
      {"d", "x\n/y/"},
      {"e\n", "z/"},
  };
  for (const auto& [repo, inside] : cases) {
    SCOPED_TRACE(repo + " | " + inside);
    init_repo(work() / repo, {{inside + "f.txt", "one\n"}});
    auto opened = open_own_repo(work() / repo / inside, data());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->prefix, inside);
    EXPECT_EQ(opened->git_dir, fs::canonical(work() / repo / ".git"));
    EXPECT_FALSE(opened->shadow);
  }
}

TEST_F(Snapshots, AWorkspaceInsideARepositoryIsTrackedThereWithItsPrefix) {
  init_repo(work(), {{"app/web/page.txt", "one\n"}, {"other.txt", "x\n"}});
  auto tracked = snapshot_folders(work() / "app" / "web", data());
  ASSERT_TRUE(tracked);
  ASSERT_EQ(tracked->folders.size(), 1u);
  const auto& folder = tracked->folders.front();
  EXPECT_EQ(folder.prefix, "app/web/");
  EXPECT_FALSE(folder.shadow);
  EXPECT_EQ(folder.git_dir, fs::canonical(work() / ".git"));

  auto base = snapshot_tree(folder, stand_in_checks());
  ASSERT_TRUE(base);
  write(work() / "app/web/page.txt", "two\n");
  write(work() / "other.txt", "changed outside the folder\n");
  auto now = snapshot_tree(folder, stand_in_checks());
  ASSERT_TRUE(now);
  auto changes = diff_trees(folder, *base, *now);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "page.txt");
  EXPECT_EQ(changes[0].kind, TreeChangeKind::Modified);
  EXPECT_TRUE(diff_trees(folder, *now, *now).empty());

  // Several diffs from one git process, each in its place, an empty one too.
  write(work() / "app/web/page.txt", "three\n");
  write(work() / "app/web/new\nline.txt", "n\n");
  auto later = snapshot_tree(folder, stand_in_checks());
  ASSERT_TRUE(later);
  const std::pair<std::string, std::string> pairs[] = {{*now, *now}, {*base, *later}, {*later, *later}, {*now, *later}};
  const auto diffs = TreeDiffer(folder).diff(pairs);
  ASSERT_EQ(diffs.size(), 4u);
  EXPECT_TRUE(diffs[0].empty());
  ASSERT_EQ(diffs[1].size(), 2u);
  EXPECT_EQ(diffs[1][0].path, "new\nline.txt");
  EXPECT_EQ(diffs[1][0].kind, TreeChangeKind::Added);
  EXPECT_EQ(diffs[1][1].path, "page.txt");
  EXPECT_TRUE(diffs[2].empty());
  ASSERT_EQ(diffs[3].size(), 2u);
  EXPECT_EQ(diffs[3][1].path, "page.txt");
  EXPECT_NE(diffs[3][1].old_blob, diffs[1][1].old_blob);  // "two" against "one"
}

TEST_F(Snapshots, BaselinesCoverTheProjectRepoNestedReposAndTheShadowRepo) {
  // The project's own repository.
  init_repo(work() / "own", {{"a.txt", "a\n"}});
  auto own = take_baselines((work() / "own").string(), data(), stand_in_checks());
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(own->front().tree.size(), 40u);

  // Repositories inside a plain folder, each with a baseline, in path order.
  init_repo(work() / "many" / "zeta", {{"z.txt", "z\n"}});
  init_repo(work() / "many" / "alpha", {{"a.txt", "a\n"}});
  auto nested = take_baselines((work() / "many").string(), data(), stand_in_checks());
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 2u);
  EXPECT_EQ((*nested)[0].root, work() / "many" / "alpha");
  EXPECT_EQ((*nested)[1].root, work() / "many" / "zeta");

  // A folder without any repository: not tracked with folder history off, a shadow repo with it on.
  write(work() / "plain" / "notes.txt", "n\n");
  ASSERT_TRUE(set_folder_history(data(), false));
  EXPECT_FALSE(take_baselines((work() / "plain").string(), data(), stand_in_checks()));
  ASSERT_TRUE(set_folder_history(data(), true));
  auto shadowed = take_baselines((work() / "plain").string(), data(), stand_in_checks());
  ASSERT_TRUE(shadowed);
  ASSERT_EQ(shadowed->size(), 1u);
  const fs::path shadow = data() / "history" / shadow_folder_name(fs::canonical(work() / "plain"));
  EXPECT_TRUE(fs::exists(shadow / "HEAD"));
  EXPECT_EQ(test::git(work(), {"--git-dir", shadow.string(), "ls-tree", "-r", "--name-only", shadowed->front().tree}),
            "notes.txt");
  EXPECT_TRUE(fs::is_empty(data() / "change-index")) << "private indexes are removed";
}

// A session's snapshots, taken by git and then by this process, in the project's own repository and
// in shadow repositories new and old: nothing in the data folder is open to group or others, while the
// project's own objects keep git's modes.
// A session's start finds the folder's changes in this process; its tree must be the one git writes
// when it adds the whole folder, whichever way a change reaches the index, but with every file as
// its bytes where git would convert one; and the entries it hands the first sweep must be that tree's.
TEST_F(Snapshots, ASessionsStartTakesTheTreeOfTheWholeFolderAdded) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> settings;
    std::function<void(const fs::path&)> change;
  };
  const auto edit = [&](std::string file, std::string bytes) {
    return [this, file, bytes](const fs::path& repo) { write(repo / file, bytes); };
  };
  const std::vector<Case> cases = {
      {"nothing changed", {}, [](const fs::path&) {}},
      {"an edit", {}, edit("a.txt", "edited\n")},
      {"a removal", {}, [](const fs::path& repo) { fs::remove(repo / "sub" / "b.txt"); }},
      {"a new file beside an ignored one", {},
       [this](const fs::path& repo) {
         write(repo / ".gitignore", "*.tmp\n");
         write(repo / "new" / "c.txt", "c\n");
         write(repo / "new" / "scratch.tmp", "t\n");
       }},
      {"a file made executable", {}, [](const fs::path& repo) {
         fs::permissions(repo / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"a link", {}, [](const fs::path& repo) { fs::create_symlink("a.txt", repo / "link"); }},
      // git would convert these line endings: the start keeps the file's bytes.
      {"line endings git converts", {},
       [this](const fs::path& repo) {
         write(repo / ".gitattributes", "*.txt text eol=lf\n");
         write(repo / "a.txt", "one\r\ntwo\r\n");
       }},
      {"a filter driver", {{"filter.up.clean", "tr a-z A-Z"}},
       [this](const fs::path& repo) {
         write(repo / ".gitattributes", "*.txt filter=up\n");
         write(repo / "a.txt", "lower\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work() / c.name;
    init_repo(repo, {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}});
    for (auto setting : c.settings) {
      setting.insert(setting.begin(), "config");
      git(repo, setting);
    }
    c.change(repo);
    auto baselines = take_baselines(repo.string(), data(), stand_in_checks());
    ASSERT_TRUE(baselines);
    ASSERT_EQ(baselines->size(), 1u);
    auto folder = open_own_repo(repo, data());
    ASSERT_TRUE(folder);
    if (c.name != "line endings git converts") {
      EXPECT_EQ(baselines->front().tree, snapshot_tree(*folder, stand_in_checks()));
    }
    ASSERT_TRUE(baselines->front().entries);
    EXPECT_EQ(*baselines->front().entries, list_tree_entries(*folder, baselines->front().tree));
    for (const auto& entry : *baselines->front().entries)
      if ((entry.mode & kTypeBits) == kRegularFile) {
        EXPECT_EQ(raw_blob_id((repo / entry.path).string(), entry.oid.size()), entry.oid) << entry.path;
      }
  }
  EXPECT_TRUE(fs::is_empty(data() / "change-index")) << "private indexes are removed";
}

// The size of object ids is read with the settings, from the settings git itself heeds.
TEST_F(Snapshots, TheObjectIdSizeIsReadWithTheSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> init;
    std::vector<std::vector<std::string>> settings;
    std::size_t oid_bytes;
  };
  const std::vector<Case> cases = {
      {"sha-1", {}, {}, 20},
      {"sha-256", {"--object-format=sha256"}, {}, 32},
      // Repositories git refuses to read: nothing is known.
      {"sha-256 named in format 0", {}, {{"extensions.objectFormat", "sha256"}}, 0},
      {"an unknown format", {}, {{"core.repositoryFormatVersion", "1"}, {"extensions.objectFormat", "sha512"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work() / c.name;
    fs::create_directories(repo);
    std::vector<std::string> init{"init", "-q"};
    init.insert(init.end(), c.init.begin(), c.init.end());
    git(repo, init);
    for (auto setting : c.settings) {
      setting.insert(setting.begin(), "config");
      git(repo, setting);
    }
    EXPECT_EQ(read_snapshot_settings(repo, std::nullopt).oid_bytes, c.oid_bytes);
  }
  // A SHA-256 repository's session starts with a tree of its own ids, the one git writes.
  const fs::path repo = work() / "sha-256";
  write(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "a"});
  write(repo / "a.txt", "edited\n");
  write(repo / "b.txt", "b\n");
  auto baselines = take_baselines(repo.string(), data(), stand_in_checks());
  ASSERT_TRUE(baselines);
  ASSERT_EQ(baselines->size(), 1u);
  EXPECT_EQ(baselines->front().tree.size(), 64u);
  auto folder = open_own_repo(repo, data());
  ASSERT_TRUE(folder);
  EXPECT_EQ(baselines->front().tree, snapshot_tree(*folder, stand_in_checks()));
  ASSERT_TRUE(baselines->front().entries);
  EXPECT_EQ(baselines->front().entries->size(), 2u);
}

TEST_F(Snapshots, TheDataFolderKeepsToItself) {
  const mode_t mask = ::umask(022);
  init_repo(work() / "own", {{"a.txt", "a\n"}});
  write(work() / "plain" / "notes.txt", "secret\n");
  write(work() / "old" / "notes.txt", "old secret\n");
  ASSERT_TRUE(set_folder_history(data(), true));
  // A shadow repository as an earlier version made it.
  const fs::path old_shadow = data() / "history" / shadow_folder_name(fs::canonical(work() / "old"));
  fs::create_directories(old_shadow);
  git(work(), {"init", "-q", "--bare", old_shadow.string()});
  git(work(), {"--git-dir", old_shadow.string(), "config", "core.bare", "false"});

  const auto two_snapshots = [&](const std::optional<VersionedFolder>& folder, const fs::path& file) {
    ASSERT_TRUE(folder);
    SessionIndexes kept;
    for (const char* content : {"first\n", "second, stored by this process\n"}) {
      write(file, content);
      auto pending = start_snapshot(*folder, stand_in_checks(), &kept, 20);
      ASSERT_TRUE(pending);
      ASSERT_TRUE(pending->finish());
      const std::string blob = git(work(), {"hash-object", file.string()});
      const fs::path object = common_git_dir(folder->git_dir) / "objects" / blob.substr(0, 2) / blob.substr(2);
      struct stat info {};
      ASSERT_EQ(::lstat(object.c_str(), &info), 0) << object;
      const bool ours = folder->shadow.has_value();
      EXPECT_EQ(info.st_mode & 07777, ours ? 0400u : 0444u) << object;
    }
  };
  two_snapshots(open_own_repo(work() / "own", data()), work() / "own" / "a.txt");
  two_snapshots(open_shadow_repo(work() / "plain", data()), work() / "plain" / "notes.txt");
  two_snapshots(open_shadow_repo(work() / "old", data()), work() / "old" / "notes.txt");
  ::umask(mask);

  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " is " << fmt::format("{:o}", info.st_mode & 07777);
    ++seen;
  }
  EXPECT_GT(seen, 20u);
}

TEST_F(Snapshots, TheShadowRepoNeverStoresSensitiveFiles) {
  write(work() / "notes.txt", "n\n");
  write(work() / "sub" / "server.pem", "-----BEGIN PRIVATE KEY-----\n");
  write(work() / "config" / ".env", "KEY=1\n");
  write(work() / ".env.local", "KEY=2\n");  // left out by the exclude file
  auto folder = open_shadow_repo(work(), data());
  ASSERT_TRUE(folder);
  auto tree = snapshot_tree(*folder, stand_in_checks());
  ASSERT_TRUE(tree);
  EXPECT_EQ(git(work(), {"--git-dir", folder->git_dir.string(), "ls-tree", "-r", "--name-only", *tree}), "notes.txt");
  const std::string blob = git(work(), {"hash-object", (work() / "sub" / "server.pem").string()});
  ProcessSpec probe{.program = "git", .args = {"--git-dir", folder->git_dir.string(), "cat-file", "-e", blob},
                    .env = std::nullopt, .cwd = std::nullopt};
  auto out = run_process(probe, std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_NE(out->exit_code, 0) << "the key's contents were stored in the shadow repository";

  std::string excludes = quarro::test::read_file(folder->git_dir / "info" / "quarro-excludes");
  EXPECT_TRUE(excludes.starts_with(".env\n.env.*\n*.pem\n"));
  EXPECT_TRUE(excludes.ends_with(".DS_Store\n*.log\n"));
}

TEST_F(Snapshots, NoShadowHistoryForTheRootOrTheHomeFolder) {
  EXPECT_FALSE(open_shadow_repo("/", data()));
  quarro::test::ScopedEnv home("HOME", work().string());
  EXPECT_FALSE(open_shadow_repo(work(), data()));
  EXPECT_FALSE(fs::exists(data() / "history"));
}

// A linked worktree's git folder names the shared one in its commondir; anything but a regular file
// there (a FIFO would hold a plain open for ever) leaves the git folder as its own.
TEST_F(Snapshots, TheCommonGitFolderIsReadOnlyFromARegularCommondir) {
  const fs::path git_dir = work() / "repo" / ".git" / "worktrees" / "wt";
  fs::create_directories(git_dir);
  const struct {
    std::function<void()> make;
    fs::path common;
  } cases[] = {
      {[&] { write(git_dir / "commondir", "../..\n"); }, git_dir / "../.."},
      {[&] { write(git_dir / "commondir", "/elsewhere/.git\n"); }, "/elsewhere/.git"},
      {[&] { write(git_dir / "commondir", std::string(PATH_MAX + 1, 'x')); }, git_dir},
      {[&] { ASSERT_EQ(::mkfifo((git_dir / "commondir").c_str(), 0600), 0); }, git_dir},
  };
  for (const auto& c : cases) {
    fs::remove(git_dir / "commondir");
    c.make();
    EXPECT_EQ(common_git_dir(git_dir), c.common);
  }
}

TEST(ShadowFolderName, SlugOfTheLastComponentThenSixteenHexDigits) {
  struct Case {
    fs::path key;
    std::string slug;
  } cases[] = {
      {"/x/My App", "My-App"},
      {"/x/Caf\u00e9 Notes", "Caf--Notes"},
      {"/", "folder"},
      {"/x/" + std::string(60, 'a'), std::string(40, 'a')},
      {"/x/under_score-dash", "under_score-dash"},
  };
  for (const auto& c : cases) {
    const std::string name = shadow_folder_name(c.key);
    EXPECT_EQ(name.substr(0, name.size() - 17), c.slug) << c.key;
    EXPECT_EQ(name.substr(name.size() - 17), "-" + sha256_hex(c.key.native()).substr(0, 16)) << c.key;
  }
}

TEST_F(Snapshots, TheRepoSearchListsFortyInPathOrderAndCountsTheRest) {
  for (int i = 0; i < 45; ++i) fs::create_directories(work() / fmt::format("r{:02}", i) / ".git");
  auto found = find_git_repos(work());
  EXPECT_EQ(found.repos.size(), 40u);
  EXPECT_EQ(found.not_listed, 5u);
  EXPECT_TRUE(std::is_sorted(found.repos.begin(), found.repos.end()));
}

TEST_F(Snapshots, TheRepoSearchSkipsNestedHiddenToolAndTooDeepFoldersAndLinks) {
  fs::create_directories(work() / "top" / ".git");
  fs::create_directories(work() / "top" / "inner" / ".git");  // inside a found repository
  fs::create_directories(work() / "node_modules" / "pkg" / ".git");
  fs::create_directories(work() / ".hidden" / "repo" / ".git");
  fs::create_directories(work() / "a" / "b" / "c" / "d" / "deep" / ".git");  // depth 5
  fs::create_directories(work() / "a" / "b" / "c" / "four" / ".git");       // depth 4
  fs::create_directories(temp().path() / "outside" / ".git");
  fs::create_directory_symlink(temp().path() / "outside", work() / "link");
  auto found = find_git_repos(work());
  EXPECT_EQ(found.repos, (std::vector<fs::path>{work() / "a" / "b" / "c" / "four", work() / "top"}));
  EXPECT_EQ(found.not_listed, 0u);
}

TEST_F(Snapshots, ASweepLeavesTheProjectIndexByteIdentical) {
  init_repo(work(), {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  write(work() / "staged.txt", "s\n");
  git(work(), {"add", "staged.txt"});
  const std::string index_before = quarro::test::read_file(work() / ".git" / "index");
  auto folder = open_own_repo(work(), data());
  ASSERT_TRUE(folder);
  auto base = snapshot_tree(*folder, stand_in_checks());
  ASSERT_TRUE(base);
  write(work() / "a.txt", "changed\n");
  write(work() / "new.txt", "new\n");
  fs::remove(work() / "b.txt");
  ChangeLedger ledger;
  auto outcome = compute_change_set(*folder, *base, *base, ledger, work(), stand_in_checks());
  EXPECT_EQ(outcome.recorded, 3u);
  EXPECT_EQ(quarro::test::read_file(work() / ".git" / "index"), index_before);
  EXPECT_FALSE(fs::exists(work() / ".git" / "index.lock"));
}

// A same-size edit made in the second the index entry was stated, with the project's index
// written in that second too: only git's racily-clean rule tells the two contents apart.
// The moment is set explicitly. ctime cannot be set back, so it is left out of git's stat check;
// by default it matches whenever the edit lands in the same second as the add.
TEST_F(Snapshots, ASameSizeEditWithTheIndexEntrysStatIsSeen) {
  const struct timespec moment[2] = {{1600000000, 0}, {1600000000, 0}};
  const auto set_moment = [&](const fs::path& path) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), moment, 0), 0) << path;
  };
  init_repo(work(), {});
  git(work(), {"config", "core.trustctime", "false"});
  write(work() / "note.txt", "a\n");
  set_moment(work() / "note.txt");
  git(work(), {"add", "note.txt"});
  git(work(), {"commit", "-q", "-m", "note"});
  set_moment(work() / ".git" / "index");
  auto folder = open_own_repo(work(), data());
  ASSERT_TRUE(folder);
  auto base = snapshot_tree(*folder, stand_in_checks());
  ASSERT_TRUE(base);

  write(work() / "note.txt", "A\n");
  set_moment(work() / "note.txt");
  auto now = snapshot_tree(*folder, stand_in_checks());
  ASSERT_TRUE(now);
  const auto changes = diff_trees(*folder, *base, *now);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "note.txt");
  EXPECT_EQ(changes[0].kind, TreeChangeKind::Modified);
  // A session's first sweep starts from the same copy, so it sees the edit too.
  SessionIndexes kept;
  EXPECT_EQ(snapshot_tree(*folder, stand_in_checks(), &kept), now);
}

// A sweep scans a kept folder ahead but never snapshots it; the next sweep's scan cannot be made
// (git cannot be started to judge a new name): the snapshot then adds the folder afresh instead of
// trusting the older scan, which predates the changes.
TEST_F(Snapshots, AScanAheadNoSnapshotTookIsNotUsedByALaterOne) {
  init_repo(work(), {{".gitignore", "*.log\n"}, {"a.txt", "a\n"}});
  auto folder = open_own_repo(work(), data());
  ASSERT_TRUE(folder);
  SessionIndexes kept;
  auto first = start_snapshot(*folder, stand_in_checks(), &kept, 20);
  ASSERT_TRUE(first);
  const auto before = first->finish();
  ASSERT_TRUE(before);
  kept.scan_ahead(folder->root, stand_in_checks(), 20);

  write(work() / "a.txt", "changed\n");
  write(work() / "new.txt", "new\n");
  {
    quarro::test::ScopedEnv no_git("PATH", "/nonexistent");
    kept.scan_ahead(folder->root, stand_in_checks(), 20);
  }
  auto next = start_snapshot(*folder, stand_in_checks(), &kept, 20);
  ASSERT_TRUE(next);
  const auto after = next->finish();
  ASSERT_TRUE(after);
  std::vector<std::string> changed;
  for (const auto& change : diff_trees(*folder, *before, *after)) changed.push_back(change.path);
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "new.txt"}));
}

TEST_F(Snapshots, RepositoryConfigNeverRunsAProgram) {
  init_repo(work(), {{"a.txt", "a\n"}});
  const fs::path marker = temp().path() / "ran";
  const std::string touch = "touch '" + marker.string() + "'; cat";
  git(work(), {"config", "core.fsmonitor", touch});
  git(work(), {"config", "filter.sneaky.clean", touch});
  git(work(), {"config", "filter.sneaky.process", touch});
  git(work(), {"config", "filter.with.dots.clean", touch});
  git(work(), {"config", "filter.a=b.clean", touch});  // "-c filter.a=b.clean=" would set filter.a
  git(work(), {"config", "filter.a=b.process", touch});
  write(work() / ".gitattributes", "*.txt filter=sneaky\n*.md filter=with.dots\n*.cfg filter=a=b\n");
  write(work() / ".git" / "hooks" / "post-index-change", "#!/bin/sh\n" + touch + "\n");
  fs::permissions(work() / ".git" / "hooks" / "post-index-change", fs::perms::owner_all);
  write(work() / "b.txt", "b\n");
  write(work() / "c.md", "c\n");
  write(work() / "d.cfg", "d\n");

  auto folder = open_own_repo(work(), data());
  ASSERT_TRUE(folder);
  auto base = snapshot_tree(*folder, stand_in_checks());
  ASSERT_TRUE(base);
  write(work() / "a.txt", "changed\n");
  write(work() / "d.cfg", "changed\n");
  ChangeLedger ledger;
  compute_change_set(*folder, *base, *base, ledger, work(), stand_in_checks());
  EXPECT_FALSE(fs::exists(marker)) << "git ran a program of the repository's choosing";
}

std::vector<std::string> described(const std::vector<TreeChange>& changes) {
  std::vector<std::string> lines;
  for (const auto& change : changes)
    lines.push_back(fmt::format("{} {} {}", static_cast<int>(change.kind), change.path, change.old_blob.value_or("-")));
  return lines;
}

// A sweep with a session's index reads its entries from the index file and compares them with
// the last sweep's and the baseline's: they must be what write-tree stores and their changes what
// diff-tree finds, for each index layout and object format, for links, submodules, executable
// bits, names that sort around "/" and paths that turn from file to folder and back. A tree's id
// computed from them tells whether the index holds a tree. The base tree read from its loose objects
// only where its folders differ gives the same changes; once packed, it is left to git.
TEST_F(Snapshots, IndexEntriesAreTheTreesEntriesAndTheirChangesTheTreeDiff) {
  struct Case {
    std::string name;
    std::vector<std::string> init;
    std::vector<std::string> index_change;  // run after the last add
    bool readable;
  } cases[] = {
      {"v2", {"init", "-q"}, {}, true},
      {"v4", {"init", "-q"}, {"update-index", "--index-version", "4"}, true},
      {"sha256", {"init", "-q", "--object-format=sha256"}, {}, true},
      {"split", {"init", "-q"}, {"update-index", "--split-index"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work() / c.name;
    const auto make_repo = [&](const fs::path& at) {
      fs::create_directories(at);
      git(at, c.init);
      git(at, {"config", "user.email", "dev@example.com"});
      git(at, {"config", "user.name", "Dev"});
    };
    make_repo(repo);
    for (const auto* name :
         {"a.txt", "a.b/c.txt", "a-b", "a0", "d/e/f.txt", "exec.sh", "name\nwith line feed", "bad\xff.txt", "same/kept.txt"})
      write(repo / name, std::string(name) + "\n");
    fs::permissions(repo / "exec.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("a.txt", repo / "link");
    make_repo(repo / "sub");
    git(repo / "sub", {"commit", "-q", "--allow-empty", "-m", "start"});
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "start"});
    const std::string base = git(repo, {"rev-parse", "HEAD^{tree}"});

    write(repo / "a.txt", "changed\n");
    fs::remove(repo / "a-b");
    write(repo / "a/new.txt", "new\n");
    fs::remove(repo / "a0");
    write(repo / "a0/inside.txt", "file to folder\n");
    fs::remove_all(repo / "d/e");
    write(repo / "d/e", "folder to file\n");
    fs::remove(repo / "exec.sh");
    fs::create_symlink("a.txt", repo / "exec.sh");
    fs::permissions(repo / "a.b/c.txt", fs::perms::owner_exec, fs::perm_options::add);
    fs::remove(repo / "link");
    fs::create_symlink("a-b", repo / "link");
    git(repo / "sub", {"commit", "-q", "--allow-empty", "-m", "moved on"});
    git(repo, {"add", "-A"});
    write(repo / "later.txt", "intent to add\n");
    git(repo, {"add", "-N", "later.txt"});
    if (!c.index_change.empty()) git(repo, c.index_change);
    const std::string tree = git(repo, {"write-tree"});

    auto folder = open_own_repo(repo, data());
    ASSERT_TRUE(folder);
    const std::size_t oid_bytes = base.size() / 2;
    // From the index, which holds the one tree, or from git for the other: the same entries.
    for (const auto& one : {tree, base}) EXPECT_EQ(tree_entries(*folder, one), list_tree_entries(*folder, one));
    auto entries = read_index_entries(repo / ".git" / "index", oid_bytes);
    ASSERT_EQ(entries.has_value(), c.readable);
    if (!entries) continue;
    auto listed = list_tree_entries(*folder, tree);
    ASSERT_TRUE(listed);
    ASSERT_EQ(entries->size(), listed->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      EXPECT_EQ((*entries)[i].path, (*listed)[i].path);
      EXPECT_EQ((*entries)[i].mode, (*listed)[i].mode) << (*entries)[i].path;
      EXPECT_EQ((*entries)[i].oid, (*listed)[i].oid) << (*entries)[i].path;
    }
    // The tree this process writes from them is git's, byte for byte.
    ObjectWriter objects(common_git_dir(folder->git_dir) / "objects", oid_bytes);
    FolderIds folders;
    EXPECT_EQ(write_tree_objects(objects, *entries, &folders), tree);
    EXPECT_EQ(tree_id(*entries, oid_bytes), tree);
    auto base_entries = list_tree_entries(*folder, base);
    ASSERT_TRUE(base_entries);
    const auto by_entries = described(diff_entries(*folder, *base_entries, *entries));
    EXPECT_EQ(by_entries, described(diff_trees(*folder, base, tree)));
    EXPECT_EQ(by_entries.size(), 8u);  // a.txt, a.b/c.txt, a-b, a/new.txt, a0 and a0/inside.txt, d/e and d/e/f.txt

    const fs::path object_store = common_git_dir(folder->git_dir) / "objects";
    auto parts = differing_parts(object_store, base, *entries, folders, oid_bytes);
    ASSERT_TRUE(parts);
    EXPECT_EQ(described(diff_entries(*folder, parts->old_part, parts->new_part)), by_entries);
    for (const auto* part : {&parts->old_part, &parts->new_part})
      EXPECT_TRUE(std::none_of(part->begin(), part->end(), [](const TreeEntry& e) { return e.path.starts_with("same/"); }));
    EXPECT_FALSE(differing_parts(object_store, base, *entries, {}, oid_bytes + 1));
    EXPECT_FALSE(differing_parts(object_store, git(repo, {"rev-parse", "HEAD:a.txt"}), *entries, folders, oid_bytes));
    git(repo, {"repack", "-a", "-d", "-q"});
    git(repo, {"prune-packed"});
    EXPECT_FALSE(differing_parts(object_store, base, *entries, folders, oid_bytes));
    write(object_store / base.substr(0, 2) / base.substr(2), "not an object");
    EXPECT_FALSE(differing_parts(object_store, base, *entries, folders, oid_bytes));
  }
}

// Unmerged entries cannot be written as a tree, so they are never read as one.
TEST_F(Snapshots, AnIndexWithUnmergedEntriesIsNotRead) {
  init_repo(work(), {{"a.txt", "a\n"}});
  const std::string blob = git(work(), {"rev-parse", "HEAD:a.txt"});
  ProcessSpec spec{.program = "git", .args = {"-C", work().string(), "update-index", "--index-info"},
                   .env = std::nullopt, .cwd = std::nullopt};
  auto done = run_process(spec, std::chrono::seconds(30), "100644 " + blob + " 2\tb.txt\n");
  ASSERT_TRUE(done && done->exit_code == 0);
  EXPECT_FALSE(read_index_entries(work() / ".git" / "index", blob.size() / 2));
  EXPECT_FALSE(read_index_entries(work() / ".git" / "missing", blob.size() / 2));
}

// A session stores files itself only where git would take their modes as lstat reads them, and
// checks the ids a copy of the project's index holds where git may have converted content.
TEST_F(Snapshots, SettingsThatConvertContentAreTold) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> settings;
    bool as_is;
    bool modes_as_is;
  };
  const std::vector<Case> cases = {
      {"plain", {}, true, true},
      {"autocrlf true", {{"core.autocrlf", "true"}}, false, true},
      {"autocrlf input", {{"core.autocrlf", "input"}}, false, true},
      {"autocrlf set, then off", {{"core.autocrlf", "true"}, {"--add", "core.autocrlf", "false"}}, true, true},
      {"file modes ignored", {{"core.fileMode", "false"}}, false, false},
      {"no symbolic links", {{"core.symlinks", "false"}}, false, false},
      {"an attributes file", {{"core.attributesFile", "/nowhere/attributes"}}, false, true},
      {"a shared repository", {{"core.sharedRepository", "group"}}, false, false},
      {"a private repository", {{"core.sharedRepository", "0600"}}, true, true},
      {"private, then shared", {{"core.sharedRepository", "0600"}, {"--add", "core.sharedRepository", "0640"}}, false,
       false},
      {"a filter driver", {{"filter.lfs.clean", "git-lfs clean -- %f"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work() / c.name;
    init_repo(repo, {{"a.txt", "a\n"}});
    for (const auto& setting : c.settings) {
      std::vector<std::string> args{"config"};
      args.insert(args.end(), setting.begin(), setting.end());
      git(repo, args);
    }
    const auto settings = read_snapshot_settings(repo, std::nullopt);
    EXPECT_EQ(settings.content_as_is, c.as_is);
    EXPECT_EQ(settings.modes_as_is, c.modes_as_is);
    EXPECT_EQ(settings.private_objects, c.name == "a private repository");
    EXPECT_EQ(settings.overrides.empty(), c.name != "a filter driver");
  }
}

// A session opens its folder once: while the files its settings come from stay as they were, the
// folder is taken as it was opened, settings and all; a change to one of them opens it again.
TEST_F(Snapshots, AFolderIsOpenedAgainOnlyWhenTheFilesItsSettingsComeFromChange) {
  const fs::path home = temp().path() / "home";
  fs::create_directories(home);
  quarro::test::ScopedEnv home_env("HOME", home.string());
  quarro::test::ScopedEnv xdg_env("XDG_CONFIG_HOME", std::nullopt);
  struct Case {
    std::string name;
    bool own_repo;
    std::function<void(const fs::path& folder, const VersionedFolder& opened)> change;
    bool opened_again;
  };
  const std::vector<Case> cases = {
      {"a repository left alone", true, [](const fs::path&, const VersionedFolder&) {}, false},
      {"a repository's own setting", true,
       [](const fs::path& folder, const VersionedFolder&) { git(folder, {"config", "core.autocrlf", "true"}); }, true},
      {"the person's settings file", true,
       [&](const fs::path&, const VersionedFolder&) { write(home / ".gitconfig", "[core]\n\tautocrlf = true\n"); },
       true},
      {"a plain folder left alone", false, [](const fs::path&, const VersionedFolder&) {}, false},
      {"a plain folder's exclude file removed", false,
       [](const fs::path&, const VersionedFolder& opened) { fs::remove(shadow_excludes_file(opened.git_dir)); }, true},
      {"a plain folder made a repository", false,
       [](const fs::path& folder, const VersionedFolder&) { git(folder, {"init", "-q"}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home / ".gitconfig");
    const fs::path folder = work() / c.name;
    if (c.own_repo)
      init_repo(folder, {{"a.txt", "a\n"}});
    else
      write(folder / "a.txt", "a\n");
    auto opened = open_tracked_folder(folder, data());
    ASSERT_TRUE(opened);
    if (!opened->settings) opened->settings = read_snapshot_settings(folder, opened->shadow);
    // A mark no reading of the settings gives: kept only when they were not read again.
    opened->settings->oid_bytes = 99;
    c.change(folder, *opened);
    const auto again = reopen_tracked_folder(*opened);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->settings && again->settings->oid_bytes == 99, !c.opened_again);
    if (c.name == "a repository's own setting" || c.name == "the person's settings file") {
      EXPECT_FALSE(again->settings->content_as_is);
    } else if (c.name == "a plain folder's exclude file removed") {
      EXPECT_TRUE(fs::exists(shadow_excludes_file(again->git_dir)));
    } else if (c.name == "a plain folder made a repository") {
      EXPECT_FALSE(again->shadow);
    }
  }
}

TEST(GitCall, EveryCallTurnsOffHooksAndFsmonitorAndCarriesOnlyItsOwnGitVariables) {
  quarro::test::ScopedEnv leaked("GIT_DIR", "/elsewhere");
  quarro::test::ScopedEnv tunables("GLIBC_TUNABLES", "glibc.malloc.arena_max=2");
  GitCall call = git_call("/w", fs::path("/data/history/w-1"), {"write-tree"}, fs::path("/data/idx"));
  const auto argv = git_argv(call);
  const std::vector<std::string> head(argv.begin(), argv.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"}));
  EXPECT_EQ(argv.back(), "write-tree");
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : git_env(call)) {
    EXPECT_FALSE(env.contains(name)) << name;
    env[name] = value;
  }
  EXPECT_EQ(env["GIT_DIR"], "/data/history/w-1");
  EXPECT_EQ(env["GIT_WORK_TREE"], "/w");
  EXPECT_EQ(env["GIT_INDEX_FILE"], "/data/idx");
  // The heap pad comes first, so the caller's own tunables still win.
  EXPECT_EQ(env["GLIBC_TUNABLES"], "glibc.malloc.top_pad=67108864:glibc.malloc.arena_max=2");
  EXPECT_FALSE(git_env(git_call("/w", std::nullopt, {"status"})).empty());
  for (const auto& [name, value] : git_env(git_call("/w", std::nullopt, {"status"})))
    EXPECT_TRUE(name != "GIT_DIR" && name != "GIT_WORK_TREE" && name != "GIT_INDEX_FILE") << name;
}

}  // namespace
}  // namespace quarro::changes
