// The providers in use: the catalogue with the added endpoints laid over it, one provider per kind.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/added_endpoints.h"
#include "gateway/cost.h"
#include "gateway/provider.h"
#include "store/shared_db.h"

namespace quarro::gateway {

using ConfiguredIds = std::set<std::string>;

struct ProviderRegistry {
  ProviderList providers;       // registration order, at most one per kind
  ConfiguredIds configured_ids;  // enabled endpoints that are local or had a key
};

// Empty, with a warning on standard error, when the rows cannot be read.
std::vector<AddedEndpoint> load_added_endpoints(const store::SharedDb& db);
// The catalogue in its order; an added endpoint replaces the one of its id in place or joins at the end.
std::vector<Endpoint> merge_endpoints(const std::vector<AddedEndpoint>& added);
ProviderRegistry build_providers(const store::SharedDb& db);
// With `key_wait`, the keys are looked up off the calling thread, given that long in all; a provider
// whose key was not found by then starts keyless, with a warning on standard error, and looks it
// up again on first use. It counts as configured when the key-presence file records its key.
ProviderRegistry build_providers(const std::vector<AddedEndpoint>& added,
                                 std::optional<std::chrono::milliseconds> key_wait = std::nullopt);
// Gives each provider of `to` the models and prices the discovery of its like in `from` found (same id,
// address, dialect and discovery mode), so a rebuild does not empty the lists until the next discovery.
void carry_discovered_models(const ProviderList& from, const ProviderList& to);
// Replaces the provider of the same kind; the new one goes to the end.
void register_provider(ProviderList& providers, ProviderHandle provider);
// Exact listing first (earliest provider), else the longest listed prefix followed by '-' or '/'
// (the later provider on a tie).
ProviderHandle provider_for_model(const ProviderList& providers, std::string_view model_id);
// Whether a provider of the list is being asked for its models now, so an id none lists yet may come.
bool models_being_asked(const ProviderList& providers);
// The ids `provider` lists that an earlier provider lists too, each with that earlier provider: it
// serves them (provider_for_model), so they are not offered under `provider`.
std::vector<std::pair<std::string, ProviderHandle>> ids_served_elsewhere(const ProviderList& providers,
                                                                        const Provider& provider);
// The models of usable providers, sorted by id, priced from the table where a row has no price. An id
// also listed by an earlier provider is left out: that provider serves it.
// A list that could not be read gives nothing; a set that could not be read leaves local providers only.
std::vector<ModelInfo> collect_models(const std::optional<ProviderList>& providers,
                                      const std::optional<ConfiguredIds>& configured, const RateTable& rates);

}  // namespace quarro::gateway
