// The model gateway's start-up steps: built-in rates, added endpoints' prices, the provider registry.
#pragma once

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "gateway/cost.h"
#include "gateway/registry.h"

namespace quarro::app {

struct GatewayStart {
  nlohmann::json builtin_rates_json;
  gateway::RateMap builtin_rates;
  gateway::RateMap rate_table;
  gateway::ProviderRegistry registry;
};

// A built-in manifest that does not parse stops the program. The added endpoints come from db.
GatewayStart start_gateway(const store::SharedDb& db);
void install_gateway(AppState& state, GatewayStart start);
// Builds a fresh registry and swaps it in: the provider list first, then the configured set.
void rebuild_providers(AppState& state);

}  // namespace quarro::app
