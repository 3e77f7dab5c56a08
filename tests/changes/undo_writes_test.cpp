// What undo writes after a real sweep recorded the agent's turn: only inside the folder, never
// half a file, and with no wider mode than the file had.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/file_io.h"
#include "base/temporary_files.h"
#include "changes/change_sweeper.h"
#include "changes/ledger.h"
#include "changes/snapshots.h"
#include "changes/undo_change.h"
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

// Hands each inotify event of `fd` to `seen` until `done` answers true, or, once `stop` is set, until
// none is left queued: a loaded machine may run the watching thread late.
void watch_events(int fd, const std::atomic<bool>& stop, const std::function<bool()>& done,
                  const std::function<void(const inotify_event&)>& seen) {
  alignas(inotify_event) char buffer[4096];
  while (!done()) {
    const bool last = stop;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, last ? 0 : 50) <= 0) {
      if (last) break;
      continue;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; got > 0 && at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      seen(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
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

// A deleted script comes back executable as git kept it; a deleted file the person's repository
// tracks comes back as git's checkout gives it, and one only a snapshot kept (a secrets file, say)
// readable by its owner alone; a file put back in place keeps its own mode.
TEST_F(UndoWrites, AFilePutBackIsNeverWiderThanItWas) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    std::string file;
    mode_t had;
    bool deleted;
    mode_t back;       // in the project's repository
    mode_t untracked;  // in a shadow repository
  };
  const Case cases[] = {
      {"run.sh", 0755, true, 0777 & ~mask, 0777 & ~mask},
      {"secrets.txt", 0600, true, 0666 & ~mask, 0600 & ~mask},
      {"own.txt", 0640, false, 0640, 0640},
      {"tool.sh", 0700, false, 0700, 0700},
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
      EXPECT_EQ(mode_of(folder / c.file), own_repo ? c.back : c.untracked);
    }
  }
}

