// The price of a usage record in US dollars, and its one JSON form.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace quarro::store {

// A whole Cost is absent when no price is known; 0 means free.
struct Cost {
  double input_cost = 0;
  double output_cost = 0;
  std::optional<double> cache_read_cost;
  std::optional<double> cache_write_cost;
  double total = 0;
};

// All five members in declared order, an absent cache cost as null; an absent Cost is null.
inline nlohmann::ordered_json cost_to_json(const std::optional<Cost>& cost) {
  if (!cost) return nullptr;
  auto optional_amount = [](const std::optional<double>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["input_cost"] = cost->input_cost;
  out["output_cost"] = cost->output_cost;
  out["cache_read_cost"] = optional_amount(cost->cache_read_cost);
  out["cache_write_cost"] = optional_amount(cost->cache_write_cost);
  out["total"] = cost->total;
  return out;
}

}  // namespace quarro::store
