#include "base/task_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quarro {
namespace {

using namespace std::chrono_literals;

// Parks a task until its stop token fires; the timeout is only a hang guard.
void park(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, 60s, [] { return false; });
}

TEST(TaskRunner, RunsAsManyBlockedTasksAtOnceAsAreSpawned) {
  // Each task waits for all the others: a fixed pool smaller than this would never finish.
  constexpr int kTasks = 64;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::atomic<int> saw_all{0};
  TaskRunner runner;
  for (int i = 0; i < kTasks; ++i) {
    runner.spawn([&](std::stop_token) {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      if (all_started.wait_for(lock, 60s, [&] { return started == kTasks; })) ++saw_all;
    });
  }
  runner.wait_idle();
  EXPECT_EQ(saw_all, kTasks);
}

TEST(TaskRunner, RequestStopReachesRunningTasksOnly) {
  TaskRunner runner;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    runner.spawn([&](std::stop_token stop) {
      park(stop);
      if (stop.stop_requested()) ++stopped;
    });
  }
  runner.request_stop();
  runner.wait_idle();
  EXPECT_EQ(stopped, 3);

  std::atomic<bool> later_stopped{true};
  runner.spawn([&](std::stop_token stop) { later_stopped = stop.stop_requested(); });
  runner.wait_idle();
  EXPECT_FALSE(later_stopped);
}

TEST(TaskRunner, DestructionStopsAndJoinsTasks) {
  std::atomic<bool> finished{false};
  {
    TaskRunner runner;
    runner.spawn([&](std::stop_token stop) {
      park(stop);
      finished = stop.stop_requested();
    });
  }
  EXPECT_TRUE(finished);
}

TEST(TaskRunner, AFailingTaskIsReportedAndOthersGoOn) {
  TaskRunner runner;
  std::atomic<bool> other_ran{false};
  testing::internal::CaptureStderr();
  runner.spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  runner.spawn([](std::stop_token) { throw 42; });
  runner.wait_idle();
  runner.spawn([&](std::stop_token) { other_ran = true; });
  runner.wait_idle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task failed: boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("task failed: unknown error\n"), std::string::npos) << err;
  EXPECT_TRUE(other_ran);
}

TEST(TaskRunner, ATaskAndItsCapturesAreGoneWhenIdle) {
  // Captured reply senders must be released by then, or their receivers would wait forever.
  TaskRunner runner;
  auto captured = std::make_shared<int>(0);
  runner.spawn([captured](std::stop_token) {});
  runner.wait_idle();
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(TaskRunner, RequestsBeyondTheBoundWaitInLineUntilOneFinishes) {
  constexpr int kRequests = 20;
  TaskRunner runner(2);
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most_running = 0;
  std::vector<int> started;
  std::atomic<int> refused{0};
  for (int i = 0; i < kRequests; ++i) {
    runner.submit(
        [&, i](std::stop_token) {
          std::unique_lock lock(mutex);
          started.push_back(i);
          most_running = std::max(most_running, ++running);
          changed.notify_all();
          changed.wait_for(lock, 60s, [&] { return open; });
          --running;
        },
        [&](const std::string&) { ++refused; });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return running == 2; }));
    // The first two in line run (in either order); the rest wait.
    EXPECT_EQ(std::set<int>(started.begin(), started.end()), (std::set<int>{0, 1}));
    EXPECT_EQ(runner.requests_running(), 2u);
    open = true;
    changed.notify_all();
  }
  runner.wait_idle();
  EXPECT_EQ(most_running, 2);
  EXPECT_EQ(std::set<int>(started.begin(), started.end()).size(), std::size_t{kRequests});
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(runner.requests_running(), 0u);
}

