// A value behind a mutex that remembers when a holder failed while holding it.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace quarro {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// C++ mutexes are not poisoned when a holder throws; this wrapper is. A guard that is
// destroyed while an exception unwinds through its holder marks the value, and every
// later lock() answers kPoisonedLock, so callers report "<lock name>: poisoned lock: …".
template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<Mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The guard, or kPoisonedLock when an earlier holder failed inside.
  std::expected<Guard, std::string> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return guard;
  }

  // The same, with the lock's name in front of the poison text ("db lock: …").
  std::expected<Guard, std::string> lock(const char* name) {
    auto guard = lock();
    if (!guard) return std::unexpected(std::string(name) + ": " + guard.error());
    return guard;
  }

  // For tests and for a holder that failed without throwing.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  Mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace quarro
