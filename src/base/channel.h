// A bounded queue between threads that can be closed, with waits that give way to a stop token.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace quarro {

// Any number of senders and receivers; callers share it through a std::shared_ptr. A waiting side
// is woken only when the queue stops being empty or full, which is when it can go on; a receiver
// that takes every ready item per wake-up (recv_ready) leaves a busy producer undisturbed.
template <class T>
class Channel {
 public:
  // A capacity of 0 is taken as 1.
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Waits while full. False when the channel is closed or the stop token fires first.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!wait(not_full_, lock, stop, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
    push(std::move(value));
    return true;
  }

  // As send, but first offers the value to the newest item still waiting: when `merge(waiting,
  // value)` takes it in (and says so), nothing is queued and nobody is woken, and the receiver finds
  // both in one item. A producer of many small pieces then costs a fast receiver a wake-up per
  // piece only while it keeps up; one that falls behind takes them in few items.
  template <class Merge>
  bool send_merging(T value, Merge merge, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (!items_.empty() && merge(items_.back(), value)) return true;
    if (!wait(not_full_, lock, stop, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
    push(std::move(value));
    return true;
  }

  // Sends every item of `values` in order, as many per turn of the lock as there is room for, so
  // that a burst wakes a waiting receiver once instead of once per item. False when the channel is
  // closed or the stop token fires first; `values` is left empty either way.
  bool send_all(std::vector<T>& values, std::stop_token stop = {}) {
    std::size_t next = 0;
    bool sent = true;
    {
      std::unique_lock lock(mutex_);
      while (next < values.size()) {
        if (!wait(not_full_, lock, stop, [&] { return closed_ || items_.size() < capacity_; }) || closed_) {
          sent = false;
          break;
        }
        const bool was_empty = items_.empty();
        while (next < values.size() && items_.size() < capacity_) items_.push_back(std::move(values[next++]));
        if (was_empty) not_empty_.notify_all();
      }
    }
    values.clear();
    return sent;
  }

  // As send, also false when no room comes within the timeout.
  template <class Rep, class Period>
  bool send_for(T value, std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!wait_for(not_full_, lock, stop, timeout, [&] { return closed_ || items_.size() < capacity_; }) || closed_)
      return false;
    push(std::move(value));
    return true;
  }

  bool try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    push(std::move(value));
    return true;
  }

  // Waits while empty and open. Items sent before close are still delivered; nullopt once the
  // channel is closed and drained, or when the stop token fires while waiting.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    wait(not_empty_, lock, stop, [&] { return closed_ || !items_.empty(); });
    return pop();
  }

  // As recv, also nullopt when nothing arrives within the timeout.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    wait_for(not_empty_, lock, stop, timeout, [&] { return closed_ || !items_.empty(); });
    return pop();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  // Waits as recv does, then appends every ready item to `out` in order. False when nothing was
  // taken: the channel is closed and drained, or the stop token fired while waiting.
  bool recv_ready(std::vector<T>& out, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    wait(not_empty_, lock, stop, [&] { return closed_ || !items_.empty(); });
    return take_all(out);
  }

  // As recv_ready, also false when nothing arrives within the timeout.
  template <class Rep, class Period>
  bool recv_ready_for(std::vector<T>& out, std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    wait_for(not_empty_, lock, stop, timeout, [&] { return closed_ || !items_.empty(); });
    return take_all(out);
  }

  // Wakes every waiter; later sends fail.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // A wait that gives way to a stop token registers with the token before it looks at its condition;
  // a side that can go on at once (a busy stream, item after item) skips that.
  template <class Ready>
  static bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token& stop,
                   Ready ready) {
    return ready() || cv.wait(lock, stop, ready);
  }
  template <class Rep, class Period, class Ready>
  static bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token& stop,
                       std::chrono::duration<Rep, Period> timeout, Ready ready) {
    return ready() || cv.wait_for(lock, stop, timeout, ready);
  }

  // Every waiter is woken on a transition: between transitions nobody on that side waits, so a
  // wake-up is never lost to a waiter that was not chosen.
  void push(T value) {
    const bool was_empty = items_.empty();
    items_.push_back(std::move(value));
    if (was_empty) not_empty_.notify_all();
  }

  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    const bool was_full = items_.size() >= capacity_;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (was_full) not_full_.notify_all();
    return item;
  }

  bool take_all(std::vector<T>& out) {
    if (items_.empty()) return false;
    const bool was_full = items_.size() >= capacity_;
    out.reserve(out.size() + items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    if (was_full) not_full_.notify_all();
    return true;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The sending end of a channel: closes it when the last holder lets go, as dropping every sender
// ends a stream.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> channel)
      : channel_(channel), closer_(std::make_shared<Closer>(std::move(channel))) {}
  bool send(T value, std::stop_token stop = {}) const { return channel_->send(std::move(value), stop); }
  bool try_send(T value) const { return channel_->try_send(std::move(value)); }
  Channel<T>& channel() const { return *channel_; }

 private:
  struct Closer {
    std::shared_ptr<Channel<T>> channel;
    ~Closer() {
      if (channel) channel->close();
    }
  };
  std::shared_ptr<Channel<T>> channel_;
  std::shared_ptr<Closer> closer_;
};

}  // namespace quarro