TEST(TaskRunner, ARequestWaitingForWorkItSpawnsFinishesAtTheBound) {
  // Spawned work never waits behind requests, so a full line of requests that each wait for their
  // own transfer still drains.
  TaskRunner runner(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    runner.submit(
        [&](std::stop_token) {
          std::promise<int> transfer;
          auto result = transfer.get_future();
          runner.spawn([&](std::stop_token) { transfer.set_value(7); });
          if (result.wait_for(60s) == std::future_status::ready && result.get() == 7) ++done;
        },
        [](const std::string&) {});
  }
  runner.wait_idle();
  EXPECT_EQ(done, 4);
}

TEST(TaskRunner, RequestStopReachesWaitingRequestsToo) {
  TaskRunner runner(1);
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    runner.submit(
        [&](std::stop_token stop) {
          park(stop);
          if (stop.stop_requested()) ++stopped;
        },
        [](const std::string&) {});
  }
  runner.request_stop();
  runner.wait_idle();
  EXPECT_EQ(stopped, 3);
}

// Polls until `done` holds; false after a minute, which only a hang reaches.
template <class Done>
bool eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts the threads that touched it as they end, after their thread-local state is destroyed.
struct ExitCount {
  std::atomic<int>* ended = nullptr;
  ~ExitCount() {
    if (ended) ++*ended;
  }
};
thread_local ExitCount exit_count;

TEST(TaskRunner, AThreadWhoseTaskEndedTakesUpTheNextTaskAndRequest) {
  TaskRunner runner;
  std::vector<std::thread::id> threads(3);
  runner.spawn([&](std::stop_token) { threads[0] = std::this_thread::get_id(); });
  ASSERT_TRUE(eventually([&] { return runner.threads_waiting() == 1; }));
  runner.spawn([&](std::stop_token) { threads[1] = std::this_thread::get_id(); });
  ASSERT_TRUE(eventually([&] { return runner.threads_waiting() == 1; }));
  runner.submit([&](std::stop_token) { threads[2] = std::this_thread::get_id(); }, [](const std::string&) {});
  ASSERT_TRUE(eventually([&] { return runner.threads_waiting() == 1; }));
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
  EXPECT_EQ(runner.requests_running(), 0u);
}

// Threads waiting for work hold what their tasks left behind (a library's per-thread state): they end,
// at once and not after their waiting time, before wait_idle or the runner's destruction returns.
TEST(TaskRunner, WaitingThreadsHaveEndedWhenTheRunnerIsIdleOrGone) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed" : "wait_idle");
    std::atomic<int> ended{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const auto task = [&](std::stop_token) {
      exit_count.ended = &ended;
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    };
    const auto started = std::chrono::steady_clock::now();
    {
      TaskRunner runner(TaskRunner::kMaxRequests, std::chrono::hours(1));
      runner.spawn(task);
      runner.spawn(task);
      runner.submit(task, [](const std::string&) {});
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !threads.empty() && runner.threads_waiting() == threads.size() && runner.requests_running() == 0;
      }));
      if (!destroyed) {
        runner.wait_idle();
        EXPECT_EQ(runner.threads_waiting(), 0u);
        EXPECT_EQ(ended, static_cast<int>(threads.size()));
      }
    }
    EXPECT_EQ(ended, static_cast<int>(threads.size()));
    // Far below the hour the threads would otherwise wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  }
}

TEST(TaskRunner, AThreadEndsWhenNoTaskCameInItsWaitingTime) {
  std::atomic<int> ended{0};
  TaskRunner runner(TaskRunner::kMaxRequests, 20ms);
  runner.spawn([&](std::stop_token) { exit_count.ended = &ended; });
  EXPECT_TRUE(eventually([&] { return ended == 1; }));
  EXPECT_EQ(runner.threads_waiting(), 0u);
}

