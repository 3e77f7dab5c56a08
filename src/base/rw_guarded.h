// A value behind a read-write lock that remembers when a writer failed while holding it.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/guarded.h"

namespace quarro {

// The read-write sibling of Guarded: many readers or one writer; a writer that unwinds
// through its guard marks the value, and every later read or write answers kPoisonedLock.
template <class T>
class RwGuarded {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(const RwGuarded& owner) : owner_(&owner), lock_(owner.mutex_) {}
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    const RwGuarded* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwGuarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    WriteGuard(WriteGuard&&) noexcept = default;
    ~WriteGuard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    RwGuarded* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  RwGuarded() = default;
  explicit RwGuarded(T value) : value_(std::move(value)) {}

  std::expected<ReadGuard, std::string> read() const {
    ReadGuard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return guard;
  }

  std::expected<WriteGuard, std::string> write() {
    WriteGuard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return guard;
  }

  // For tests and for a holder that failed without throwing.
  void poison() {
    std::unique_lock lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;  // written only under the exclusive lock
  T value_{};
};

}  // namespace quarro
