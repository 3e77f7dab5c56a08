#include "changes/change_sweeper.h"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/run_each.h"

#include "changes/change_list.h"
#include "changes/change_set.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct SweeperState {
  SweeperSetup setup;
  std::vector<Baseline> latest;
  std::uint64_t recorded = 0;
  // The changed files the listing left out so far, each once however many sweeps found it.
  std::set<fs::path> over_cap = {}, not_text = {};
  SessionIndexes indexes;
};

// The files of `paths` the listing still leaves out: those with no record standing since.
std::uint64_t still_unlisted(const std::set<fs::path>& paths, ChangeLedger& ledger) {
  auto changes = ledger.changes.read();
  if (!changes) return paths.size();
  return static_cast<std::uint64_t>(std::ranges::count_if(paths, [&](const fs::path& path) {
    const auto found = (*changes)->find(path);
    return found == (*changes)->end() || found->second.undone;
  }));
}

const char* file_is(std::uint64_t count) { return count == 1 ? "file is" : "files are"; }

// One sweep with its bookkeeping; this sweep's recorded count.
std::uint64_t changed_files_notice(SweeperState& state) {
  std::optional<SweepOutcome> outcome;
  try {
    outcome = sweep_changes(state.setup.folder, state.setup.data_folder, state.setup.baselines, state.latest,
                            *state.setup.ledger, state.setup.checks, &state.indexes, ChangesBy::Agent,
                            state.setup.session);
  } catch (...) {
    outcome.reset();  // counts as a sweep that recorded nothing
  }
  if (!outcome) return 0;
  state.recorded += outcome->recorded;
  state.over_cap.insert(outcome->over_cap_paths.begin(), outcome->over_cap_paths.end());
  state.not_text.insert(outcome->not_text_paths.begin(), outcome->not_text_paths.end());

  auto notice = changed_files_notice_text(still_unlisted(state.over_cap, *state.setup.ledger),
                                          still_unlisted(state.not_text, *state.setup.ledger));
  std::error_code error;
  fs::path key = fs::canonical(state.setup.folder, error);
  if (error) key = state.setup.folder;
  if (auto notes = state.setup.ledger->notes.write()) {
    if (notice)
      (**notes)[key] = std::move(*notice);
    else
      (*notes)->erase(key);
  }
  if (!outcome->baselines.empty()) state.latest = std::move(outcome->baselines);
  return outcome->recorded;
}

// The person's changes since the last sweep become the baseline; records of files they changed
// are superseded.
void absorb_persons_changes(SweeperState& state) {
  std::optional<SweepOutcome> outcome;
  try {
    outcome = sweep_changes(state.setup.folder, state.setup.data_folder, state.setup.baselines, state.latest,
                            *state.setup.ledger, state.setup.checks, &state.indexes, ChangesBy::Person);
  } catch (...) {
    outcome.reset();
  }
  if (outcome)
    for (auto& taken : outcome->baselines) {
      for (auto* list : {&state.setup.baselines, &state.latest})
        for (auto& baseline : *list)
          if (baseline.root.compare(taken.root) == 0) baseline.tree = taken.tree;
    }
  supersede_stale_records(*state.setup.ledger, state.setup.folder);
}

// What a sweep does for the tools' own records without reading the folder: a Write over a file too
// large to hold keeps its bytes by their id where the repository already stores them.
void keep_unheld_bytes(const std::vector<Baseline>& baselines, const fs::path& data_folder, ChangeLedger& ledger) {
  for (const auto& baseline : baselines) {
    try {
      auto folder = baseline.opened ? reopen_tracked_folder(*baseline.opened)
                                    : open_tracked_folder(baseline.root, data_folder);
      if (folder) attach_stored_blobs(ledger, *folder);
    } catch (...) {
      // as a sweep that failed: the record keeps no bytes
    }
  }
}

