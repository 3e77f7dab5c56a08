// A counting semaphore that serves waiters strictly in arrival order and lets a waiter give up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quarro {

// Must be owned by a std::shared_ptr (see make_semaphore): each Permit keeps its semaphore alive.
class FifoSemaphore : public std::enable_shared_from_this<FifoSemaphore> {
 public:
  // Holds one permit and gives it back when destroyed.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

   private:
    friend class FifoSemaphore;
    explicit Permit(std::shared_ptr<FifoSemaphore> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<FifoSemaphore> owner_;
  };

  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}

  // Waits behind everyone who came earlier. nullopt when the stop token fires first; the waiter
  // then leaves the line without taking a permit.
  std::optional<Permit> acquire(std::stop_token stop = {});

  std::size_t available() const;

  // Waiters in line; for diagnostics and tests.
  std::size_t queued() const;

 private:
  struct Waiter {
    bool granted = false;
  };

  void release();

  mutable std::mutex mutex_;
  std::condition_variable_any granted_;
  // A returned permit goes straight to the first waiter, so permits are free only while nobody waits.
  std::size_t available_;
  std::deque<Waiter*> waiters_;
};

std::shared_ptr<FifoSemaphore> make_semaphore(std::size_t permits);

}  // namespace quarro
