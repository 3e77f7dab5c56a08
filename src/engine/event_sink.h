// Where the core's events leave for the front end.
#pragma once

#include <atomic>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/task_runner.h"

namespace quarro::engine {

// The desktop host implements it with the web view; tests with a recorder. May be called from
// any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Puts a shell's sink where the core's events leave, for as long as this lives. On the way out it
// waits for every task before taking the sink away, so a task that finishes during shutdown still
// emits into a live sink; the shell destroys its sink only after this is gone.
class InstalledEventSink {
 public:
  InstalledEventSink(std::atomic<EventSink*>& slot, EventSink& sink, TaskRunner& runner)
      : slot_(slot), runner_(runner) {
    slot_.store(&sink);
  }
  InstalledEventSink(const InstalledEventSink&) = delete;
  InstalledEventSink& operator=(const InstalledEventSink&) = delete;
  ~InstalledEventSink() {
    runner_.wait_idle();
    slot_.store(nullptr);
  }

 private:
  std::atomic<EventSink*>& slot_;
  TaskRunner& runner_;
};

}  // namespace quarro::engine