void report(ChangeLedger& ledger, const std::string& folder, const ChangedSink& send_changed) {
  if (!send_changed) return;
  std::uint64_t files = 0;
  for (const auto& row : scan_ledger(ledger, folder))
    if (!row.undone) ++files;
  send_changed(static_cast<std::uint32_t>(std::min<std::uint64_t>(files, UINT32_MAX)));
}

void report(SweeperState& state) { report(*state.setup.ledger, state.setup.folder, state.setup.send_changed); }

// A sweep after a tool's result or for a turn's final count. What changed is the session's agent's
// only while a turn of the session runs and some tool started in it that does not record its own
// changes; otherwise it is the person's or another session's (a late signal, after the turn ended,
// is no turn's). This sweep's recorded count; a sweep that took the changes as someone else's
// reports all the same, since the tools' records changed the count.
// Within a turn whose tools recorded all they changed, nothing is read: whatever else changed is
// the person's, and the next sweep that must read the folder takes it in as theirs all the same.
std::uint64_t sweep_now(SweeperState& state, bool& report_anyway) {
  const auto& turns = state.setup.turns;
  if (turns && !turns->running()) {
    absorb_persons_changes(state);
    report_anyway = true;
    return 0;
  }
  if (turns && turns->only_recording_tools()) {
    keep_unheld_bytes(state.setup.baselines, state.setup.data_folder, *state.setup.ledger);
    report_anyway = true;
    return 0;
  }
  return changed_files_notice(state);
}

}  // namespace

std::optional<std::string> changed_files_notice_text(std::uint64_t over_cap, std::uint64_t not_text) {
  if (over_cap > 0 && not_text > 0)
    return fmt::format(
        "{} more changed files are not listed (the list stops at {}), and {} more are not text quarro can show a "
        "before and after of. Check the rest with git.",
        over_cap, kMaxPathsPerPass, not_text);
  if (over_cap > 0)
    return fmt::format("{} more changed {} not listed — the list stops at {}. Check the rest with git.", over_cap,
                       file_is(over_cap), kMaxPathsPerPass);
  if (not_text > 0)
    return fmt::format("{} changed {} not listed here — quarro lists text files it can show you a before and after of.",
                       not_text, file_is(not_text));
  return std::nullopt;
}

