// Runs asynchronous commands and background tasks, each on a thread of its own, with stop tokens.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quarro {

// A thread per task: tasks block on databases, files, child processes and each other, and a
// fixed pool could fill up with tasks waiting for one that never gets a thread.
class TaskRunner {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Requests stop and waits for every task.
  ~TaskRunner();

  // A task that throws is reported on standard error as "task failed: …"; the others go on.
  void spawn(Task task);

  // Requests stop on the tasks running now; tasks spawned later start with a fresh token.
  void request_stop();

  // Blocks until no task runs. Not to be called from inside a task.
  void wait_idle();

 private:
  using Threads = std::list<std::jthread>;

  void finished(Threads::iterator self);
  // Moves threads whose task has ended out of threads_, to be joined without the lock held.
  Threads take_finished();

  std::mutex mutex_;
  std::condition_variable idle_;
  Threads threads_;
  std::vector<Threads::iterator> finished_;
};

// The process's runner. The app stops it (request_stop, wait_idle) before it shuts down.
TaskRunner& task_runner();

}  // namespace quarro
