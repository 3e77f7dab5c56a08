// What undo writes after a real sweep recorded the agent's turn: only inside the folder, never
// half a file, and with no wider mode than the file had.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "changes/change_list.h"
#include "changes/change_sweeper.h"
#include "changes/ledger.h"
#include "changes/snapshots.h"
#include "changes_fixture.h"

namespace quarro::changes {
namespace {

struct UndoWrites : test::ChangesFixture, ::testing::Test {
  std::shared_ptr<ChangeLedger> ledger = std::make_shared<ChangeLedger>();
  TaskRunner runner;

  // One turn of a session on the folder: `act` is what the agent's tools do while it runs, and the
  // turn's final sweep records it.
  void agent_turn(const fs::path& folder, const std::function<void()>& act) {
    auto baselines = take_baselines(folder.string(), data(), test::stand_in_checks());
    ASSERT_TRUE(baselines && !baselines->empty());
    SweeperSetup setup{.baselines = std::move(*baselines),
                       .folder = folder.string(),
                       .data_folder = data(),
                       .ledger = ledger,
                       .checks = test::stand_in_checks(),
                       .send_changed = [](std::uint32_t) {},
                       .sweep_delay = kSweepDelay};
    auto link = start_change_sweeper(runner, std::move(setup));
    link.turn_begins();
    act();
    EXPECT_TRUE(link.final_count());
    link.turn_ended();
    link.close();
    runner.wait_idle();
  }
  std::expected<std::string, std::string> undo(const fs::path& folder, const std::string& label) {
    return undo_change(*ledger, (fs::canonical(folder) / label).string());
  }
  static mode_t mode_of(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
  }
};

std::string listing(const fs::path& folder) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out += entry.path().lexically_relative(folder).string() + "=" +
           (entry.is_regular_file() ? quarro::test::read_file(entry.path()) : std::string("/")) + "\n";
  return out;
}

// A folder on the way to a recorded file swapped for a link, by a command of the agent's or by the
// person: undo would put back, rewrite or delete a file wherever the link leads.
TEST_F(UndoWrites, UndoNeverWritesThroughALinkedFolder) {
  struct Case {
    std::string name;    // what the agent did
    std::string label;   // the recorded file
    std::string linked;  // the folder then made a link
    std::function<void(const fs::path& folder)> act;
  };
  const Case cases[] = {
      {"deleted", "sub/config", "sub", [](const fs::path& folder) { fs::remove(folder / "sub/config"); }},
      {"edited", "deep/er/notes.txt", "deep",
       [&](const fs::path& folder) { write(folder / "deep/er/notes.txt", "agent\n"); }},
      {"created", "made/new.txt", "made", [&](const fs::path& folder) { write(folder / "made/new.txt", "new\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = work() / c.name;  // a file of the agent's, then a link in its folder's place
    init_repo(folder, {{"sub/config", "Host *\n"}, {"deep/er/notes.txt", "person\n"}, {"made/keep.txt", "k\n"}});
    agent_turn(folder, [&] { c.act(folder); });

    // Outside, a folder that holds what the agent left, so that the file looks unchanged through the link.
    const fs::path outside = temp().path() / ("outside-" + c.name);
    const fs::path recorded = folder / c.label;
    const fs::path linked = folder / c.linked;
    const fs::path within = recorded.lexically_relative(linked);
    fs::create_directories(outside / within.parent_path());
    if (fs::exists(recorded)) fs::copy_file(recorded, outside / within);
    fs::remove_all(linked);
    fs::create_directory_symlink(outside, linked);
    const std::string before = listing(outside);

    auto refused = undo(folder, c.label);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("`{}` is reached through a link, which could lead outside the folder, so "
                                           "quarro will not write there. Left alone.",
                                           c.label));
    EXPECT_EQ(listing(outside), before);
  }
}

// A deleted script comes back executable as git kept it, a deleted secrets file readable by its
// owner alone, and a file put back in place keeps its own mode.
TEST_F(UndoWrites, AFilePutBackIsNeverWiderThanItWas) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    std::string file;
    mode_t had;
    bool deleted;
    mode_t back;
  };
  const Case cases[] = {
      {"run.sh", 0755, true, 0777 & ~mask},
      {"secrets.txt", 0600, true, 0600 & ~mask},
      {"own.txt", 0640, false, 0640},
      {"tool.sh", 0700, false, 0700},
  };
  for (const bool own_repo : {true, false}) {
    SCOPED_TRACE(own_repo ? "the project's repository" : "a shadow repository");
    const fs::path folder = work() / (own_repo ? "own" : "plain");
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& c : cases) {
      files.emplace_back(c.file, c.file + " as it was\n");
      write(folder / c.file, files.back().second);
      fs::permissions(folder / c.file, static_cast<fs::perms>(c.had));
    }
    if (own_repo) init_repo(folder, files);  // committed with the modes they have
    agent_turn(folder, [&] {
      for (const auto& c : cases) {
        if (c.deleted)
          fs::remove(folder / c.file);
        else
          write(folder / c.file, "the agent's\n");
      }
    });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      auto done = undo(folder, c.file);
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(quarro::test::read_file(folder / c.file), c.file + " as it was\n");
      EXPECT_EQ(mode_of(folder / c.file), c.back);
    }
  }
}

// A small disk of its own (we run as root), filled while undo writes a 1.6 MB file back.
class FullDisk : public UndoWrites {
 protected:
  fs::path disk = temp().path() / "disk";
  bool mounted = false;
  void SetUp() override {
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,mode=0755"), 0)
        << std::strerror(errno) << " (this test needs to run as root)";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }
  // Fills what is left of the disk; answers the file that did.
  fs::path fill() {
    const fs::path filler = disk / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return filler;
  }
};

TEST_F(FullDisk, UndoOnAFullDiskLeavesTheFileWholeAndARetryWorks) {
  const fs::path folder = disk / "work";
  std::string original;
  for (int line = 0; original.size() < 1'596'000u; ++line) original += fmt::format("line {:07} of the log\n", line);
  write(folder / "big.txt", original);
  agent_turn(folder, [&] { write(folder / "big.txt", "short\n"); });

  const fs::path filler = fill();
  auto refused = undo(folder, "big.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not restore big.txt: No space left on device");
  EXPECT_EQ(quarro::test::read_file(folder / "big.txt"), "short\n");
  EXPECT_EQ(listing(folder), "big.txt=short\n\n") << "no temporary is left behind";

  fs::remove(filler);
  auto done = undo(folder, "big.txt");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Restored big.txt to how it was.");
  EXPECT_TRUE(quarro::test::read_file(folder / "big.txt") == original) << "the whole file is back";
}

}  // namespace
}  // namespace quarro::changes