std::optional<SweepOutcome> sweep_changes(const std::string& folder, const std::filesystem::path& data_folder,
                                          const std::vector<Baseline>& start, const std::vector<Baseline>& latest,
                                          ChangeLedger& ledger, const PathChecks& checks, SessionIndexes* kept,
                                          ChangesBy by, SessionMark session) {
  if (start.empty()) return std::nullopt;
  // A first sweep scans in this process too: adding the whole folder through git costs far more.
  SessionIndexes this_sweep;
  const bool first = !kept;
  if (first) kept = &this_sweep;
  // The files the session's start read are not read again for the same stat.
  for (const auto& baseline : start)
    if (baseline.hashes) {
      kept->share_hashes(baseline.hashes);
      break;
    }
  std::vector<std::optional<VersionedFolder>> opened(start.size());
  run_each(start.size(), [&](std::size_t i) {
    // Each folder is scanned while it is opened again: within a session from its kept index, and at
    // first as the session's start opened it. The scan counts only when the folder opens the same.
    // The scan runs here, in the memory this thread already holds, and the opening beside it; a
    // folder the session's start opened is taken as it was while its settings files stay the same.
    run_each(2, [&, i](std::size_t part) {
      try {
        if (part == 0) {
          opened[i] = start[i].opened ? reopen_tracked_folder(*start[i].opened)
                                      : open_tracked_folder(start[i].root, data_folder);
          return;
        }
        if (!first) kept->scan_ahead(start[i].root, checks, start[i].tree.size() / 2);
        if (start[i].opened) kept->scan_first(*start[i].opened, checks, start[i].tree.size() / 2);
      } catch (...) {
        if (part == 0) opened[i].reset();
      }
    });
  });
  std::vector<VersionedFolder> folders;
  for (auto& one : opened)
    if (one) folders.push_back(std::move(*one));
  if (folders.empty()) {
    kept->drop_first_scans();
    return std::nullopt;
  }

  std::vector<std::optional<RootChanges>> results(folders.size());
  run_each(folders.size(), [&](std::size_t i) {
    try {
      if (by == ChangesBy::Agent) {
        results[i] = changes_since_baseline(start, latest, ledger, folder, folders[i], checks, kept, session);
      } else if (const Baseline* base = find_baseline(start, folders[i].root)) {
        results[i] = RootChanges{folders[i].root, {}};
        results[i]->outcome.tree = absorb_changes(folders[i], checks, kept, base->tree.size() / 2);
        attach_stored_blobs(ledger, folders[i]);
      }
    } catch (...) {
      results[i].reset();
    }
  });

  kept->drop_first_scans();
  SweepOutcome outcome;
  for (const auto& result : results) {
    if (!result) continue;
    outcome.recorded += result->outcome.recorded;
    outcome.over_cap += result->outcome.over_cap;
    outcome.not_text += result->outcome.not_text;
    outcome.over_cap_paths.insert(outcome.over_cap_paths.end(), result->outcome.over_cap_paths.begin(),
                                  result->outcome.over_cap_paths.end());
    outcome.not_text_paths.insert(outcome.not_text_paths.end(), result->outcome.not_text_paths.begin(),
                                  result->outcome.not_text_paths.end());
    if (result->outcome.tree)
      outcome.baselines.push_back({result->root, *result->outcome.tree});
    else if (const Baseline* last = find_baseline(latest, result->root))
      outcome.baselines.push_back(*last);
  }
  return outcome;
}

void watch_changes(SweeperSetup setup, Channel<WatchSignal>& signals, std::stop_token stop) {
  SweeperState state{.setup = std::move(setup), .latest = {}, .indexes = {}};
  state.latest = state.setup.baselines;
  // A session's first sweep makes its private index (a copy of the project's, read and scanned), at
  // several times the cost of a later one. Made now, while no turn runs, it leaves the first turn an
  // opening sweep as light as a later turn's, rather than one that a command of the turn waits for.
  // What it reads is the person's, as the first turn's sweep would take it.
  if (state.setup.turns && !state.setup.turns->running()) absorb_persons_changes(state);
  std::optional<WatchSignal> signal;
  while (signal || (signal = signals.recv(stop))) {
    WatchSignal current = std::move(*signal);
    signal.reset();
    if (current.turn_begins) {
      absorb_persons_changes(state);
      if (current.reply) current.reply->send(true);
      continue;
    }
    std::unique_ptr<OneShotSender<bool>> pending = std::move(current.reply);
    if (!pending) {
      // Later nudges of the burst are absorbed; the deadline set by the first one stays. A turn's
      // start comes after this sweep.
      const auto deadline = Clock::now() + state.setup.sweep_delay;
      while (Clock::now() < deadline) {
        auto next = signals.recv_for(deadline - Clock::now(), stop);
        if (!next) break;
        if (next->turn_begins) {
          signal = std::move(next);
          break;
        }
        if (next->reply) {
          pending = std::move(next->reply);
          break;
        }
      }
    }
    bool report_anyway = false;
    const std::uint64_t recorded = sweep_now(state, report_anyway);
    if (recorded > 0 || pending || report_anyway) report(state);
    if (pending) pending->send(true);
  }
  // A session that ends between turns (left, stopped, its model or runner changed) ends with the
  // person's changes since the last turn, which are not the agent's.
  if (state.setup.turns && !state.setup.turns->running()) {
    absorb_persons_changes(state);
    return;
  }
  bool report_anyway = false;
  if (sweep_now(state, report_anyway) > 0 || report_anyway) report(state);
}

