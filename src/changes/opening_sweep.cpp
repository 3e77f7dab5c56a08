#include "changes/opening_sweep.h"

#include <algorithm>

namespace quarro::changes {

using Clock = std::chrono::steady_clock;

void OpeningSweep::due(Ask ask, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  ask_ = std::move(ask);
  limit_ = limit;
}

void OpeningSweep::start() {
  std::lock_guard lock(mutex_);
  start_locked();
}

void OpeningSweep::start_locked() {
  if (!ask_) return;
  const Ask ask = std::exchange(ask_, nullptr);
  // The sweeper answers its signals in order, so a sweep asked for now answers after one still
  // running; the earlier answer is kept only when this one could not be asked for.
  if (auto swept = ask()) {
    swept_ = std::move(*swept);
    deadline_ = Clock::now() + limit_;
  }
}

bool OpeningSweep::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  start_locked();
  return wait_locked(lock, stop);
}

bool OpeningSweep::wait_asked(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return wait_locked(lock, stop);
}

bool OpeningSweep::wait_locked(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  while (swept_ || waiting_) {
    if (stop.stop_requested()) return false;
    if (waiting_) {
      settled_.wait(lock, stop, [&] { return !waiting_; });
      continue;
    }
    // The answer is waited for with the mutex let go, so that the next turn's sweep can be made due
    // meanwhile.
    OneShotReceiver<bool> swept = std::move(*swept_);
    swept_.reset();
    const auto left = std::max(Clock::duration::zero(), deadline_ - Clock::now());
    waiting_ = true;
    lock.unlock();
    const auto answer = swept.wait_for(left, stop);
    lock.lock();
    waiting_ = false;
    settled_.notify_all();
    if (!answer && answer.error() == OneShotError::Stopped) {
      if (!swept_) swept_ = std::move(swept);
      return false;
    }
  }
  return true;
}

}  // namespace quarro::changes
