#include "changes/change_sweeper.h"

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "changes/change_list.h"
#include "changes/ledger.h"
#include "changes/snapshots.h"
#include "changes/undo_change.h"
#include "changes_fixture.h"

namespace quarro::changes {
namespace {

using namespace std::chrono_literals;

// A session's sweeper, driven the way the session engine drives it.
struct ChangeSweeper : test::ChangesFixture, ::testing::Test {
  std::shared_ptr<ChangeLedger> ledger = std::make_shared<ChangeLedger>();
  std::mutex mutex;
  std::vector<std::uint32_t> events;
  TaskRunner runner;

  ChangeSweeperLink start(const fs::path& folder) {
    auto baselines = take_baselines(folder.string(), data(), test::stand_in_checks());
    EXPECT_TRUE(baselines && !baselines->empty());
    SweeperSetup setup{.baselines = baselines.value_or(std::vector<Baseline>{}),
                       .folder = folder.string(),
                       .data_folder = data(),
                       .ledger = ledger,
                       .checks = test::stand_in_checks(),
                       .send_changed =
                           [this](std::uint32_t files) {
                             std::lock_guard lock(mutex);
                             events.push_back(files);
                           },
                       .sweep_delay = kSweepDelay};
    return start_change_sweeper(runner, std::move(setup));
  }
  std::vector<std::uint32_t> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST_F(ChangeSweeper, ASessionThatWritesThreeFilesCountsThreeBeforeDone) {
  init_repo(work(), {{"keep.txt", "k\n"}, {"edit.txt", "e\n"}});
  auto link = start(work());
  link.turn_begins();
  write(work() / "one.txt", "1\n");
  write(work() / "edit.txt", "E\n");
  write(work() / "sub" / "two.txt", "2\n");
  link.nudge();
  link.nudge();  // dropped or absorbed: one sweep serves the burst
  ASSERT_TRUE(link.final_count());
  EXPECT_EQ(seen().back(), 3u);

  // An undo lowers the next count by one.
  ASSERT_TRUE(undo_change(*ledger, (fs::canonical(work()) / "one.txt").string()));
  ASSERT_TRUE(link.final_count());
  EXPECT_EQ(seen().back(), 2u);
  link.close();
  runner.wait_idle();
}

// A file that git would have to hash whole (8 GiB here) would hold the session's start for minutes.
TEST_F(ChangeSweeper, UntrackedFilesAboveTheTextLimitAreJudgedByTheirStatAndNeverRead) {
  const auto sparse = [](const fs::path& file, off_t size) {
    quarro::test::write_file(file, "");
    ASSERT_EQ(::truncate(file.c_str(), size), 0);
  };
  for (const bool own_repo : {true, false}) {
    SCOPED_TRACE(own_repo ? "the project's repository" : "a shadow repository");
    const fs::path folder = work() / (own_repo ? "own" : "plain");
    if (own_repo) init_repo(folder, {{"a.txt", "a\n"}});
    else write(folder / "a.txt", "a\n");
    sparse(folder / "huge.bin", 8ll << 30);
    sparse(folder / "at-limit.bin", kMaxTextBytes);
    auto baselines = take_baselines(folder.string(), data(), test::stand_in_checks());
    ASSERT_TRUE(baselines && baselines->size() == 1u);
    auto tracked = open_tracked_folder(folder, data());
    ASSERT_TRUE(tracked);
    const auto listed = test::git(folder, {"--git-dir", tracked->git_dir.string(), "ls-tree", "-r", "--name-only",
                                           baselines->front().tree});
    EXPECT_EQ(listed, "a.txt\nat-limit.bin");

    // Nor does a session's sweep read one that appears later.
    auto link = start(folder);
    link.turn_begins();
    sparse(folder / "later.bin", kMaxTextBytes + 1);
    write(folder / "b.txt", "b\n");
    ASSERT_TRUE(link.final_count());
    EXPECT_EQ(seen().back(), 1u);
    link.close();
    runner.wait_idle();
  }
}

TEST_F(ChangeSweeper, AFinalCountWithNothingChangedStillReportsOnce) {
  init_repo(work(), {{"a.txt", "a\n"}});
  auto link = start(work());
  ASSERT_TRUE(link.final_count());
  EXPECT_EQ(seen(), std::vector<std::uint32_t>{0});
  link.close();
  runner.wait_idle();
  EXPECT_EQ(seen().size(), 1u) << "the closing sweep recorded nothing, so it reports nothing";
  EXPECT_FALSE(link.final_count()) << "a closed sweeper is not waited for";
}

TEST_F(ChangeSweeper, TheClosingSweepRecordsWhatTheLastToolLeft) {
  init_repo(work(), {});
  auto link = start(work());
  link.turn_begins();
  write(work() / "late.txt", "l\n");
  link.close();
  runner.wait_idle();
  EXPECT_EQ(seen(), std::vector<std::uint32_t>{1});
}

// What changes while no turn runs is the person's: taken into the baseline when the next turn
// begins, never recorded; a message sent while a turn runs begins nothing until that turn ends.
TEST_F(ChangeSweeper, ATurnsBeginningTakesThePersonsChangesOnlyWhileNoTurnRuns) {
  init_repo(work(), {{"a.txt", "a\n"}});
  auto link = start(work());
  const fs::path root = fs::canonical(work());
  const auto listed = [&] {
    std::vector<std::string> labels;
    for (const auto& row : scan_ledger(*ledger, root.string())) labels.push_back(row.label);
    return labels;
  };
  write(work() / "mine.txt", "m\n");
  write(work() / "a.txt", "a\nmine\n");
  link.turn_begins();
  write(work() / "agent.txt", "x\n");
  link.turn_begins();  // queued behind the running turn
  write(work() / "agent2.txt", "y\n");
  ASSERT_TRUE(link.final_count());
  EXPECT_EQ(listed(), (std::vector<std::string>{"agent.txt", "agent2.txt"}));

  link.turn_ended();
  link.turn_ended();
  write(work() / "agent.txt", "the person's now\n");
  write(work() / "mine2.txt", "m\n");
  link.turn_begins();
  ASSERT_TRUE(link.final_count());
  EXPECT_EQ(listed(), (std::vector<std::string>{"agent.txt", "agent2.txt"}));
  const auto records = ledger->changes.copy();
  EXPECT_TRUE(records->at(root / "agent.txt").superseded);
  EXPECT_FALSE(records->at(root / "agent2.txt").superseded);
  link.close();
  runner.wait_idle();
}

// The session's private index is made as the sweeper starts, not by the first turn's opening sweep,
// which then costs no more than a later turn's; what changed before the turn is still the person's.
TEST_F(ChangeSweeper, TheSessionsFirstSweepIsMadeBeforeItsFirstTurn) {
  init_repo(work(), {{"a.txt", "a\n"}});
  auto link = start(work());
  const auto indexes = [&] {
    std::error_code error;
    auto entries = fs::directory_iterator(data() / "change-index", error);
    return error ? 0 : std::distance(entries, fs::directory_iterator());
  };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (indexes() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_GT(indexes(), 0) << "no private index before the first turn";
  write(work() / "mine.txt", "m\n");
  link.turn_begins();
  write(work() / "agent.txt", "x\n");
  ASSERT_TRUE(link.final_count());
  std::vector<std::string> labels;
  for (const auto& row : scan_ledger(*ledger, fs::canonical(work()).string())) labels.push_back(row.label);
  EXPECT_EQ(labels, std::vector<std::string>{"agent.txt"});
  link.close();
  runner.wait_idle();
}

// A sweep asked for while no turn of the session runs (a tool's result or a count that comes after its
// turn ended) takes what changed since as the person's: never listed, and the next turn's change to
// such a file goes back no further than what the person left.
TEST_F(ChangeSweeper, ASweepWhileNoTurnRunsTakesWhatChangedAsThePersons) {
  init_repo(work(), {{"a.txt", "a\n"}});
  auto link = start(work());
  const fs::path root = fs::canonical(work());
  link.turn_begins();
  write(work() / "agent.txt", "x\n");
  ASSERT_TRUE(link.final_count());
  link.turn_ended();

  write(work() / "mine.txt", "m\n");
  write(work() / "a.txt", "a\nmine\n");
  link.nudge();
  ASSERT_TRUE(link.final_count());
  std::vector<std::string> labels;
  for (const auto& row : scan_ledger(*ledger, root.string())) labels.push_back(row.label);
  EXPECT_EQ(labels, std::vector<std::string>{"agent.txt"});

  link.turn_begins();
  write(work() / "a.txt", "b\nmine\n");
  ASSERT_TRUE(link.final_count());
  link.turn_ended();
  ASSERT_TRUE(undo_change(*ledger, (root / "a.txt").string()));
  EXPECT_EQ(quarro::test::read_file(work() / "a.txt"), "a\nmine\n");
  link.close();
  runner.wait_idle();
}

// A sweep of two folders when the system gives no more threads (the process limit of a user
// with no other process reached): each part that gets no thread of its own runs on the thread that
// asked, and the sweep ends without taking the program with it.
TEST_F(ChangeSweeper, ASweepWithNoThreadToBeHadEndsAndTheProgramGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  init_repo(work() / "one", {{"a.txt", "a\n"}});
  init_repo(work() / "two", {{"b.txt", "b\n"}});
  auto baselines = take_baselines(work().string(), data(), test::stand_in_checks());
  ASSERT_TRUE(baselines);
  ASSERT_EQ(baselines->size(), 2u);
  write(work() / "one" / "a.txt", "A\n");
  const auto sweep_with_no_threads = [&] {
    // A user no other process runs as; this process and two threads more: the two folders' parts
    // get one of those, their openings none.
    constexpr uid_t kNobodyElse = 2'999'999;
    const struct rlimit limit {3, 3};
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyElse, kNobodyElse, kNobodyElse) != 0 ||
        ::setresuid(kNobodyElse, kNobodyElse, kNobodyElse) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0)
      std::_Exit(2);
    SessionIndexes kept;
    ChangeLedger swept;
    (void)sweep_changes(work().string(), data(), *baselines, *baselines, swept, test::stand_in_checks(), &kept);
    std::_Exit(0);
  };
  EXPECT_EXIT(sweep_with_no_threads(), ::testing::ExitedWithCode(0), "");
}

TEST(ChangeSweeperLink, TheFinalCountWaitEndsAtItsLimitWhenNoSweeperAnswers) {
  auto signals = std::make_shared<Channel<WatchSignal>>(1);
  ChangeSweeperLink link(signals);
  EXPECT_FALSE(link.final_count(20ms));  // room in the channel, but nobody answers
  EXPECT_FALSE(link.final_count(20ms));  // the channel is full: no room comes
}

TEST(ChangedFilesNotice, NamesWhatTheListLeavesOut) {
  struct Case {
    std::uint64_t over_cap, not_text;
    std::optional<std::string> notice;
  } cases[] = {
      {0, 0, std::nullopt},
      {1, 0, "1 more changed file is not listed — the list stops at 500. Check the rest with git."},
      {3, 0, "3 more changed files are not listed — the list stops at 500. Check the rest with git."},
      {0, 1, "1 changed file is not listed here — quarro lists text files it can show you a before and after of."},
      {0, 2, "2 changed files are not listed here — quarro lists text files it can show you a before and after of."},
      {1, 1,
       "1 more changed files are not listed (the list stops at 500), and 1 more are not text quarro can show a before "
       "and after of. Check the rest with git."},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_files_notice_text(c.over_cap, c.not_text), c.notice);
}

TEST_F(ChangeSweeper, ASweepKeepsTheNoticeUnderTheFolderForTheListing) {
  init_repo(work(), {});
  auto baselines = take_baselines(work().string(), data(), test::stand_in_checks());
  ASSERT_TRUE(baselines);
  write(work() / "binary.bin", std::string("\xff\xfe", 2));
  write(work() / "text.txt", "t\n");
  Channel<WatchSignal> signals(1);
  auto [reply, answered] = make_oneshot<bool>();
  signals.send(WatchSignal{std::make_unique<OneShotSender<bool>>(std::move(reply))});
  signals.close();
  watch_changes(SweeperSetup{.baselines = *baselines, .folder = work().string(), .data_folder = data(),
                             .ledger = ledger, .checks = test::stand_in_checks(), .send_changed = {},
                             .sweep_delay = kSweepDelay},
                signals);
  EXPECT_TRUE(answered.wait());
  EXPECT_EQ(list_changes(*ledger, work().string(), data())["note"],
            "1 changed file is not listed here — quarro lists text files it can show you a before and after of.");
}

// A turn begun beside its sweeps: the message goes at once and asks for none. Each tool that can
// change files unrecorded asks afresh for the sweep that takes the person's changes in, and waits
// until the sweeper has answered, its answer can no longer come, or the session is stopped.
TEST(OpeningSweep, EachCommandWaitsForAFreshSweepOfItsOwn) {
  struct Case {
    std::string name;
    std::function<void(std::optional<WatchSignal>& signal, std::stop_source& stop)> then;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the sweeper answers", [](auto& signal, auto&) { signal->reply->send(true); }, true},
      {"the sweeper drops the answer", [](auto& signal, auto&) { signal.reset(); }, true},
      {"the session is stopped", [](auto&, auto& stop) { stop.request_stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signals = std::make_shared<Channel<WatchSignal>>(1);
    ChangeSweeperLink link(signals);
    OpeningSweep opening;
    link.bind(opening, 60s);
    std::stop_source stop;
    link.turn_begins_beside();
    EXPECT_FALSE(signals->try_recv()) << "a sweep was asked for before any command";
    for (int command = 0; command < 2; ++command) {
      auto waiting = std::async(std::launch::async, [&] { return opening.take_in(stop.get_token()); });
      auto signal = signals->recv();
      ASSERT_TRUE(signal && signal->turn_begins && signal->reply);
      EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "a command went ahead of its sweep";
      auto recording = std::async(std::launch::async, [&] { return opening.wait_asked(stop.get_token()); });
      EXPECT_EQ(recording.wait_for(10ms), std::future_status::timeout) << "a recording tool raced the sweep";
      c.then(signal, stop);
      EXPECT_EQ(waiting.get(), c.passes);
      EXPECT_EQ(recording.get(), c.passes);
      if (!c.passes) break;
    }
  }
}

// The sweep before the person is asked records the turn's changes so far, and is asked for only
// where some tool of the turn may have changed files unrecorded.
TEST(OpeningSweep, TheSweepBeforeTheCardIsAskedOnlyAfterAToolThatRecordsNothing) {
  auto signals = std::make_shared<Channel<WatchSignal>>(1);
  auto turns = std::make_shared<TurnTally>();
  turns->tools_told = true;
  ChangeSweeperLink link(signals, turns);
  OpeningSweep opening;
  link.bind(opening, 60s);
  EXPECT_TRUE(opening.settle({}));
  link.turn_begins_beside();
  EXPECT_TRUE(opening.settle({}));
  EXPECT_FALSE(signals->try_recv()) << "swept with nothing of the agent's to find";
  turns->other_writer_starts();
  auto settling = std::async(std::launch::async, [&] { return opening.settle({}); });
  auto signal = signals->recv();
  ASSERT_TRUE(signal && !signal->turn_begins && signal->reply);
  signal->reply->send(true);
  EXPECT_TRUE(settling.get());
}

// The count that ends a turn whose tools recorded all they changed comes from the ledger at once,
// not from behind a sweep the sweeper is busy with (the session start's); after a command it is the
// sweeper's.
TEST(ChangeSweeperLink, TheCountOfATurnOfRecordingToolsDoesNotWaitForTheSweeper) {
  auto signals = std::make_shared<Channel<WatchSignal>>(1);
  ASSERT_TRUE(signals->try_send(WatchSignal{}));  // full: the sweeper is busy
  auto turns = std::make_shared<TurnTally>();
  turns->tools_told = true;
  int counted = 0;
  ChangeSweeperLink link(signals, turns, [&] { ++counted; });
  link.turn_begins_beside();
  EXPECT_TRUE(link.final_count(60s));
  EXPECT_EQ(counted, 1);
  turns->other_writer_starts();
  EXPECT_FALSE(link.final_count(20ms)) << "a command's count went past the sweeper";
  EXPECT_EQ(counted, 1);
}

}  // namespace
}  // namespace quarro::changes