// The last waiting thread hands memory back before it ends, still counted as running; a task given
// meanwhile that finds no thread to start on waits in line for it, and runs after the trim.
TEST(TaskRunner, ATaskGivenWhileTheLastWaitingThreadHandsMemoryBackRuns) {
  std::mutex mutex;
  std::condition_variable changed;
  int hand_backs = 0;
  bool trim_may_end = false, threads_fail = false;
  TaskRunnerSystem system;
  // The first hand-back is the waiting thread's, the second the one before it ends: that one is held.
  system.hand_back = [&] {
    std::unique_lock lock(mutex);
    ++hand_backs;
    changed.notify_all();
    if (hand_backs == 2) changed.wait(lock, [&] { return trim_may_end; });
  };
  system.start_thread = [&](std::function<void()> body) {
    std::lock_guard lock(mutex);
    if (threads_fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(body));
  };
  TaskRunner runner(TaskRunner::kMaxRequests, 20ms, system);
  runner.spawn([](std::stop_token) {});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return hand_backs == 2; }));
    threads_fail = true;
  }
  std::atomic<bool> ran{false}, refused{false};
  runner.submit([&](std::stop_token) { ran = true; }, [&](const std::string&) { refused = true; });
  {
    std::lock_guard lock(mutex);
    trim_may_end = true;
  }
  changed.notify_all();
  EXPECT_TRUE(eventually([&] { return ran || refused; }));
  EXPECT_TRUE(ran);
  // A thread made for new work takes up what would otherwise be stranded, so the runner can end.
  {
    std::lock_guard lock(mutex);
    threads_fail = false;
  }
  runner.spawn([](std::stop_token) {});
}

// This process's resident memory, as the kernel counts it.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs a request that fills and frees 32 MiB on the runner; this process's resident bytes just after.
std::size_t resident_after_a_burst(TaskRunner& runner, std::unique_ptr<char[]>& kept) {
  constexpr std::size_t kBlocks = 32 * 1024, kBlockBytes = 1024;
  std::promise<std::size_t> resident_after_freeing;
  runner.submit(
      [&](std::stop_token) {
        std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
        for (auto& block : blocks) {
          block = std::make_unique<char[]>(kBlockBytes);
          std::memset(block.get(), 1, kBlockBytes);
        }
        // The last block stays, so what is freed is not at the heap's end, which free() hands back itself.
        kept = std::move(blocks.back());
        blocks.clear();
        resident_after_freeing.set_value(resident_bytes());
      },
      [](const std::string&) {});
  return resident_after_freeing.get_future().get();
}

constexpr std::size_t kBurstBytes = 32 * 1024 * 1024;

TEST(TaskRunner, WhatABurstOfWorkFreedGoesBackWhenItsLastWaitingThreadEnds) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps what it frees";
#endif
  TaskRunner runner(TaskRunner::kMaxRequests, 20ms);
  // Long work, as a watcher's, keeps one of the runner's threads busy throughout.
  runner.spawn(park);
  std::unique_ptr<char[]> kept;
  const std::size_t resident = resident_after_a_burst(runner, kept);
  EXPECT_TRUE(eventually([&] { return resident_bytes() + kBurstBytes / 2 < resident; }))
      << "resident: " << resident << " bytes after freeing, " << resident_bytes() << " now";
}

// A thread waits seconds for a next task; what its work freed goes back long before it ends.
TEST(TaskRunner, WhatABurstOfWorkFreedGoesBackWhileItsThreadStillWaits) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps what it frees";
#endif
  TaskRunner runner;
  runner.spawn(park);
  std::unique_ptr<char[]> kept;
  const std::size_t resident = resident_after_a_burst(runner, kept);
  std::size_t waiting = 0;
  bool parked = false;
  EXPECT_TRUE(eventually([&] {
    waiting = runner.threads_waiting();
    parked = parked || waiting == 1;
    return (parked && resident_bytes() + kBurstBytes / 2 < resident) || (parked && waiting == 0);
  }));
  EXPECT_EQ(waiting, 1u) << "resident: " << resident << " bytes after freeing, " << resident_bytes()
                         << " now; the memory went back only as the waiting thread ended";
  runner.request_stop();
}

TEST(TaskRunner, WaitIdleWithNothingRunningReturns) {
  TaskRunner runner;
  runner.wait_idle();
  task_runner().wait_idle();
}

}  // namespace
}  // namespace quarro
