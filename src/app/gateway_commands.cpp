#include "app/gateway_commands.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/gateway_startup.h"
#include "base/text.h"
#include "gateway/endpoint_form.h"
#include "gateway/endpoint_listing.h"
#include "gateway/keys.h"
#include "gateway/plans.h"
#include "gateway/resident.h"

namespace quarro::app {
namespace {

using nlohmann::ordered_json;

CommandResult get_available_models(AppState& state) {
  auto configured = state.gateway.configured.try_copy();
  auto providers = state.gateway.providers->try_copy();
  ordered_json rows = ordered_json::array();
  for (const auto& model : gateway::collect_models(providers, configured, state.gateway.price_tables))
    rows.push_back(gateway::model_info_to_json(model));
  return rows;
}

CommandResult list_model_rates(AppState& state) {
  std::vector<std::pair<std::string, gateway::RateEntry>> rates(state.rate_table->begin(), state.rate_table->end());
  std::sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  for (const auto& [id, rate] : rates) out[id] = ordered_json::array({finite_or_null(rate.input_per_m), finite_or_null(rate.output_per_m)});
  return out;
}

CommandResult get_providers(AppState& state) {
  auto configured = state.gateway.configured.try_copy();
  auto providers = state.gateway.providers->try_copy();
  ordered_json rows = ordered_json::array();
  if (!providers) return rows;
  for (const auto& provider : *providers) {
    const std::size_t count = provider->models().size();
    const std::string name = gateway::provider_kind_name(provider->kind());
    bool is_configured = provider->is_local() ? count > 0 : configured && configured->contains(name);
    ordered_json row;
    row["id"] = name;
    row["name"] = provider->label();
    row["configured"] = is_configured;
    row["enabled"] = true;
    row["model_count"] = count;
    rows.push_back(std::move(row));
  }
  return rows;
}

CommandResult get_machine() {
  ordered_json out;
  auto memory = gateway::total_memory_bytes();
  out["total_memory_bytes"] = memory ? ordered_json(memory->bytes) : ordered_json(nullptr);
  out["total_memory_label"] = memory ? ordered_json(memory->label) : ordered_json(nullptr);
  return out;
}

// Asks one provider what it serves; its prices join the rate table. The discovery row.
ordered_json discover_provider(AppState& state, gateway::Provider& provider) {
  ordered_json row;
  row["provider"] = gateway::provider_kind_name(provider.kind());
  auto models = provider.discover(state.gateway.ending.get_token());
  if (auto asked = state.gateway.asked_for_key.write()) {
    const bool refused = !models && gateway::is_key_refusal(models.error()) && !provider.sends_key();
    const std::string kind = gateway::provider_kind_name(provider.kind());
    if (refused) (*asked)->insert(kind);
    else (*asked)->erase(kind);
  }
  if (models) {
    for (const auto& [id, price] : provider.discovered_prices()) state.gateway.price_tables.set_discovered(id, price);
    row["model_count"] = models->size();
    row["error"] = nullptr;
  } else {
    row["model_count"] = 0;
    row["error"] = gateway::gateway_error_text(models.error());
  }
  return row;
}

CommandResult discover_models(AppState& state) {
  const DiscoveriesInFlight::Running running(state.gateway.discoveries, true);
  gateway::ProviderList providers = QUARRO_TRY(state.gateway.providers->copy());
  // Side by side, each on a thread of its own: a host or resolver that does not answer holds its own
  // row alone (each listing reaches its endpoint within a bound), and a provider's models serve as
  // soon as it has answered, not after every provider before it.
  std::vector<ordered_json> found(providers.size());
  {
    std::vector<std::jthread> asking;
    asking.reserve(providers.size());
    for (std::size_t i = 0; i < providers.size(); ++i) {
      const auto ask = [&state, &found, &providers, i] {
        // On a thread of its own a failure would end the program: it ends this row instead.
        try {
          found[i] = discover_provider(state, *providers[i]);
        } catch (const std::exception& e) {
          found[i] = ordered_json{{"provider", gateway::provider_kind_name(providers[i]->kind())},
                                  {"model_count", 0},
                                  {"error", fmt::format("discovery: {}", e.what())}};
        }
        state.gateway.discoveries.answered();
      };
      try {
        asking.emplace_back(ask);
      } catch (const std::system_error&) {
        ask();  // no thread to be had: this one is asked here
      }
    }
  }
  ordered_json rows = ordered_json::array();
  for (auto& row : found) rows.push_back(std::move(row));
  return rows;
}

// A saved endpoint is asked at once what it serves, so its models are in every list without a refresh.
// A failed listing leaves the save standing: the endpoint just has no models yet.
void discover_saved(AppState& state, const std::string& endpoint_id) {
  const DiscoveriesInFlight::Running running(state.gateway.discoveries);
  auto providers = state.gateway.providers->copy();
  if (!providers) return;
  const std::string kind = gateway::provider_kind_name(gateway::provider_kind_from_name(endpoint_id));
  for (const auto& provider : *providers)
    if (gateway::provider_kind_name(provider->kind()) == kind) {
      (void)discover_provider(state, *provider);
      state.gateway.discoveries.answered();
    }
}

CommandResult set_provider_api_key(AppState& state, const std::string& provider, const std::string& key) {
  if (auto stored = gateway::store_api_key(provider, key); !stored)
    return std::unexpected(fmt::format("Could not save the key to your keyring: {}", stored.error()));
  auto merged = gateway::merge_endpoints(gateway::load_added_endpoints(state.db));
  if (std::none_of(merged.begin(), merged.end(), [&](const gateway::Endpoint& e) { return e.id == provider; })) {
    fmt::print(stderr, "key saved for `{}`, but no endpoint with that id is configured\n", provider);
    std::fflush(stderr);
  }
  // A full rebuild, so that endpoints borrowing this key follow and disabled ones stay out.
  rebuild_providers(state);
  return nullptr;
}

CommandResult forget_provider_api_key(AppState& state, const std::string& provider) {
  if (auto deleted = gateway::forget_api_key(provider); !deleted)
    return std::unexpected(fmt::format("Could not remove the key from your keyring: {}", deleted.error()));
  rebuild_providers(state);
  return nullptr;
}

// Each endpoint row says which of its ids an earlier provider serves first, so its card can say so.
CommandResult list_endpoints(AppState& state) {
  ordered_json rows = QUARRO_TRY(gateway::list_endpoints(state.db));
  auto providers = state.gateway.providers->try_copy();
  auto asked = state.gateway.asked_for_key.copy();
  for (auto& row : rows) {
    if (row.contains("id") && row["id"].is_string())
      row["key_asked"] =
          asked && asked->contains(gateway::provider_kind_name(gateway::provider_kind_from_name(row["id"].get<std::string>())));
    ordered_json elsewhere = ordered_json::array();
    if (providers && row.contains("id") && row["id"].is_string()) {
      const std::string kind = gateway::provider_kind_name(gateway::provider_kind_from_name(row["id"].get<std::string>()));
      for (const auto& provider : *providers) {
        if (gateway::provider_kind_name(provider->kind()) != kind) continue;
        for (const auto& [id, by] : gateway::ids_served_elsewhere(*providers, *provider))
          elsewhere.push_back(ordered_json{{"id", id}, {"by", by->label()}});
      }
    }
    row["served_elsewhere"] = std::move(elsewhere);
  }
  return rows;
}

CommandResult run_endpoint_test(AppState& state, const gateway::EndpointInput& input) {
  return gateway::endpoint_test_result_to_json(
      QUARRO_TRY(gateway::test_endpoint(state.db, input, state.gateway.ending.get_token())));
}

// Whether an endpoint of the catalogue or an added one has the id.
bool names_endpoint(const std::vector<gateway::Endpoint>& endpoints, const std::string& id) {
  return std::any_of(endpoints.begin(), endpoints.end(), [&](const gateway::Endpoint& e) { return e.id == id; });
}

// Keys live in the keyring under the endpoint's id, and an added endpoint's id comes from its name: a
// key left under the id by an endpoint removed earlier would otherwise go to whatever takes the name next.
// Nothing is written when the id is known to have no key.
void forget_leftover_key(const std::string& id) {
  const auto presence = gateway::load_key_presence();
  if (auto known = presence.find(id); known != presence.end() && !known->second) return;
  // A keyring that left start-up waiting is not asked: recorded as keyless, the id's key is never read.
  if (gateway::keyring_is_stalled()) return gateway::save_key_presence(id, false);
  if (auto stored = gateway::read_api_key(id); stored && !*stored) return;
  if (auto forgotten = gateway::forget_api_key(id); !forgotten) {
    fmt::print(stderr, "the key left under `{}` stays in the keyring, unused: {}\n", id, forgotten.error());
    std::fflush(stderr);
  }
}

CommandResult save_endpoint(AppState& state, const gateway::EndpointInput& typed) {
  // Rows that cannot be read are an error here: an endpoint taken for new would lose its key.
  const auto existing = gateway::merge_endpoints(QUARRO_TRY(gateway::load_endpoint_rows(state.db)));
  gateway::EndpointInput input = typed;
  input.id = gateway::endpoint_id_for(typed, existing);
  gateway::AddedEndpoint added = gateway::endpoint_from_input(input, gateway::candidate_protocols(input).front());
  if (auto message = gateway::validate_endpoint_input(added)) return std::unexpected(*message);
  if (gateway::is_reserved_key_id(added.endpoint.id))
    return std::unexpected(fmt::format("`{}` is reserved; give this provider another id.", added.endpoint.id));
  if (input.api_key && !is_blank(*input.api_key)) {
    if (auto stored = gateway::store_api_key(added.endpoint.id, trim_unicode(*input.api_key)); !stored)
      return std::unexpected(fmt::format("Could not save the key to your keyring: {}", stored.error()));
  } else if (!names_endpoint(existing, added.endpoint.id)) {
    forget_leftover_key(added.endpoint.id);
  }
  if (input.protocol == "auto") {
    std::string key = gateway::probe_key(state.db, input, added.endpoint.id);
    if (auto probed = gateway::probe_endpoint(input, key, state.gateway.ending.get_token())) {
      gateway::Endpoint& e = added.endpoint;
      e.protocol = probed->protocol;
      if (probed->protocol == gateway::Protocol::OpenAi) {
        e.discovery = e.base_url.find(":11434") != std::string::npos ? gateway::DiscoveryMode::OllamaTags
                                                                      : gateway::DiscoveryMode::OpenAiModels;
        e.auth.kind = gateway::AuthMode::Kind::Bearer;
      } else {
        e.discovery = gateway::DiscoveryMode::AnthropicModels;
        e.auth.kind = gateway::AuthMode::Kind::XApiKey;
      }
      if (e.is_local) e.auth.kind = gateway::AuthMode::Kind::None;
    }
  }
  QUARRO_TRY(gateway::save_endpoint_row(state.db, added));
  rebuild_providers(state);
  if (added.endpoint.enabled) discover_saved(state, added.endpoint.id);
  return added.endpoint.id;
}

CommandResult delete_endpoint(AppState& state, const std::string& id) {
  const bool deleted = QUARRO_TRY(gateway::delete_endpoint_row(state.db, id));
  // A key belongs to the endpoint it was saved for and goes with it; a built-in id's row only changed
  // that endpoint, which comes back, key and all.
  if (!gateway::is_reserved_key_id(id) && !names_endpoint(gateway::builtin_endpoints(), id)) forget_leftover_key(id);
  rebuild_providers(state);
  return deleted;
}

CommandResult list_plans(AppState& state) {
  ordered_json rows = ordered_json::array();
  for (const auto& plan : QUARRO_TRY(gateway::list_plans(state.db))) rows.push_back(gateway::plan_to_json(plan));
  return rows;
}

CommandResult set_plan(AppState& state, const std::string& runner, const std::string& label, double price,
                       const std::optional<std::string>& currency) {
  return gateway::plan_to_json(QUARRO_TRY(gateway::set_plan(state.db, runner, label, price, currency)));
}

CommandResult remove_plan(AppState& state, const std::string& id) {
  return QUARRO_TRY(gateway::remove_plan(state.db, id));
}

CommandResult plan_value(AppState& state, const std::string& from, const std::string& to) {
  ordered_json rows = ordered_json::array();
  for (const auto& value : QUARRO_TRY(gateway::plan_value(state.db, from, to))) rows.push_back(gateway::plan_value_to_json(value));
  return rows;
}

}  // namespace

std::vector<CommandEntry> gateway_commands() {
  const auto provider = arg<std::string>("provider");
  const auto input = arg<gateway::EndpointInput>("input");
  const auto id = arg<std::string>("id");
  // Keys and endpoints rebuild one registry, and plans share one table: each line keeps the order sent.
  const InOrder kEndpointLine{"endpoints", ""};
  const InOrder kPlanLine{"plans", ""};
  return {
      {"get_available_models", CommandMode::Sync, with_args(get_available_models)},
      {"list_model_rates", CommandMode::Sync, with_args(list_model_rates)},
      {"get_providers", CommandMode::Sync, with_args(get_providers)},
      {"get_machine", CommandMode::Sync, with_args(get_machine)},
      {"discover_models", CommandMode::Async, with_args(discover_models)},
      {"set_provider_api_key", CommandMode::Async,
       with_args(set_provider_api_key, provider, arg<std::string>("apiKey")), kEndpointLine},
      {"forget_provider_api_key", CommandMode::Async, with_args(forget_provider_api_key, provider), kEndpointLine},
      {"list_endpoints", CommandMode::Sync, with_args(list_endpoints)},
      {"verified_rate_coverage", CommandMode::Sync,
       with_args([]() -> CommandResult { return gateway::verified_rate_coverage(); })},
      {"test_endpoint", CommandMode::Async, with_args(run_endpoint_test, input)},
      {"save_endpoint", CommandMode::Async, with_args(save_endpoint, input), kEndpointLine},
      {"delete_endpoint", CommandMode::Async, with_args(delete_endpoint, id), kEndpointLine},
      {"list_plans", CommandMode::Async, with_args(list_plans)},
      {"set_plan", CommandMode::Async,
       with_args(set_plan, arg<std::string>("runner"), arg<std::string>("label"), arg<double>("monthlyPrice"),
                 optional_arg<std::string>("currency")),
       kPlanLine},
      {"remove_plan", CommandMode::Async, with_args(remove_plan, id), kPlanLine},
      {"plan_value", CommandMode::Async, with_args(plan_value, arg<std::string>("from"), arg<std::string>("to"))},
  };
}

}  // namespace quarro::app
