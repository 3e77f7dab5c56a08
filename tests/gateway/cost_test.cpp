// Prices: the manifest format, id matching and the cost of usage records.
#include <gtest/gtest.h>

#include "base/json.h"
#include "gateway/cost.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

// Builds a table from the manifest text compiled into the program. The check does not stop the
// test, so the text must parse: it is dereferenced on the next line.
RateTable builtin_table() {
  auto manifest = parse_json(builtin_rate_manifest_text());
  EXPECT_TRUE(manifest.has_value());
  return RateTable(parse_rate_manifest(*manifest));
}

TEST(RateManifest, BuiltInHasItsRows) {
  auto manifest = parse_json(builtin_rate_manifest_text());
  ASSERT_TRUE(manifest);
  const RateMap rates = parse_rate_manifest(*manifest);
  // The count changes with each row added to or removed from the built-in manifest, so it has to
  // be updated together with it.
  EXPECT_EQ(rates.size(), 28u);
  // The prices run input, output, cache read, five-minute cache write, one-hour cache write, each
  // per million tokens.
  EXPECT_EQ(rates.at("claude-sonnet-5"), (RateEntry{2.0, 10.0, 0.2, 2.5, 4.0}));
  // The two missing write prices are nullopt rather than 0. The cost calculation tells the two
  // apart: a price of 0 gives a cost of 0, a missing one can leave the cost out.
  EXPECT_EQ(rates.at("deepseek-v4-pro"), (RateEntry{0.435, 0.87, 0.003625, std::nullopt, std::nullopt}));
}

// An active row that is not an object counts as free, and text where a price belongs counts as 0.
// `model_id` replaces the row's key as the name. Engine rates skip text and then run input, cache
// read, output, one-hour write, so [1, 0.1, 2, 3] becomes input 1, output 2, cache read 0.1 and
// one-hour write 3. An engine row replaces an active one of the same name, as `shared` shows.
TEST(RateManifest, ActiveAndEngineRows) {
  const json manifest = json::parse(R"({
    "active": {
      "free-model": 3,
      "keyed": {"model_id": "renamed", "input_cache_miss_per_m": 1.5, "input_cache_hit_per_m": 0.5, "output_per_m": "x"},
      "shared": {"input_per_m": 9, "output_per_m": 9}
    },
    "engines": {
      "e1": {"model_id": "TBD-later", "rates": [1, 2, 3]},
      "e2": {"model_id": "shared", "rates": ["text", 1.0, 0.1, 5.0]},
      "e3": {"model_id": "no-rates"},
      "e4": {"model_id": "four", "rates": [1, 0.1, 2, 3]}
    }
  })");
  const RateMap rates = parse_rate_manifest(manifest);
  EXPECT_EQ(rates.at("free-model"), RateEntry{});
  EXPECT_EQ(rates.at("renamed"), (RateEntry{1.5, 0, 0.5, std::nullopt, std::nullopt}));
  EXPECT_EQ(rates.at("shared"), (RateEntry{1.0, 5.0, 0.1, std::nullopt, std::nullopt}));
  EXPECT_EQ(rates.at("four"), (RateEntry{1, 2, 0.1, std::nullopt, 3}));
  // This row has three usable numbers, so it is left out because of its name and not for want of
  // prices.
  EXPECT_FALSE(rates.contains("TBD-later"));
  EXPECT_FALSE(rates.contains("no-rates"));
  // A manifest that is not an object gives an empty map rather than an error.
  EXPECT_TRUE(parse_rate_manifest(json::array()).empty());
}

