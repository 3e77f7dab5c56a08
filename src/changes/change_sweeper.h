// The session's change sweeper: sweeps tracked folders after tool results and before `done`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/oneshot.h"
#include "base/task_runner.h"
#include "changes/ledger.h"
#include "changes/opening_sweep.h"
#include "changes/path_checks.h"
#include "changes/snapshots.h"

namespace quarro::changes {

// A nudge (no reply) or a final count, answered once its sweep has reported; or the start of a
// turn, answered once what changed before it is the baseline.
struct WatchSignal {
  std::unique_ptr<OneShotSender<bool>> reply;  // null for a nudge
  bool turn_begins = false;
};

// Whose changes a sweep finds: the agent's are recorded; the person's are taken into the baseline
// and never listed. They are the person's when made while no turn of the session ran, or in a turn
// whose only writers were tools that record their own changes (then anything else is not theirs).
enum class ChangesBy { Agent, Person };

inline constexpr std::chrono::milliseconds kSweepDelay{700};
// How long the relay waits for the final count before it lets `done` through anyway.
inline constexpr std::chrono::seconds kFinalCountLimit{60};

struct SweepOutcome {
  std::uint64_t recorded = 0;
  std::uint64_t over_cap = 0;
  std::uint64_t not_text = 0;
  std::vector<std::filesystem::path> over_cap_paths, not_text_paths;
  std::vector<Baseline> baselines;
};

// How many turns of the session began and ended: outside a turn, what changes in the folder is
// the person's. Within turns, so is what changes while every tool that started in them recorded
// its own changes, when the session's runner says which tools start (quarro's own does).
struct TurnTally {
  std::mutex mutex;
  std::uint64_t begun = 0, ended = 0;
  // Set when the session starts: the runner tells of every tool before it starts.
  bool tools_told = false;
  // A tool that does not record its changes started in the running turns.
  bool other_writer = false;
  bool running() {
    std::lock_guard lock(mutex);
    return ended < begun;
  }
  // Before a tool starts that may change files without recording what it changed.
  void other_writer_starts() {
    std::lock_guard lock(mutex);
    other_writer = true;
  }
  // What changed during the turns so far is recorded already, by the tools that changed it.
  bool only_recording_tools() {
    std::lock_guard lock(mutex);
    return tools_told && !other_writer;
  }
};

// Sends a `changed` event with the folder's count of changed files into the session's event
// channel, waiting for room.
using ChangedSink = std::function<void(std::uint32_t files)>;

struct SweeperSetup {
  std::vector<Baseline> baselines;  // taken at session start
  std::string folder;
  std::filesystem::path data_folder;
  std::shared_ptr<ChangeLedger> ledger;
  PathChecks checks;
  ChangedSink send_changed;
  std::chrono::milliseconds sweep_delay = kSweepDelay;
  // The session's turns, shared with its link (and with the runner, which tells of the tools that
  // start); without them every sweep counts as one in a turn by the agent.
  std::shared_ptr<TurnTally> turns = nullptr;
  // The session the changes its turns make are recorded for.
  SessionMark session = 0;
};

// The blocking work of one sweep; nullopt when nothing could be compared. `kept` holds the
// session's private indexes from one sweep to the next; without it the sweep finds its changes the
// same way, from indexes it builds from git's and drops at its end. The agent's changes are recorded
// for `session`.
std::optional<SweepOutcome> sweep_changes(const std::string& folder, const std::filesystem::path& data_folder,
                                          const std::vector<Baseline>& start, const std::vector<Baseline>& latest,
                                          ChangeLedger& ledger, const PathChecks& checks,
                                          SessionIndexes* kept = nullptr, ChangesBy by = ChangesBy::Agent,
                                          SessionMark session = 0);

// The notice about changed files the listing leaves out, from the running totals.
std::optional<std::string> changed_files_notice_text(std::uint64_t over_cap, std::uint64_t not_text);

// Runs until the signal channel is closed and drained, then sweeps once more and returns.
void watch_changes(SweeperSetup setup, Channel<WatchSignal>& signals, std::stop_token stop = {});

// The ends of a running sweeper: the relay's, and the one that hands the runner the person's messages.
class ChangeSweeperLink {
 public:
  // `count_recorded` reports the count of a turn whose tools recorded all they changed, in the
  // caller's thread; without it the sweeper does.
  explicit ChangeSweeperLink(std::shared_ptr<Channel<WatchSignal>> signals,
                             std::shared_ptr<TurnTally> turns = std::make_shared<TurnTally>(),
                             std::function<void()> count_recorded = {})
      : signals_(std::move(signals)), turns_(std::move(turns)), count_recorded_(std::move(count_recorded)) {}

  // Before a message goes to the runner: when no turn is running, what changed in the folder since
  // the last sweep is the person's, and becomes the baseline before the call returns (or the limit
  // passes). A message sent while a turn runs waits in the runner, and counts as part of that turn.
  void turn_begins(std::chrono::milliseconds limit = kFinalCountLimit, std::stop_token stop = {});
  // As turn_begins without a sweep: the runner takes the person's changes in through `opening`
  // right before each tool that can change files unrecorded.
  void turn_begins_beside();
  // Hands `opening` this sweeper's two sweeps: the person's changes taken in, and the turn's changes
  // recorded (none asked while no turn runs or its tools recorded all they changed).
  void bind(OpeningSweep& opening, std::chrono::milliseconds limit = kFinalCountLimit);
  // At the end of a turn (the main agent's `done`, or an error that ends it without one), after its
  // final count.
  void turn_ended();
  // A turn has begun that has not ended.
  bool turn_running() const { return turns_->running(); }

  // After a tool result: dropped when a nudge already waits or the sweeper is gone.
  void nudge();
  // Before the main agent's `done`: true once the sweeper has swept and reported. A closed
  // channel, a sweeper that dropped the reply or the time limit passing gives false.
  bool final_count(std::chrono::milliseconds limit = kFinalCountLimit, std::stop_token stop = {});
  // When the runner's event stream ends: the sweeper does its closing sweep and ends; outside a
  // turn, what changed since the last one ended is the person's.
  void close();

 private:
  // Counts the turn; true when no turn was running, so that the turn opens with a sweep.
  bool count_turn();
  // Sends the sweeper a signal with a reply (a turn's start, or a count); the answer it sends once
  // the sweep has run.
  std::optional<OneShotReceiver<bool>> ask_sweep(bool turn_begins, std::chrono::milliseconds limit,
                                                 std::stop_token stop);

  std::shared_ptr<Channel<WatchSignal>> signals_;
  std::shared_ptr<TurnTally> turns_;
  std::function<void()> count_recorded_;
};

// Starts watch_changes as a task of the runner, with the setup's turns or a tally of its own.
ChangeSweeperLink start_change_sweeper(TaskRunner& runner, SweeperSetup setup);

}  // namespace quarro::changes
