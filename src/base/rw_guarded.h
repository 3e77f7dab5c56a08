// A value behind a read-write lock that remembers when a writer failed while holding it.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/guarded.h"
#include "base/try.h"

namespace quarro {

// The read-write sibling of Guarded: many readers or one writer; a writer that unwinds
// through its guard marks the value, and every later read or write answers kPoisonedLock
// until the value is replaced whole.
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

  // A copy of the value, or kPoisonedLock.
  std::expected<T, std::string> copy() const {
    auto guard = QUARRO_TRY(read());
    return *guard;
  }

  // A copy, or nullopt while a writer holds the lock or after one failed: for readers that must not wait.
  std::optional<T> try_copy() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return std::nullopt;
    return value_;
  }

  // Replaces the value whole, which also clears the mark of a writer that failed half-way.
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
    poisoned_ = false;
  }

  // Changes the value in place under the write lock.
  template <class F>
  std::expected<void, std::string> update(F&& change) {
    auto guard = QUARRO_TRY(write());
    change(*guard);
    return {};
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
