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

std::optional<FifoSemaphore::Permit> FifoSemaphore::acquire(std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (waiters_.empty() && available_ > 0) {
    --available_;
    return Permit(shared_from_this());
  }
  Waiter me;
  waiters_.push_back(&me);
  if (!granted_.wait(lock, stop, [&] { return me.granted; })) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    return std::nullopt;
  }
  return Permit(shared_from_this());
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t FifoSemaphore::queued() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void FifoSemaphore::release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  waiters_.front()->granted = true;
  waiters_.pop_front();
  granted_.notify_all();
}

std::shared_ptr<FifoSemaphore> make_semaphore(std::size_t permits) {
  return std::make_shared<FifoSemaphore>(permits);
}

}  // namespace quarro
