// The store-wide gate a conversion of the history file closes: new connections and the shared
// connection's lock wait at it, so no write lands in the old file after it was counted.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace quarro::store {

class HistoryGate {
 public:
  // Closed for as long as the hold lives. The holding thread passes its own gate, so the
  // conversion still opens the connections it needs.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::unique_lock<std::shared_mutex> lock_;
  };

  // Returns at once while the gate is open (or held by this thread), else when it opens again.
  static void pass();
};

}  // namespace quarro::store
