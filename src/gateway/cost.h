// Model prices (built-in, signed manifest, discovered) and the cost of a usage record.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "store/turn_model.h"

namespace quarro::gateway {

using store::Cost;
using store::Usage;

// US dollars per 1,000,000 tokens; an absent optional price differs from 0 (free).
struct RateEntry {
  double input_per_m = 0;
  double output_per_m = 0;
  std::optional<double> cache_read_per_m{};
  std::optional<double> cache_write_5m_per_m{};
  std::optional<double> cache_write_1h_per_m{};
  bool operator==(const RateEntry&) const = default;
};

using RateMap = std::unordered_map<std::string, RateEntry>;

// A rate map behind its own lock, shared by every copy of a table.
struct SharedRateMap {
  mutable std::shared_mutex mutex;
  RateMap rates;
};

// Discovered prices, then the signed manifest, then the built-in map. Copies share the first two.
class RateTable {
 public:
  explicit RateTable(RateMap builtin)
      : discovered_(std::make_shared<SharedRateMap>()),
        manifest_(std::make_shared<SharedRateMap>()),
        builtin_(std::move(builtin)) {}

  std::optional<RateEntry> rates_for(std::string_view model_id) const;

  void set_discovered(const std::string& model_id, RateEntry entry);
  void replace_manifest(RateMap rates);
  const RateMap& builtin() const { return builtin_; }

 private:
  std::shared_ptr<SharedRateMap> discovered_;
  std::shared_ptr<SharedRateMap> manifest_;
  RateMap builtin_;
};

// The built-in manifest's text, compiled into the program.
std::string_view builtin_rate_manifest_text();

// Never fails: what cannot be used is skipped or defaulted.
RateMap parse_rate_manifest(const nlohmann::json& manifest);
// Exact id; else the part after the first '/'; else the longest key that prefixes the id and is
// followed in it by '-' or '/'.
std::optional<RateEntry> lookup_rates(const RateMap& rates, std::string_view model_id);
inline std::optional<RateEntry> rates_for(const RateTable& table, std::string_view model_id) {
  return table.rates_for(model_id);
}

std::optional<Cost> compute_cost(const RateEntry& rates, const Usage& usage);
std::optional<Cost> compute_cost(const RateTable& table, std::string_view model_id, const Usage& usage);

// The cost of a turn's usage per model, leaving out the given models; absent as soon as one
// counted model has no price.
std::optional<Cost> sum_turn_cost(const std::map<std::string, Usage>& usage_by_model,
                                  const std::set<std::string>& left_out, const RateTable& table);

// Adds one record to another, each count clamped as read and so is their sum.
void add_usage(Usage& into, const Usage& more);

// What a running total grew by from `earlier` to `later`: each count floored at zero; a cache count
// `later` lacks stays absent.
Usage usage_grown_by(const Usage& later, const Usage& earlier);

inline nlohmann::ordered_json serialize_cost(const std::optional<Cost>& cost) { return store::cost_to_json(cost); }

}  // namespace quarro::gateway
