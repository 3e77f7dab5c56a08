// Monthly subscription plans per runner, and what they were worth against API-rate use.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/shared_db.h"

namespace quarro::gateway {

struct SubscriptionPlan {
  std::string id;
  std::string runner;
  std::string label;
  double monthly_price = 0;
  std::string currency;
  std::string started_at;
  // Empty while the plan is open; set_plan fills it when the runner's next plan starts.
  std::optional<std::string> ended_at;
  std::string created_at;
};
nlohmann::ordered_json plan_to_json(const SubscriptionPlan& plan);

struct PlanValue {
  std::string runner;
  // The plans' price for the part of the window they cover, not whole months. Empty when no plan
  // counted or when their currencies differ.
  std::optional<double> paid;
  std::optional<std::string> currency;
  double drawn = 0;
  // API-equivalent turns without a recorded cost; when this is above zero, `drawn` leaves those
  // turns out.
  std::int64_t unpriced_turns = 0;
};
nlohmann::ordered_json plan_value_to_json(const PlanValue& value);

// Ends the runner's open plan at the moment the new one starts.
std::expected<SubscriptionPlan, std::string> set_plan(const store::SharedDb& db, const std::string& runner,
                                                      const std::string& label, double monthly_price,
                                                      const std::optional<std::string>& currency);
std::expected<std::vector<SubscriptionPlan>, std::string> list_plans(const store::SharedDb& db);
// True when a plan was deleted, false when the id is unknown.
std::expected<bool, std::string> remove_plan(const store::SharedDb& db, const std::string& id);
// The window includes `from` and excludes `to`. Only runners with messages inside it get a row.
std::expected<std::vector<PlanValue>, std::string> plan_value(const store::SharedDb& db, const std::string& from,
                                                              const std::string& to);

}  // namespace quarro::gateway