TEST(RateLookup, IdMatching) {
  const RateTable table = builtin_table();
  struct Case {
    const char* id;
    const char* found;  // nullptr: no price
  };
  // An id may go on after a known name with a dash and digits or with a slash, but not with a
  // letter, as `claude-opus-5x` shows. One leading provider name is cut off, and what remains must
  // then match exactly: the dated id behind `anthropic/` finds nothing, and neither does an id
  // with two names in front.
  const std::vector<Case> cases{
      {"claude-opus-5", "claude-opus-5"},
      {"glm-5-turbo-0915", "glm-5-turbo"},
      {"claude-opus-5x", nullptr},
      {"anthropic/claude-opus-5", "claude-opus-5"},
      {"anthropic/claude-opus-5-20260101", nullptr},
      {"a/b/claude-opus-5", nullptr},
      {"claude-opus-5-20260101", "claude-opus-5"},
      {"claude-opus-5/fast", "claude-opus-5"},
  };
  for (const auto& c : cases) {
    const auto found = table.rates_for(c.id);
    if (!c.found) {
      EXPECT_FALSE(found.has_value()) << c.id;
    } else {
      // Comparing with the table's own row keeps this test independent of the actual prices.
      EXPECT_EQ(found, table.builtin().at(c.found)) << c.id;
    }
  }
}

TEST(RateLookup, DiscoveredThenManifestThenBuiltIn) {
  RateTable table = builtin_table();
  // Copies share their prices: the manifest replaced through the copy shows up in the original,
  // and the price discovered through the original shows up in the copy.
  RateTable copy = table;
  copy.replace_manifest(RateMap{{"claude-opus-5", RateEntry{1, 1}}});
  // The replaced manifest wins over the built-in row, and its names also match dated ids.
  EXPECT_EQ(table.rates_for("claude-opus-5-20260101"), (RateEntry{1, 1}));
  table.set_discovered("claude-opus-5", RateEntry{2, 2});
  EXPECT_EQ(copy.rates_for("claude-opus-5"), (RateEntry{2, 2}));
  EXPECT_EQ(copy.rates_for("claude-opus-5-20260101"), (RateEntry{1, 1}));  // discovered is exact only
}

