#include "base/task_runner.h"

#include <malloc.h>

#include <algorithm>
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
  Workers done;
  Refusals refusals;
  {
    std::lock_guard lock(mutex_);
    done = take_finished();
    spawned_waiting_.push_back(Job{std::move(task), nullptr, {}, false});
    refusals = start_waiting();
  }
  refuse(std::move(refusals));
}

void TaskRunner::submit(Task task, Refused refused) {
  Workers done;
  Refusals refusals;
  {
    std::lock_guard lock(mutex_);
    done = take_finished();
    requests_waiting_.push_back(Job{std::move(task), std::move(refused), {}, true});
    refusals = start_waiting();
  }
  refuse(std::move(refusals));
}

std::optional<TaskRunner::Job> TaskRunner::next_job() {
  std::deque<Job>* line = nullptr;
  if (!spawned_waiting_.empty()) line = &spawned_waiting_;
  else if (!requests_waiting_.empty() && requests_running_ < max_requests_) line = &requests_waiting_;
  if (!line) return std::nullopt;
  Job job = std::move(line->front());
  line->pop_front();
  if (job.request) ++requests_running_;
  return job;
}

TaskRunner::Refusals TaskRunner::start_waiting() {
  while (auto job = next_job()) {
    if (!parked_.empty()) {
      // The thread parked last is the one most likely still warm.
      const auto worker = parked_.back();
      parked_.pop_back();
      worker->stop = job->stop;
      worker->first = std::move(*job);
      worker->handed.notify_one();
      continue;
    }
    const auto self = workers_.emplace(workers_.end());
    self->stop = job->stop;
    self->first = std::move(*job);
    try {
      // The thread takes its first job under the lock, so only after this assignment.
      self->thread = system_.start_thread([this, self] { work(self); });
    } catch (const std::system_error& error) {
      Job back = std::move(*self->first);
      workers_.erase(self);
      if (back.request) --requests_running_;
      (back.request ? requests_waiting_ : spawned_waiting_).push_front(std::move(back));
      // A thread that finishes takes the line up; with none running, nothing ever would.
      if (running() > 0) return {};
      Refusals refusals{{}, error.what()};
      for (auto* line : {&spawned_waiting_, &requests_waiting_}) {
        for (auto& waiting : *line) refusals.jobs.push_back(std::move(waiting));
        line->clear();
      }
      return refusals;
    }
  }
  return {};
}

void TaskRunner::refuse(Refusals refusals) {
  for (auto& job : refusals.jobs) {
    if (job.refused) job.refused(refusals.reason);
    else fmt::print(stderr, "task failed: {}\n", refusals.reason);
  }
}

void TaskRunner::work(Workers::iterator self) {
  std::unique_lock lock(mutex_);
  Job job = std::move(*self->first);
  self->first.reset();
  for (;;) {
    lock.unlock();
    // The task (and whatever it captured, such as a reply sender) is gone before the runner can go idle.
    run_reporting_failure(std::move(job.task), job.stop.get_token());
    job.refused = nullptr;
    lock.lock();
    if (job.request) --requests_running_;
    worked_since_hand_back_ = true;
    auto next = next_job();
    if (!next) {
      if (idle_waiters_ > 0) break;
      // Parked: start_waiting hands the next job over; after a while, or once someone waits for
      // the runner to go idle, the thread ends.
      parked_.push_back(self);
      const auto parked_at = std::chrono::steady_clock::now();
      const auto woken = [&] { return self->first.has_value() || idle_waiters_ > 0; };
      // What the work freed (a long list's records and text, a search's results) goes back once no
      // next job has come for a moment, not only when the thread ends: one thread does it per burst.
      if (!self->handed.wait_for(lock, std::min(kHandBackAfter, parked_for_), woken) && worked_since_hand_back_) {
        worked_since_hand_back_ = false;
        // Off the parked list while it trims, so a job that comes meanwhile goes to a free thread,
        // or waits in line and is taken up here, rather than waiting out the trim.
        std::erase(parked_, self);
        ++handing_back_;
        lock.unlock();
        system_.hand_back();
        lock.lock();
        --handing_back_;
        if (auto waiting = next_job()) self->first = std::move(waiting);
        else parked_.push_back(self);
      }
      self->handed.wait_until(lock, parked_at + parked_for_, woken);
      if (self->first) {
        next = std::move(self->first);
        self->first.reset();
      } else {
        std::erase(parked_, self);
        // The last of the idle threads to go; threads busy with long work (a watcher, a stream) may remain.
        if (idle_waiters_ > 0 || !parked_.empty()) break;
        // A burst of work (the app's start, a sweep, a search) is over, and nothing is waiting for this
        // runner. The thread is not yet offered for joining, so a caller that joins finished threads
        // (submit, on the window's thread) never waits out the trim. It still counts as running, so
        // a job that comes meanwhile and finds no thread to start waits in line for it.
        lock.unlock();
        system_.hand_back();
        lock.lock();
        next = next_job();
        if (!next) break;
      }
    }
    job = std::move(*next);
    self->stop = job.stop;
  }
  finished_.push_back(self);
  if (finished_.size() == workers_.size()) idle_.notify_all();
}

void TaskRunner::request_stop() {
  std::lock_guard lock(mutex_);
  for (auto& worker : workers_) worker.stop.request_stop();
  for (auto* line : {&spawned_waiting_, &requests_waiting_})
    for (auto& job : *line) job.stop.request_stop();
}

void TaskRunner::wait_idle() {
  Workers done;
  std::unique_lock lock(mutex_);
  ++idle_waiters_;
  for (const auto worker : parked_) worker->handed.notify_one();
  // Every thread has ended, parked ones included, so none is left holding anything.
  idle_.wait(lock, [&] {
    return finished_.size() == workers_.size() && spawned_waiting_.empty() && requests_waiting_.empty();
  });
  --idle_waiters_;
  done = take_finished();
}

std::size_t TaskRunner::requests_running() const {
  std::lock_guard lock(mutex_);
  return requests_running_;
}

std::size_t TaskRunner::threads_waiting() const {
  std::lock_guard lock(mutex_);
  return parked_.size() + handing_back_;
}

TaskRunner::Workers TaskRunner::take_finished() {
  Workers done;
  for (const auto worker : finished_) done.splice(done.end(), workers_, worker);
  finished_.clear();
  return done;
}

// Under AddressSanitizer the allocator is the sanitizer's: glibc's, never set up, has nothing to give
// back, and its first set-up is not safe from several threads at once.
void hand_back_freed_memory() {
#ifndef __SANITIZE_ADDRESS__
  malloc_trim(0);
#endif
}

void hand_large_blocks_straight_back() {
#ifndef __SANITIZE_ADDRESS__
  // Setting the one bound fixes the other too: an arena's free top beyond the default trim threshold
  // (128 KiB) goes back when the block next to it is freed.
  constexpr int kMappedApartBytes = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMappedApartBytes);
#endif
}

TaskRunner& task_runner() {
  static TaskRunner runner;
  return runner;
}

}  // namespace quarro
