// What a native turn keeps count of: usage per model and where each ran, why the turn stopped,
// and the limits checked before every step.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/native_config.h"
#include "gateway/cost.h"
#include "guard/harness_event.h"
#include "store/turn_model.h"

namespace quarro::engine {

struct UsageAccount {
  std::map<std::string, store::Usage> by_model;
  std::set<std::string> local;        // served on this computer
  std::set<std::string> plan_backed;  // served by an endpoint paid by a monthly plan
  std::optional<std::uint64_t> ttft_ms;  // of the first timed reply
  std::uint64_t generated_tokens = 0;
  std::uint64_t generating_ms = 0;

  // Adds one reply's usage under its model id.
  void add(const std::string& model, const store::Usage& usage, bool is_local, bool is_plan_backed);
};

// Local models cost nothing; the rest at their rates; absent when one of them has none.
std::optional<store::Cost> account_cost(const UsageAccount& account, const gateway::RateTable& rates);

// own_hardware when all ran locally; api_equivalent when all ran locally or on a plan; else billed
// (also for an empty account).
store::CostBasis account_cost_basis(const UsageAccount& account);

// Input and output summed; cache and reasoning counts summed when any model has them.
store::Usage account_usage(const UsageAccount& account);

// The one `done` that ends a turn. `failed` is true for a turn that ended with an `error` event.
guard::DoneEvent turn_done_event(std::string answer, bool failed, const UsageAccount& account,
                                 const gateway::RateTable& rates, std::uint32_t steps);

enum class StopReason {
  None = 0,
  Steps = 1,
  ToolCalls = 2,
  SpendingCap = 3,
  TimeLimit = 4,
  Stopped = 5,
  UnreadableToolCalls = 6,
  Error = 7,
  Stalled = 8,
};

// The text appended to the answer of a turn that ended so; empty for None and Error.
std::string_view stop_text(StopReason reason);

// Before every step: steps, then time, then the spending cap, then the stop signal.
std::optional<StopReason> check_turn_limits(const NativeRunConfig& config, std::uint32_t steps,
                                            std::chrono::steady_clock::duration elapsed,
                                            const std::optional<store::Cost>& cost_so_far, bool stop_requested);

}  // namespace quarro::engine
