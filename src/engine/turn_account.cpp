/*
 * Adds up what a turn's model replies used, turns the sums into the closing event, and decides
 * whether another step may start. Usage goes in through add, keyed by model id; cost, cost basis
 * and total are worked out from that account each time they are asked for, and turn_done_event
 * puts all three into the event. The limit check and the stop texts keep no state: one yields a
 * StopReason, the other gives the words for it.
 */
#include "engine/turn_account.h"

#include <algorithm>

namespace quarro::engine {

namespace {

// Keeps "not reported" apart from zero: the sum stays empty until a count arrives. Adding none, 5,
// none, 3 gives 8, while adding only none leaves none.
void add_count(std::optional<std::uint64_t>& sum, const std::optional<std::uint64_t>& count) {
  if (count) sum = sum.value_or(0) + *count;
}

}  // namespace

void UsageAccount::add(const std::string& model, const store::Usage& usage, bool is_local, bool is_plan_backed) {
  auto& sum = by_model[model];
  sum.input_tokens += usage.input_tokens;
  sum.output_tokens += usage.output_tokens;
  add_count(sum.cache_read_tokens, usage.cache_read_tokens);
  add_count(sum.cache_write_tokens, usage.cache_write_tokens);
  add_count(sum.reasoning_tokens, usage.reasoning_tokens);
  // The marks are set and not cleared here, so one local reply under an id marks all of that id's
  // usage as local.
  if (is_local) local.insert(model);
  if (is_plan_backed) plan_backed.insert(model);
}

std::optional<store::Cost> account_cost(const UsageAccount& account, const gateway::RateTable& rates) {
  return gateway::sum_turn_cost(account.by_model, account.local, rates);
}

store::CostBasis account_cost_basis(const UsageAccount& account) {
  // all_of is true for an empty map, so without this line an account with no usage would come out
  // as OwnHardware.
  if (account.by_model.empty()) return store::CostBasis::Billed;
  const auto all = [&](auto&& served) {
    return std::ranges::all_of(account.by_model, [&](const auto& entry) { return served(entry.first); });
  };
  if (all([&](const std::string& m) { return account.local.contains(m); })) return store::CostBasis::OwnHardware;
  // Reached only when some model is not local. One local and one plan-backed model give
  // ApiEquivalent; a single model in neither set makes the whole turn Billed.
  if (all([&](const std::string& m) { return account.local.contains(m) || account.plan_backed.contains(m); }))
    return store::CostBasis::ApiEquivalent;
  return store::CostBasis::Billed;
}

store::Usage account_usage(const UsageAccount& account) {
  store::Usage total;
  for (const auto& [model, usage] : account.by_model) {
    total.input_tokens += usage.input_tokens;
    total.output_tokens += usage.output_tokens;
    add_count(total.cache_read_tokens, usage.cache_read_tokens);
    add_count(total.cache_write_tokens, usage.cache_write_tokens);
    add_count(total.reasoning_tokens, usage.reasoning_tokens);
  }
  return total;
}

guard::DoneEvent turn_done_event(std::string answer, bool failed, const UsageAccount& account,
                                 const gateway::RateTable& rates, std::uint32_t steps) {
  guard::DoneEvent done;
  done.result = std::move(answer);
  done.is_error = failed;
  done.usage = account_usage(account);
  done.cost = account_cost(account, rates);
  done.cost_basis = account_cost_basis(account);
  done.num_turns = steps;
  if (account.generating_ms > 0)
    done.speed = guard::TurnSpeed{account.generated_tokens, account.generating_ms, account.ttft_ms};
  return done;
}

std::string_view stop_text(StopReason reason) {
  switch (reason) {
    case StopReason::None:
    case StopReason::Error: return "";
    case StopReason::Steps:
      return "\n\n[Stopped: hit the maximum number of steps for one turn. The work is incomplete — send a follow-up "
             "to continue.]";
    case StopReason::ToolCalls: return "\n\n[Stopped: hit the maximum number of tool calls for one turn.]";
    case StopReason::SpendingCap: return "\n\n[Stopped: this turn reached its spending cap.]";
    case StopReason::TimeLimit: return "\n\n[Stopped: this turn hit its time limit.]";
    case StopReason::Stopped: return "\n\n[Stopped by you.]";
    case StopReason::UnreadableToolCalls:
      return "\n\n[Stopped: the model repeatedly produced tool calls that could not be read. It may not support "
             "tool use well — try a different model.]";
    case StopReason::Stalled:
      return "\n\n[Stopped: the model produced output for too long without writing anything or calling a tool. Ask "
             "it to continue.]";
  }
  return "";
}

std::optional<StopReason> check_turn_limits(const NativeRunConfig& config, std::uint32_t steps,
                                            std::chrono::steady_clock::duration elapsed,
                                            const std::optional<store::Cost>& cost_so_far, bool stop_requested) {
  // The first limit that holds names the reason. Steps stop at the limit itself: with max_steps
  // 20, 19 passes and 20 stops. Time and spending must go past theirs, so a cost equal to the cap
  // goes on.
  if (steps >= config.max_steps) return StopReason::Steps;
  if (elapsed > config.time_limit) return StopReason::TimeLimit;
  if (config.spending_cap && *config.spending_cap < (cost_so_far ? cost_so_far->total : 0.0))
    return StopReason::SpendingCap;
  if (stop_requested) return StopReason::Stopped;
  return std::nullopt;
}

}  // namespace quarro::engine
