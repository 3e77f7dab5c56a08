#include "app/gateway_startup.h"

#include <fmt/format.h>

#include "app/fatal.h"
#include "gateway/keys.h"

namespace quarro::app {

GatewayStart start_gateway(const store::SharedDb& db) {
  GatewayStart start;
  try {
    start.builtin_rates_json = nlohmann::json::parse(gateway::builtin_rate_manifest_text());
  } catch (const nlohmann::json::exception& e) {
    fatal_start(fmt::format("Failed to parse provider-rates.json: {}", e.what()));
  }
  start.builtin_rates = gateway::parse_rate_manifest(start.builtin_rates_json);
  start.rate_table = start.builtin_rates;
  // Read once for both steps, so a failure is reported once.
  const auto added_endpoints = gateway::load_added_endpoints(db);
  for (const auto& added : added_endpoints)
    if (added.input_per_m && added.output_per_m)
      start.rate_table.emplace(added.endpoint.id,
                               gateway::RateEntry{*added.input_per_m, *added.output_per_m, {}, {}, {}});
  // The keyring may never answer: the window is not held for it longer than the wait.
  start.registry = gateway::build_providers(added_endpoints, gateway::keyring_wait());
  return start;
}

void install_gateway(AppState& state, GatewayStart start) {
  state.builtin_rates_json = std::move(start.builtin_rates_json);
  state.builtin_rates = std::make_shared<const gateway::RateMap>(std::move(start.builtin_rates));
  state.gateway.providers->set(std::move(start.registry.providers));
  state.gateway.configured.set(std::move(start.registry.configured_ids));
  // One table for both: copies share the discovered and manifest maps.
  state.gateway.price_tables = gateway::RateTable(start.rate_table);
  state.harness.price_tables = state.gateway.price_tables;
  state.harness.providers = state.gateway.providers;
  state.rate_table = std::make_shared<const gateway::RateMap>(std::move(start.rate_table));
}

void rebuild_providers(AppState& state) {
  gateway::ProviderRegistry registry = gateway::build_providers(state.db);
  if (auto previous = state.gateway.providers->copy()) gateway::carry_discovered_models(*previous, registry.providers);
  state.gateway.providers->set(std::move(registry.providers));
  state.gateway.configured.set(std::move(registry.configured_ids));
}

}  // namespace quarro::app
