// A value behind a read-write lock, copied out whole; readers that must not wait use try_read.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quarro {

template <class T>
class RwValue {
 public:
  explicit RwValue(T value = {}) : value_(std::move(value)) {}

  // A copy of the value, or nullopt when a writer holds the lock at this moment.
  std::optional<T> try_read() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return value_;
  }
  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void write(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Changes the value in place under the write lock.
  template <class F>
  void update(F&& change) {
    std::unique_lock lock(mutex_);
    change(value_);
  }
  // Holds the write side, for tests of the readers that give way.
  std::unique_lock<std::shared_mutex> hold_write() { return std::unique_lock(mutex_); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace quarro
