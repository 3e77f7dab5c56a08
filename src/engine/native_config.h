// The limits and shared parts of one native run (a conversation's session or a sub-agent seat).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "changes/ledger.h"
#include "engine/session_engine.h"
#include "gateway/cost.h"
#include "guard/approval_broker.h"
#include "guard/watcher_settings.h"
#include "skills/discovery.h"
#include "store/shared_db.h"
#include "tools/tool.h"

namespace quarro::engine {

struct NativeRunConfig {
  std::optional<double> spending_cap;                      // US dollars a turn may reach
  std::optional<std::uint32_t> stall_limit = 8192;         // output tokens without text or a tool call
  std::chrono::milliseconds time_limit = std::chrono::minutes(30);  // longest run of one turn, streams included
  std::uint32_t max_steps = 50;                            // model calls in one turn
  std::uint32_t max_tool_calls = 200;                      // tool calls in one turn
  std::uint32_t max_unreadable_calls = 3;                  // unknown tool or rejected input, in a row
  guard::WatcherSettings watcher;
  SharedProviders providers;
  std::shared_ptr<tools::ToolRegistry> tools;
  gateway::RateTable rates{gateway::RateMap{}};
  std::shared_ptr<guard::PendingApprovals> approvals = std::make_shared<guard::PendingApprovals>();
  std::shared_ptr<changes::ChangeLedger> ledger = std::make_shared<changes::ChangeLedger>();
  // Where "allow always" answers are remembered; without it nothing is remembered or found.
  std::optional<store::SharedDb> db;
  // Fresh connections for the small settings stores (the fold model, skill choices and approvals).
  store::ConnectionFactory connections;
  // The person's skill folders; without them the session offers no skills.
  std::optional<skills::SkillRoots> skill_roots;
  // Set once the person has been told how commands here are confined (unconfined, or off-line with
  // loopback only); a seat shares its caller's.
  std::shared_ptr<std::atomic<bool>> unconfined_told = std::make_shared<std::atomic<bool>>(false);
  // The session's turns, told before a tool starts that does not record its changes; none for a seat,
  // whose caller's Agent call tells them.
  std::shared_ptr<changes::TurnTally> turns;
  // The sweeps before the person is asked about a tool and before one that can change files unrecorded
  // starts; none in an untracked folder. A seat shares its caller's.
  std::shared_ptr<changes::OpeningSweep> opening_sweep;
};

// The defaults, with fresh approvals and ledger; the session start puts the application's in place.
NativeRunConfig native_run_config(SharedProviders providers, std::shared_ptr<tools::ToolRegistry> tools,
                                  gateway::RateTable rates);

}  // namespace quarro::engine
