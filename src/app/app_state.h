// The one managed application state, built before the event loop and alive for the whole process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "changes/ledger.h"
#include "store/attachments.h"
#include "store/turn_model.h"
#include "store/shared_db.h"

namespace quarro::app {

// A value behind a read-write lock; readers that must not wait use try_read.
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
  // Holds the write side, for tests of the readers that give way.
  std::unique_lock<std::shared_mutex> hold_write() { return std::unique_lock(mutex_); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// State of the direct chat and the provider commands. The provider list, the price tables,
// the chat model and history and the configured endpoints join with the model gateway.
struct GatewayState {
  // The cost of the latest direct chat, answered by chat_last_cost.
  RwValue<std::optional<store::Cost>> last_cost;
};

// State shared by agent sessions. Providers, price tables, seat gates, sessions, approvals,
// questions, the watcher's spend, the start time and the tools join it in their declared places.
struct HarnessState {
  // Every file change agents made in this process; shared with sessions, watchers and tools.
  std::shared_ptr<changes::ChangeLedger> ledger = std::make_shared<changes::ChangeLedger>();
};

// Fields keep the declared order of the full design; those of subsystems still to come
// (built-in rates, the rate table) join it in place.
struct AppState {
  explicit AppState(store::SharedDb shared_db) : db(std::move(shared_db)) {}

  GatewayState gateway;
  HarnessState harness;
  store::SharedDb db;
  // Images staged for the next message; never locked together with db.
  store::StagingMap staged_attachments;
};

}  // namespace quarro::app
