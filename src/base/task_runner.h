// Runs asynchronous commands and background tasks on threads of their own, with stop tokens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quarro {

void hand_back_freed_memory();

// A task runner's two calls on the system, which a test replaces to reach their rare outcomes.
struct TaskRunnerSystem {
  std::function<void()> hand_back = hand_back_freed_memory;
  std::function<std::jthread(std::function<void()>)> start_thread = [](std::function<void()> body) {
    return std::jthread(std::move(body));
  };
};

// Two kinds of work, so that a bound on one can never deadlock:
// - spawn: work that a running task or the app itself waits for (a transfer, a stream pump, a
//   watcher). It starts at once on a thread of its own, never behind anything.
// - submit: a request from the front end. At most max_requests of them run at once; the rest wait
//   in line in arrival order, and a finishing request's thread takes up the next one. A request
//   may wait for work it spawns (which starts at once) and for the user, whose answers arrive as
//   synchronous commands on the caller's thread; it never waits for another request, so the
//   requests that are running always finish and the line always moves.
// A thread whose work is done waits a while for more before it ends, so that the few tasks every
// turn starts (a command, a transfer, its reader) find one ready rather than wait for a new one.
// Waiting for the runner to go idle ends those threads too: after wait_idle no thread of the runner
// is left, so what they hold (a library's per-thread state) is gone before the program's end.
// When a waiting thread has had no work for a moment, and again when the last one ends for want of
// work, the memory the work freed goes back to the system.
// When no thread can be made, work waits in line for a thread that finishes; only when none runs
// to take it up is it refused: a request through its `refused` callback, spawned work on standard error.
class TaskRunner {
 public:
  using Task = std::function<void(std::stop_token)>;
  using Refused = std::function<void(const std::string& reason)>;

  static constexpr std::size_t kMaxRequests = 64;
  // How long a thread with nothing to do waits for a next task before it ends.
  static constexpr std::chrono::milliseconds kParkedFor{5000};
  // How long a thread with nothing to do waits before it hands back what the work before freed.
  static constexpr std::chrono::milliseconds kHandBackAfter{50};

  explicit TaskRunner(std::size_t max_requests = kMaxRequests, std::chrono::milliseconds parked_for = kParkedFor,
                      TaskRunnerSystem system = {})
      : max_requests_(max_requests), parked_for_(parked_for), system_(std::move(system)) {}
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Requests stop and waits for every task, waiting ones included, and for every thread to end.
  ~TaskRunner();

  // A task that throws is reported on standard error as "task failed: …"; the others go on.
  void spawn(Task task);

  // Runs a request's task now or after the requests ahead of it; `refused` is called instead
  // (exactly when the task will never run) with the reason.
  void submit(Task task, Refused refused);

  // Requests stop on the tasks running or waiting now; tasks given later start with a fresh token.
  void request_stop();

  // Blocks until no task runs or waits and every thread of the runner has ended and been joined.
  // Not to be called from inside a task.
  void wait_idle();

  // Requests running now; for tests.
  std::size_t requests_running() const;
  // Threads waiting for a next task; for tests.
  std::size_t threads_waiting() const;

 private:
  struct Job {
    Task task;
    Refused refused;
    std::stop_source stop;
    bool request = false;
  };
  struct Worker {
    std::jthread thread;
    // Handed over at start or to a parked thread; stays here when the thread cannot be made.
    std::optional<Job> first;
    std::stop_source stop;  // of the job it runs now
    std::condition_variable handed;  // a parked thread's wake-up
  };
  using Workers = std::list<Worker>;

  void work(Workers::iterator self);
  // The next job that may start now: spawned work first, then a request while below the bound.
  std::optional<Job> next_job();
  // Jobs that will never run, and why.
  struct Refusals {
    std::vector<Job> jobs;
    std::string reason;
  };
  // Starts threads for the jobs that may start now.
  Refusals start_waiting();
  static void refuse(Refusals refusals);
  // Moves workers whose thread has ended out of workers_, to be joined without the lock held.
  Workers take_finished();
  std::size_t running() const { return workers_.size() - finished_.size() - parked_.size(); }

  const std::size_t max_requests_;
  const std::chrono::milliseconds parked_for_;
  const TaskRunnerSystem system_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  Workers workers_;
  std::vector<Workers::iterator> finished_;
  std::vector<Workers::iterator> parked_;  // waiting for a job, the latest parked last
  // Callers inside wait_idle: while there are any, a thread whose work is done ends instead of waiting.
  std::size_t idle_waiters_ = 0;
  // A task has ended since memory was last handed back.
  bool worked_since_hand_back_ = false;
  // Waiting threads taken off `parked_` while they hand memory back; they take the line up after.
  std::size_t handing_back_ = 0;
  std::deque<Job> spawned_waiting_;
  std::deque<Job> requests_waiting_;
  std::size_t requests_running_ = 0;
};

// The process's runner. The app stops it (request_stop, wait_idle) before it shuts down.
TaskRunner& task_runner();

// Hands the memory freed so far back to the system; the allocator keeps it for reuse unless asked.
// It holds the allocator's locks for up to milliseconds, so it is for moments when nothing is waiting.
void hand_back_freed_memory();

// Fixes the allocator's bounds for handing memory back, for the process's start before its threads:
// a block of a MiB or more is mapped apart and goes back the moment it is freed. Left to itself, glibc
// raises its bounds to the largest block freed so far (up to 32 MiB): after one large request body,
// the megabytes of every later tool call and body come from thread arenas, and what they free stays
// at the arenas' tops, which hand_back_freed_memory cannot give back.
void hand_large_blocks_straight_back();

}  // namespace quarro