TEST(ComputeCost, Table) {
  const RateTable table = builtin_table();
  struct Case {
    const char* name;
    const char* model;
    Usage usage;
    // Nullopt means that this part of the cost must be absent, which is not the same as a cost of
    // 0.
    std::optional<double> cache_read;
    std::optional<double> cache_write;
    double total;
  };
  // In the first row 2000 input tokens at 5 per million cost 0.01, 500 output at 25 cost 0.0125,
  // 10000 cache reads at 0.5 cost 0.005 and 1000 writes at 6.25 cost 0.00625, together 0.03375.
  // When writes are split by lifetime, the unsplit count is not charged again: 1 million at 2.5
  // and 2 million at 4.0 give 10.5, with nothing added for the 3 million.
  const std::vector<Case> cases{
      {"worked example", "claude-opus-5",
       Usage{.input_tokens = 2000, .output_tokens = 500, .cache_read_tokens = 10000, .cache_write_5m_tokens = 1000}, 0.005,
       0.00625, 0.03375},
      {"unsplit writes at the five-minute price", "claude-sonnet-5",
       Usage{.input_tokens = 0, .output_tokens = 0, .cache_write_tokens = 1'000'000}, std::nullopt, 2.5, 2.5},
      {"both lifetimes priced apart", "claude-sonnet-5",
       Usage{.input_tokens = 0, .output_tokens = 0, .cache_write_tokens = 3'000'000, .cache_write_5m_tokens = 1'000'000,
             .cache_write_1h_tokens = 2'000'000},
       std::nullopt, 10.5, 10.5},
      {"only one-hour writes", "claude-sonnet-5",
       Usage{.input_tokens = 0, .output_tokens = 0, .cache_write_1h_tokens = 1'000'000}, std::nullopt, 4.0, 4.0},
      {"both lifetimes without write prices are 0", "gpt-5.6-sol",
       Usage{.input_tokens = 0, .output_tokens = 0, .cache_write_5m_tokens = 10, .cache_write_1h_tokens = 10},
       std::nullopt, 0.0, 0.0},
      {"five-minute writes without a price are left out", "gpt-5.6-sol",
       Usage{.input_tokens = 1'000'000, .output_tokens = 0, .cache_write_5m_tokens = 10}, std::nullopt, std::nullopt, 5.0},
      {"unsplit writes without any write price are left out", "gpt-5.6-sol",
       Usage{.input_tokens = 0, .output_tokens = 1'000'000, .cache_write_tokens = 10}, std::nullopt, std::nullopt, 30.0},
      {"dated id finds its prefix", "claude-haiku-4-5-20251001",
       Usage{.input_tokens = 1'000'000, .output_tokens = 1'000'000}, std::nullopt, std::nullopt, 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cost = compute_cost(table, c.model, c.usage);
    ASSERT_TRUE(cost);
    // Presence is compared before the value, so that a cost of 0 cannot pass for an absent one.
    // The two `gpt-5.6-sol` rows with five-minute writes differ in just this.
    EXPECT_EQ(cost->cache_read_cost.has_value(), c.cache_read.has_value());
    if (c.cache_read) { EXPECT_DOUBLE_EQ(*cost->cache_read_cost, *c.cache_read); }
    EXPECT_EQ(cost->cache_write_cost.has_value(), c.cache_write.has_value());
    if (c.cache_write) { EXPECT_DOUBLE_EQ(*cost->cache_write_cost, *c.cache_write); }
    EXPECT_DOUBLE_EQ(cost->total, c.total);
  }
  // This relies on the worked example staying first in the table.
  const auto opus = compute_cost(table, "claude-opus-5", cases[0].usage);
  EXPECT_DOUBLE_EQ(opus->input_cost, 0.01);
  EXPECT_DOUBLE_EQ(opus->output_cost, 0.0125);
}

TEST(ComputeCost, CacheReadsWithoutAPriceUseTheInputPrice) {
  // This overload takes the prices directly, without a lookup. A million cache reads at the input
  // price of 2.0 cost 2.0.
  const auto cost = compute_cost(RateEntry{2.0, 1.0}, Usage{.input_tokens = 0, .output_tokens = 0, .cache_read_tokens = 1'000'000});
  EXPECT_DOUBLE_EQ(*cost->cache_read_cost, 2.0);
}

TEST(ComputeCost, UnknownModelHasNoCost) {
  const RateTable table = builtin_table();
  // Even with no tokens used, an unknown model gives no cost rather than 0, and the missing cost
  // is written as null.
  EXPECT_FALSE(compute_cost(table, "mystery", Usage{}).has_value());
  EXPECT_EQ(to_json_text(serialize_cost(std::nullopt)), "null");
}

TEST(SumTurnCost, SumsModelsAndLeavesOutTheGivenOnes) {
  const RateTable table = builtin_table();
  const std::map<std::string, Usage> usage{
      {"claude-opus-5", Usage{.input_tokens = 1'000'000, .output_tokens = 0, .cache_read_tokens = 1'000'000}},
      {"gpt-5.6-luna", Usage{.input_tokens = 0, .output_tokens = 1'000'000}},
      {"local-llama", Usage{.input_tokens = 5, .output_tokens = 5}},
  };
  // One model without a price makes the whole sum absent, so that a partial sum is not taken for
  // the full one. Naming that model in the second argument leaves it out, and the rest can be
  // summed.
  EXPECT_FALSE(sum_turn_cost(usage, {}, table).has_value());
  const auto cost = sum_turn_cost(usage, {"local-llama"}, table);
  ASSERT_TRUE(cost);
  EXPECT_DOUBLE_EQ(cost->input_cost, 5.0);
  EXPECT_DOUBLE_EQ(cost->output_cost, 6.0);
  EXPECT_DOUBLE_EQ(*cost->cache_read_cost, 0.5);
  // A part that none of the summed models has stays absent in the sum. The total is 5.0 + 6.0 +
  // 0.5 = 11.5.
  EXPECT_FALSE(cost->cache_write_cost.has_value());
  EXPECT_DOUBLE_EQ(cost->total, 11.5);
}

}  // namespace
}  // namespace quarro::gateway
