// A value kept on the heap with a value's copies and comparisons: a large, rare alternative of a
// variant then costs its small, frequent ones nothing in size. A moved-from box holds nothing.
#pragma once

#include <memory>
#include <utility>

namespace quarro {

template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  // Implicit: a T is taken wherever its box is.
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : value_(std::make_unique<T>(*other)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = std::make_unique<T>(*other);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  bool operator==(const Boxed& other) const { return *value_ == *other.value_; }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace quarro
