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

  struct Waiter;

  // A place in the line. Arrival order is the order places are taken, not the order their owners
  // start to wait; a place given up unused leaves the line, or hands on the permit it was granted.
  class Place {
   public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place();

    // Waits until this place's turn. nullopt when the stop token fires first; the place then leaves
    // the line without taking a permit.
    std::optional<Permit> wait(std::stop_token stop = {});

   private:
    friend class FifoSemaphore;
    Place(std::shared_ptr<FifoSemaphore> owner, std::unique_ptr<Waiter> waiter)
        : owner_(std::move(owner)), waiter_(std::move(waiter)) {}
    std::shared_ptr<FifoSemaphore> owner_;
    std::unique_ptr<Waiter> waiter_;  // on the heap, so the line's pointer to it survives a move
  };

  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}

  // Takes the next place in the line; granted at once when permits are free and nobody waits.
  Place take_place();

  // Waits behind everyone who came earlier: take_place() then wait(stop).
  std::optional<Permit> acquire(std::stop_token stop = {});

  std::size_t available() const;

 private:
  void release();
  void leave(Waiter& waiter);

  mutable std::mutex mutex_;
  std::condition_variable_any granted_;
  // A returned permit goes straight to the first waiter, so permits are free only while nobody waits.
  std::size_t available_;
  std::deque<Waiter*> waiters_;
};

struct FifoSemaphore::Waiter {
  bool granted = false;
  bool taken = false;  // the granted permit went to a Permit
};

std::shared_ptr<FifoSemaphore> make_semaphore(std::size_t permits);

}  // namespace quarro
