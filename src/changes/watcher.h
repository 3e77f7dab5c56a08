// The session's change watcher: sweeps tracked folders after tool results and before `done`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/oneshot.h"
#include "base/task_runner.h"
#include "changes/ledger.h"
#include "changes/path_checks.h"
#include "changes/snapshots.h"

namespace quarro::changes {

// A nudge (no reply) or a final count, answered once its sweep has reported.
struct WatchSignal {
  std::unique_ptr<OneShotSender<bool>> reply;  // null for a nudge
};

inline constexpr std::chrono::milliseconds kSweepDelay{700};
// How long the relay waits for the final count before it lets `done` through anyway.
inline constexpr std::chrono::seconds kFinalCountLimit{60};

struct SweepOutcome {
  std::uint64_t recorded = 0;
  std::uint64_t over_cap = 0;
  std::uint64_t not_text = 0;
  std::vector<Baseline> baselines;
};

// Sends a `changed` event with the folder's count of changed files into the session's event
// channel, waiting for room.
using ChangedSink = std::function<void(std::uint32_t files)>;

struct WatcherSetup {
  std::vector<Baseline> baselines;  // taken at session start
  std::string folder;
  std::filesystem::path data_folder;
  std::shared_ptr<ChangeLedger> ledger;
  PathChecks checks;
  ChangedSink send_changed;
  std::chrono::milliseconds sweep_delay = kSweepDelay;
};

// The blocking work of one sweep; nullopt when nothing could be compared. `kept` holds the
// session's private indexes from one sweep to the next; without it the sweep finds its changes the
// same way, from indexes it builds from git's and drops at its end.
std::optional<SweepOutcome> sweep_changes(const std::string& folder, const std::filesystem::path& data_folder,
                                          const std::vector<Baseline>& start, const std::vector<Baseline>& latest,
                                          ChangeLedger& ledger, const PathChecks& checks,
                                          SessionIndexes* kept = nullptr);

// The notice about changed files the listing leaves out, from the running totals.
std::optional<std::string> changed_files_notice_text(std::uint64_t over_cap, std::uint64_t not_text);

// Runs until the signal channel is closed and drained, then sweeps once more and returns.
void watch_changes(WatcherSetup setup, Channel<WatchSignal>& signals, std::stop_token stop = {});

// The relay's end of a running watcher.
class ChangeWatcherLink {
 public:
  explicit ChangeWatcherLink(std::shared_ptr<Channel<WatchSignal>> signals) : signals_(std::move(signals)) {}

  // After a tool result: dropped when a nudge already waits or the watcher is gone.
  void nudge();
  // Before the main agent's `done`: true once the watcher has swept and reported. A closed
  // channel, a watcher that dropped the reply or the time limit passing gives false.
  bool final_count(std::chrono::milliseconds limit = kFinalCountLimit, std::stop_token stop = {});
  // When the runner's event stream ends: the watcher does its closing sweep and ends.
  void close();

 private:
  std::shared_ptr<Channel<WatchSignal>> signals_;
};

// Starts watch_changes as a task of the runner.
ChangeWatcherLink start_change_watcher(TaskRunner& runner, WatcherSetup setup);

}  // namespace quarro::changes