void ChangeSweeperLink::nudge() { signals_->try_send(WatchSignal{}); }

bool ChangeSweeperLink::final_count(std::chrono::milliseconds limit, std::stop_token stop) {
  if (signals_->closed()) return false;
  // A turn whose tools recorded all they changed has its count in the ledger: it need not wait for a
  // sweep the sweeper may be running meanwhile (the session start's, or another turn's).
  if (count_recorded_ && turns_->running() && turns_->only_recording_tools()) {
    count_recorded_();
    return true;
  }
  const auto deadline = Clock::now() + limit;
  auto [sender, receiver] = make_oneshot<bool>();
  if (!signals_->send_for(WatchSignal{std::make_unique<OneShotSender<bool>>(std::move(sender))}, limit, stop)) return false;
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  return receiver.wait_for(left, stop).has_value();
}

bool ChangeSweeperLink::count_turn() {
  std::lock_guard lock(turns_->mutex);
  const bool idle = turns_->ended >= turns_->begun;
  ++turns_->begun;
  return idle;
}

std::optional<OneShotReceiver<bool>> ChangeSweeperLink::ask_sweep(bool turn_begins, std::chrono::milliseconds limit,
                                                                  std::stop_token stop) {
  if (signals_->closed()) return std::nullopt;
  auto [sender, receiver] = make_oneshot<bool>();
  WatchSignal signal{std::make_unique<OneShotSender<bool>>(std::move(sender)), turn_begins};
  if (!signals_->send_for(std::move(signal), limit, stop)) return std::nullopt;
  return std::move(receiver);
}

void ChangeSweeperLink::turn_begins(std::chrono::milliseconds limit, std::stop_token stop) {
  if (!count_turn()) return;
  const auto deadline = Clock::now() + limit;
  if (auto swept = ask_sweep(true, limit, stop))
    (void)swept->wait_for(std::max(Clock::duration::zero(), deadline - Clock::now()), stop);
}

void ChangeSweeperLink::turn_begins_beside() { (void)count_turn(); }

void ChangeSweeperLink::bind(OpeningSweep& opening, std::chrono::milliseconds limit) {
  opening.bind([link = *this, limit]() mutable { return link.ask_sweep(true, limit, {}); },
               [link = *this, limit]() mutable -> std::optional<OneShotReceiver<bool>> {
                 // Outside a turn, or after tools that recorded all they changed, there is nothing of
                 // the agent's to find.
                 if (!link.turns_->running() || link.turns_->only_recording_tools()) return std::nullopt;
                 return link.ask_sweep(false, limit, {});
               },
               limit);
}

void ChangeSweeperLink::turn_ended() {
  std::lock_guard lock(turns_->mutex);
  // A runner that ends more turns than it was given cannot make a running turn look idle.
  turns_->ended = std::min(turns_->ended + 1, turns_->begun);
  if (turns_->ended == turns_->begun) turns_->other_writer = false;
}

void ChangeSweeperLink::close() { signals_->close(); }

ChangeSweeperLink start_change_sweeper(TaskRunner& runner, SweeperSetup setup) {
  auto signals = std::make_shared<Channel<WatchSignal>>(1);
  auto turns = setup.turns ? setup.turns : std::make_shared<TurnTally>();
  setup.turns = turns;
  // The start's baselines, copied: the sweeper moves its own on.
  auto count_recorded = [baselines = setup.baselines, data_folder = setup.data_folder, ledger = setup.ledger,
                         folder = setup.folder, send_changed = setup.send_changed] {
    keep_unheld_bytes(baselines, data_folder, *ledger);
    report(*ledger, folder, send_changed);
  };
  runner.spawn([signals, setup = std::move(setup)](std::stop_token stop) mutable {
    watch_changes(std::move(setup), *signals, stop);
  });
  return ChangeSweeperLink(signals, std::move(turns), std::move(count_recorded));
}

}  // namespace quarro::changes