// The person's program appends a line to a file the moment Undo starts its copy beside it, as a log
// or an editor's save might: Undo either finds the file as the agent left it and puts it back, with
// their line after it, or leaves it alone. Their line is never lost.
TEST_F(UndoWrites, UndoBesideAWriterWhoAppendsLosesNoLine) {
  const fs::path folder = work() / "appending";
  constexpr int kFiles = 12;
  // Large enough that Undo's copy takes a while to write.
  std::string before;
  for (int line = 0; before.size() < 1'500'000u; ++line) before += fmt::format("line {:07} as it was\n", line);
  const auto name = [](int i) { return fmt::format("log{}.txt", i); };
  for (int i = 0; i < kFiles; ++i) write(folder / name(i), before);
  agent_turn(folder, [&] {
    for (int i = 0; i < kFiles; ++i) write(folder / name(i), "the agent's\n");
  });

  const UniqueFd watch{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  ASSERT_GE(watch.fd, 0);
  ASSERT_GE(::inotify_add_watch(watch.fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  int put_back = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(name(i));
    const fs::path file = folder / name(i);
    const std::string line = fmt::format("my line {}\n", i);
    std::atomic<bool> stop{false}, appended{false};
    std::jthread writer([&] {
      const std::string prefix = "." + name(i) + ".quarro-";
      watch_events(watch.fd, stop, [&] { return appended.load(); }, [&](const inotify_event& event) {
        if (event.len > 0 && std::string_view(event.name).starts_with(prefix) && !appended) {
          const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          if (fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) appended = true;
          if (fd >= 0) ::close(fd);
        }
      });
    });
    auto said = undo(folder, name(i));
    stop = true;
    writer.join();
    const std::string now = quarro::test::read_file(file);
    ASSERT_TRUE(appended) << "the writer never saw Undo's copy";
    EXPECT_TRUE(now.ends_with(line)) << "the person's line is lost";
    if (said) {
      ++put_back;
      EXPECT_TRUE(now == before + line) << "not the earlier bytes with the person's line after them";
    } else {
      EXPECT_EQ(said.error(), fmt::format("`{}` has changed since the agent wrote it, so undoing would throw away "
                                          "whatever happened after. Left alone.",
                                          name(i)));
      EXPECT_EQ(now, "the agent's\n" + line);
    }
  }
  RecordProperty("put_back", put_back);
  std::string left;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().native().starts_with(".")) left += entry.path().filename().string() + " ";
  EXPECT_EQ(left, "") << "no temporary is left behind";
}

// The person's program saves (by a rename, as editors do) the moment Undo starts its copy beside the
// file, and again the moment Undo swaps its copy in: the first save makes Undo's check refuse, and the
// second lands while the check runs. Whatever they saved last is never lost: it stays in the file's
// place, and the version Undo took out is kept beside it.
TEST_F(UndoWrites, ASaveDuringUndosCheckIsNeverLost) {
  const fs::path folder = work() / "saving";
  constexpr int kFiles = 12;
  // Large enough that Undo's check takes a while to read; the saves are as long, so that it reads on.
  std::string agents;
  for (int line = 0; agents.size() < 1'500'000u; ++line) agents += fmt::format("line {:07} the agent's\n", line);
  const auto save = [&](int n) { return agents.substr(0, agents.size() - 2) + std::to_string(n) + "\n"; };
  const auto name = [](int i) { return fmt::format("doc{}.txt", i); };
  for (int i = 0; i < kFiles; ++i) write(folder / name(i), "as it was\n");
  agent_turn(folder, [&] {
    for (int i = 0; i < kFiles; ++i) write(folder / name(i), agents);
  });

  const UniqueFd watch{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  ASSERT_GE(watch.fd, 0);
  ASSERT_GE(::inotify_add_watch(watch.fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  int kept = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(name(i));
    const fs::path file = folder / name(i);
    // Each save written ahead, so that it lands at once.
    for (int n = 1; n <= 2; ++n) write(folder / fmt::format("save{}", n), save(n));
    std::atomic<bool> stop{false};
    std::atomic<int> saved{0};
    std::jthread saver([&] {
      const std::string prefix = "." + name(i) + ".quarro-";
      watch_events(watch.fd, stop, [&] { return saved >= 2; }, [&](const inotify_event& event) {
        // Undo's copy made (a create), then swapped in (a move to its name).
        const bool undo_acts = event.len > 0 && std::string_view(event.name).starts_with(prefix) &&
                               (saved == 0 ? (event.mask & IN_CREATE) != 0 : (event.mask & IN_MOVED_TO) != 0);
        if (undo_acts && saved < 2 && ::rename((folder / fmt::format("save{}", saved + 1)).c_str(), file.c_str()) == 0)
          ++saved;
      });
    });
    auto said = undo(folder, name(i));
    stop = true;
    saver.join();
    ASSERT_GT(saved, 0) << "the saver never saw Undo's copy";
    const std::string last = save(saved);
    std::string beside;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string other = entry.path().filename().string();
      if (other.starts_with("." + name(i) + ".quarro-")) {
        EXPECT_FALSE(is_temporary_name(other)) << "a temporary is left behind";
        beside = quarro::test::read_file(entry.path());
        fs::remove(entry.path());
      }
    }
    const std::string now = quarro::test::read_file(file);
    EXPECT_TRUE(now == last || beside == last) << "the person's last save is lost";
    if (said) {
      EXPECT_TRUE(now == "as it was\n" || now == last) << "neither what Undo put back nor the person's save";
    } else if (!beside.empty()) {
      ++kept;
      EXPECT_NE(said.error().find("is now `"), std::string::npos) << said.error();
    }
    fs::remove(folder / "save1");
    fs::remove(folder / "save2");
  }
  RecordProperty("kept", kept);
}

// A Write killed midway leaves its temporary beside the file; the next opening of the folder (a
// session's start) or sweep removes it, and nothing else: not a temporary another process is writing
// now, nor a file of the person's that only looks like one.
TEST_F(UndoWrites, AKilledWritersTemporaryGoesWhenTheFolderIsNextOpened) {
  const fs::path folder = work() / "killed";
  write(folder / "notes.txt", "notes\n");
  write(folder / "sub/deep.txt", "deep\n");
  init_repo(folder, {{"notes.txt", "notes\n"}});
  // A writer in a process of its own, stopped midway through its bytes; killed when asked.
  const auto writer = [](const fs::path& file) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      auto fill = [&](int fd) -> std::expected<void, std::error_code> {
        (void)write_all(fd, std::string(1 << 20, 'x'));
        (void)::write(ready[1], "r", 1);
        for (;;) ::pause();
      };
      const UniqueFd dir{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      (void)write_file_atomic_at(dir.fd, file.filename(), fill);
      ::_exit(1);
    }
    ::close(ready[1]);
    char got = 0;
    EXPECT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    return child;
  };
  const auto end = [](pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  };
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string relative = entry.path().lexically_relative(folder).string();
      if (entry.path().filename().native().find(".quarro-") != std::string::npos) names.push_back(relative);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // Names that only look like a temporary's, and a folder and a link named as one.
  const std::vector<std::string> persons = {".notes.txt.quarro-0123456789", "notes.txt.quarro-0123456789ab",
                                            ".notes.txt.quarro-0123456789AB", ".notes.txt.quarro-0123456789abc"};
  for (const auto& name : persons) write(folder / name, "mine\n");
  fs::create_directories(folder / ".dir.quarro-0123456789ab");
  write(folder / ".dir.quarro-0123456789ab/inside.txt", "mine\n");
  fs::create_symlink("notes.txt", folder / ".link.quarro-0123456789ab");

  end(writer(folder / "notes.txt"));
  end(writer(folder / "sub/deep.txt"));
  const pid_t live = writer(folder / "new.txt");
  // Ended whatever the test finds, so that no writer outlives it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{live};
  std::vector<std::string> expected = persons;
  expected.push_back(".dir.quarro-0123456789ab");
  expected.push_back(".link.quarro-0123456789ab");
  std::sort(expected.begin(), expected.end());
  auto before = temporaries();
  ASSERT_EQ(before.size(), expected.size() + 3) << "a killed Write leaves its temporary";

  // A session's start opens the folder.
  ASSERT_TRUE(take_baselines(folder.string(), data(), test::stand_in_checks()));
  auto left = temporaries();
  ASSERT_EQ(left.size(), expected.size() + 1) << "only the live writer's temporary stays";
  const auto live_temporary = std::ranges::find_if(left, [](const std::string& name) { return name.starts_with(".new.txt."); });
  ASSERT_NE(live_temporary, left.end());
  left.erase(live_temporary);
  EXPECT_EQ(left, expected);

  // Killed too, its temporary goes when the folder is next opened; one killed during a turn goes at
  // that turn's sweep.
  end(std::exchange(reaper.pid, 0));
  agent_turn(folder, [&] { end(writer(folder / "sub/late.txt")); });
  EXPECT_EQ(temporaries(), expected);
  EXPECT_EQ(quarro::test::read_file(folder / "notes.txt"), "notes\n");
  EXPECT_EQ(ledger->changes.read().value()->size(), 0u) << "no temporary was taken for a change";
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
