// A single reply from one thread to another: one value, sent at most once, or word that none will come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quarro {

enum class OneShotError {
  TimedOut,  // nothing yet; the sender may still send
  Closed,    // the sender is gone without sending
  Stopped,   // the waiter's stop token fired
};

// The state a sender and its receiver share.
template <class T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
};

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

// Movable; dropping it unsent tells the receiver that no value will come.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }

  // False when already sent or the receiver is gone.
  bool send(T value) { return finish(std::move(value)); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<OneShot<T>> state) : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    const auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    const bool delivered = value && !state->receiver_gone;
    if (delivered) state->value = std::move(value);
    state->ready.notify_all();
    return delivered;
  }

  std::shared_ptr<OneShot<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { leave(); }

  // The value, or nullopt when the sender was dropped without sending or the stop token fired.
  std::optional<T> wait(std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, stop, [&] { return settled(); });
    return take();
  }

  template <class Rep, class Period>
  std::expected<T, OneShotError> wait_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    if (!state_) return std::unexpected(OneShotError::Closed);
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, stop, timeout, [&] { return settled(); }))
      return std::unexpected(stop.stop_requested() ? OneShotError::Stopped : OneShotError::TimedOut);
    auto value = take();
    if (!value) return std::unexpected(OneShotError::Closed);
    return std::move(*value);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<OneShot<T>> state) : state_(std::move(state)) {}

  bool settled() const { return state_->value.has_value() || state_->sender_done; }
  std::optional<T> take() { return std::exchange(state_->value, std::nullopt); }

  void leave() {
    if (!state_) return;
    const auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
  }

  std::shared_ptr<OneShot<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<OneShot<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace quarro
