/*
 * Hands permits out in arrival order through a queue of waiters guarded by one mutex. take_place()
 * grants at once or queues, wait() turns a grant into a Permit, and destroying that Permit calls
 * release(). A release with waiters queued grants the front one and leaves available_ unchanged,
 * so a newcomer cannot overtake.
 */
#include "base/semaphore.h"

#include <algorithm>
#include <utility>

namespace quarro {

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

FifoSemaphore::Permit::~Permit() {
  if (owner_) owner_->release();
}

FifoSemaphore::Place FifoSemaphore::take_place() {
  auto waiter = std::make_unique<Waiter>();
  std::lock_guard lock(mutex_);
  if (waiters_.empty() && available_ > 0) {
    --available_;
    waiter->granted = true;
  } else {
    waiters_.push_back(waiter.get());
  }
  return Place(shared_from_this(), std::move(waiter));
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::Place::wait(std::stop_token stop) {
  if (!waiter_ || waiter_->taken) return std::nullopt;
  auto& line = *owner_;
  std::unique_lock lock(line.mutex_);
  if (!line.granted_.wait(lock, stop, [&] { return waiter_->granted; })) {
    // leave() locks the same mutex, so keeping it here would deadlock.
    lock.unlock();
    line.leave(*waiter_);
    return std::nullopt;
  }
  // Marks the grant as used, so ~Place does not give the permit back a second time.
  waiter_->taken = true;
  return Permit(owner_);
}

FifoSemaphore::Place::~Place() {
  if (waiter_ && !waiter_->taken) owner_->leave(*waiter_);
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::acquire(std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  return take_place().wait(stop);
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void FifoSemaphore::leave(Waiter& waiter) {
  {
    std::lock_guard lock(mutex_);
    waiter.taken = true;
    if (!waiter.granted) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
      return;
    }
  }
  release();  // granted while giving up: the permit goes on to the next in line
}

void FifoSemaphore::release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  waiters_.front()->granted = true;
  waiters_.pop_front();
  // All waiters share one condition variable; notify_one could wake one that is not granted and
  // leave the granted one asleep.
  granted_.notify_all();
}

std::shared_ptr<FifoSemaphore> make_semaphore(std::size_t permits) {
  return std::make_shared<FifoSemaphore>(permits);
}

}  // namespace quarro
