// A history connection shared between threads: reference-counted, behind a blocking mutex.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/guarded.h"
#include "store/connection.h"
#include "store/history_gate.h"

namespace quarro::store {

// Connections are opened without SQLite's own mutex; this lock is what makes sharing one
// safe. Hold it for one statement or one transaction, never across slow work.
class SharedDb {
 public:
  using Guard = Guarded<Connection>::Guard;

  explicit SharedDb(Connection connection)
      : connection_(std::make_shared<Guarded<Connection>>(std::move(connection))) {}

  // The connection, held until the guard ends; "db lock: {}" when an earlier holder failed inside.
  // Waits first while a conversion of the history file holds the store-wide gate.
  std::expected<Guard, std::string> lock() const {
    HistoryGate::pass();
    return connection_->lock("db lock");
  }

 private:
  std::shared_ptr<Guarded<Connection>> connection_;
};

}  // namespace quarro::store
