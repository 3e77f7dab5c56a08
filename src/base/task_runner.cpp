#include "base/task_runner.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

namespace quarro {
namespace {

void run_reporting_failure(TaskRunner::Task task, std::stop_token stop) {
  try {
    task(std::move(stop));
  } catch (const std::exception& error) {
    fmt::print(stderr, "task failed: {}\n", error.what());
  } catch (...) {
    fmt::print(stderr, "task failed: unknown error\n");
  }
}

}  // namespace

TaskRunner::~TaskRunner() {
  request_stop();
  wait_idle();
}

void TaskRunner::spawn(Task task) {
  Threads done;
  std::lock_guard lock(mutex_);
  done = take_finished();
  const auto self = threads_.emplace(threads_.end());
  try {
    // The thread reports itself finished under the lock, so only after this assignment.
    *self = std::jthread([this, self, task = std::move(task)](std::stop_token stop) mutable {
      // The task (and whatever it captured, such as a reply sender) is gone before the runner can go idle.
      run_reporting_failure(std::move(task), std::move(stop));
      finished(self);
    });
  } catch (const std::system_error& error) {
    threads_.erase(self);
    fmt::print(stderr, "task failed: {}\n", error.what());
  }
}

void TaskRunner::request_stop() {
  std::lock_guard lock(mutex_);
  for (auto& thread : threads_) thread.request_stop();
}

void TaskRunner::wait_idle() {
  Threads done;
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return finished_.size() == threads_.size(); });
  done = take_finished();
}

void TaskRunner::finished(Threads::iterator self) {
  std::lock_guard lock(mutex_);
  finished_.push_back(self);
  if (finished_.size() == threads_.size()) idle_.notify_all();
}

TaskRunner::Threads TaskRunner::take_finished() {
  Threads done;
  for (const auto thread : finished_) done.splice(done.end(), threads_, thread);
  finished_.clear();
  return done;
}

TaskRunner& task_runner() {
  static TaskRunner runner;
  return runner;
}

}  // namespace quarro
