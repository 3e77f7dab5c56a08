/*
 * Checks how a turn's token use becomes its totals, cost, final event and reason for stopping.
 * Replies are added to an account under their model, with flags for local and plan use, and the
 * totals, cost basis and done event are then derived from that account. The limit check stands
 * apart: it takes the configuration and the current figures and names the first limit that
 * applies.
 */
#include "engine/turn_account.h"

#include <gtest/gtest.h>

namespace quarro::engine {
namespace {

using namespace std::chrono_literals;

// Leaving out the cache count keeps it absent rather than zero, a difference the totals preserve.
store::Usage usage(std::uint64_t in, std::uint64_t out, std::optional<std::uint64_t> cache_read = std::nullopt) {
  store::Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cache_read_tokens = cache_read;
  return u;
}

TEST(UsageAccount, CostBasis) {
  struct Served {
    const char* model;
    bool local;
    bool plan;
  };
  struct Case {
    std::vector<Served> served;
    store::CostBasis basis;
  };
  // One model that is neither local nor on a plan makes the whole account Billed, as does an empty
  // account. Otherwise a plan model outweighs a local one, and OwnHardware needs local models
  // alone.
  const Case cases[] = {
      {{}, store::CostBasis::Billed},
      {{{"a", true, false}}, store::CostBasis::OwnHardware},
      {{{"a", true, false}, {"b", false, true}}, store::CostBasis::ApiEquivalent},
      {{{"b", false, true}}, store::CostBasis::ApiEquivalent},
      {{{"a", true, false}, {"c", false, false}}, store::CostBasis::Billed},
  };
  for (const auto& c : cases) {
    UsageAccount account;
    for (const auto& s : c.served) account.add(s.model, usage(1, 1), s.local, s.plan);
    EXPECT_EQ(account_cost_basis(account), c.basis);
  }
}

TEST(UsageAccount, SumsAcrossModelsAndReplies) {
  UsageAccount account;
  account.add("a", usage(10, 1), false, false);
  account.add("a", usage(5, 2, 3), false, false);
  account.add("b", usage(1, 1), true, false);
  // Input is 10 + 5 + 1 = 16 and output 1 + 2 + 1 = 4. One reply reported cache reads, so that
  // total is 3, while cache writes, reported by none, stay absent.
  auto total = account_usage(account);
  EXPECT_EQ(total.input_tokens, 16u);
  EXPECT_EQ(total.output_tokens, 4u);
  EXPECT_EQ(total.cache_read_tokens, 3u);
  EXPECT_EQ(total.cache_write_tokens, std::nullopt);
  EXPECT_EQ(account.by_model.at("a").input_tokens, 15u);
  // Only local models are in the account: they cost nothing.
  UsageAccount local;
  local.add("b", usage(100, 100), true, false);
  auto cost = account_cost(local, gateway::RateTable{gateway::RateMap{}});
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->total, 0.0);
  // A counted model without rates leaves the whole cost absent.
  EXPECT_EQ(account_cost(account, gateway::RateTable{gateway::RateMap{}}), std::nullopt);
}

TEST(TurnDone, FromTheAccount) {
  UsageAccount account;
  account.add("a", usage(3, 4), true, false);
  const gateway::RateTable rates{gateway::RateMap{}};
  auto done = turn_done_event("answer", false, account, rates, 2);
  EXPECT_EQ(done.result, "answer");
  EXPECT_FALSE(done.is_error);
  EXPECT_EQ(done.usage.output_tokens, 4u);
  EXPECT_EQ(done.cost_basis, store::CostBasis::OwnHardware);
  EXPECT_EQ(done.num_turns, 2u);
  EXPECT_EQ(done.speed, std::nullopt);  // no timed reply
  // Speed appears once there are timed tokens: 40 tokens over 20 ms are carried into the event as
  // they are, not as a rate.
  account.generated_tokens = 40;
  account.generating_ms = 20;
  done = turn_done_event("", true, account, rates, 1);
  EXPECT_TRUE(done.is_error);  // a failed turn is not reported as a success
  EXPECT_EQ(done.speed, (guard::TurnSpeed{40, 20, std::nullopt}));
  EXPECT_EQ(done.parent_tool_use_id, std::nullopt);
}

TEST(TurnLimits, CheckedInOrder) {
  NativeRunConfig config;
  config.max_steps = 2;
  config.time_limit = 10s;
  config.spending_cap = 1.0;
  store::Cost over{};
  over.total = 1.5;
  store::Cost at{};
  at.total = 1.0;
  struct Case {
    std::uint32_t steps;
    std::chrono::seconds elapsed;
    std::optional<store::Cost> cost;
    bool stop;
    std::optional<StopReason> reason;
  };
  // Several limits are exceeded at once to fix their order: steps, time, spending, then the stop
  // request. Steps stop at the limit (2 of 2), but time and cost only beyond it: 11s stops and 10s
  // does not, 1.5 stops and exactly 1.0 does not.
  const Case cases[] = {
      {0, 0s, std::nullopt, false, std::nullopt},
      {2, 20s, over, true, StopReason::Steps},
      {1, 11s, over, true, StopReason::TimeLimit},
      {1, 10s, over, true, StopReason::SpendingCap},
      {1, 10s, at, true, StopReason::Stopped},
      {1, 10s, std::nullopt, false, std::nullopt},  // an unknown cost counts as 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_turn_limits(config, c.steps, c.elapsed, c.cost, c.stop), c.reason) << c.steps << " " << c.elapsed.count();
  // The notice brings its own blank line, so it can follow text directly; an error adds nothing.
  EXPECT_EQ(stop_text(StopReason::Stopped), "\n\n[Stopped by you.]");
  EXPECT_EQ(stop_text(StopReason::Error), "");
}

}  // namespace
}  // namespace quarro::engine
