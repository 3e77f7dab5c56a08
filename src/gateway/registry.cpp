/*
 * Builds the provider list from the built-in and added endpoints, each with its key and prices,
 * and decides which provider serves a model. Added rows are merged over the built-in records,
 * disabled endpoints are dropped, keys are looked up, and register_provider appends the rest in
 * turn. That order matters afterwards: for a listed id, provider_for_model, collect_models and
 * ids_served_elsewhere all favour the earliest provider that can be called, so a change to the
 * rule in one needs the same change in the others.
 */
#include "gateway/registry.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "gateway/keys.h"

namespace quarro::gateway {

std::vector<AddedEndpoint> load_added_endpoints(const store::SharedDb& db) {
  auto rows = load_endpoint_rows(db);
  if (!rows) {
    fmt::print(stderr, "could not load your added providers ({}) — using the built-in ones\n", rows.error());
    std::fflush(stderr);
    return {};
  }
  return std::move(*rows);
}

std::vector<Endpoint> merge_endpoints(const std::vector<AddedEndpoint>& added) {
  std::vector<Endpoint> merged = builtin_endpoints();
  for (const auto& row : added) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const Endpoint& e) { return e.id == row.endpoint.id; });
    if (same == merged.end()) {
      merged.push_back(row.endpoint);
      continue;
    }
    // A built-in endpoint saved at its own address only switches or reprices it: its built-in
    // facts (static models, borrowed credentials, plan flag, discovery) stay.
    if (same->base_url == row.endpoint.base_url && same->protocol == row.endpoint.protocol) {
      same->label = row.endpoint.label;
      same->enabled = row.endpoint.enabled;
    } else {
      *same = row.endpoint;
    }
  }
  return merged;
}

void carry_discovered_models(const ProviderList& from, const ProviderList& to) {
  for (const auto& next : to) {
    auto* fresh = dynamic_cast<HttpEndpointProvider*>(next.get());
    if (!fresh) continue;
    const Endpoint& endpoint = fresh->http().endpoint();
    for (const auto& previous : from) {
      auto* old = dynamic_cast<HttpEndpointProvider*>(previous.get());
      if (!old) continue;
      const Endpoint& was = old->http().endpoint();
      // A listing is carried over only between endpoints that agree on id, address, protocol and
      // discovery; after a change of address, the old models may not exist on the new server.
      if (was.id != endpoint.id || was.base_url != endpoint.base_url || was.protocol != endpoint.protocol ||
          was.discovery != endpoint.discovery)
        continue;
      if (auto cached = old->http().cached_models()) fresh->http().set_cached_models(std::move(*cached));
      for (auto& [id, price] : old->http().discovered_prices()) fresh->http().set_discovered_price(id, price);
      break;
    }
  }
}

void register_provider(ProviderList& providers, ProviderHandle provider) {
  const ProviderKind kind = provider->kind();
  // For HTTP endpoints the kind comes from the endpoint id by alias, so ids such as gpt and openai
  // share one kind: the provider registered last replaces the earlier one and goes to the end of
  // the list.
  std::erase_if(providers, [&](const ProviderHandle& p) { return p->kind() == kind; });
  providers.push_back(std::move(provider));
}

ProviderRegistry build_providers(const store::SharedDb& db) { return build_providers(load_added_endpoints(db)); }

namespace {

bool presence_records_key(const Endpoint& endpoint, const std::map<std::string, bool>& presence) {
  for (auto id : credential_ids_of(endpoint))
    if (auto it = presence.find(std::string(id)); it != presence.end() && it->second) return true;
  return false;
}

void warn_keys_pending(const std::vector<std::string>& ids, std::chrono::milliseconds wait) {
  fmt::print(stderr,
             "the keyring did not answer within {} ms — starting without the keys of {}; each looks its key up "
             "again when first used\n",
             wait.count(), fmt::join(ids, ", "));
  std::fflush(stderr);
}

}  // namespace

ProviderRegistry build_providers(const std::vector<AddedEndpoint>& added,
                                 std::optional<std::chrono::milliseconds> key_wait) {
  std::vector<Endpoint> endpoints = merge_endpoints(added);
  // Disabled endpoints go before the key lookup, so no key is sought for them and keys[i] stays
  // paired with endpoints[i] in the loop below.
  std::erase_if(endpoints, [](const Endpoint& e) { return !e.enabled; });
  std::vector<std::optional<ResolvedKey>> keys;
  if (key_wait) {
    keys = resolve_api_keys(endpoints, *key_wait);
  } else {
    for (const auto& endpoint : endpoints) keys.emplace_back(resolve_api_key(endpoint));
  }
  const auto presence = load_key_presence();
  std::vector<std::string> pending;
  ProviderRegistry registry;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const Endpoint& endpoint = endpoints[i];
    const std::string key = keys[i] ? keys[i]->key : std::string();
    // If the key lookup has not answered, the recorded presence stands in, so a provider whose key
    // was known before stays in the model list instead of vanishing at a slow start.
    const bool configured = keys[i] ? !key.empty() : presence_records_key(endpoint, presence);
    if (endpoint.is_local || configured) registry.configured_ids.insert(endpoint.id);
    std::optional<RateEntry> prices;
    auto row = std::find_if(added.begin(), added.end(), [&](const AddedEndpoint& a) { return a.endpoint.id == endpoint.id; });
    // Both prices are needed; a row with an input price alone leaves the configured prices unset.
    if (row != added.end() && row->input_per_m && row->output_per_m)
      prices = RateEntry{*row->input_per_m, *row->output_per_m, std::nullopt, std::nullopt, std::nullopt};
    auto provider = std::make_shared<HttpEndpointProvider>(endpoint, key);
    provider->http().configured_prices = prices;
    if (!keys[i]) {
      // A pending key keeps an enabled provider callable, so lookups can still choose it; its
      // first call or discovery settles the key.
      provider->http().mark_key_pending();
      pending.push_back(endpoint.id);
    }
    register_provider(registry.providers, std::move(provider));
  }
  if (!pending.empty()) warn_keys_pending(pending, *key_wait);
  return registry;
}

ProviderHandle provider_for_model(const ProviderList& providers, std::string_view model_id) {
  // A provider that cannot be called serves nothing, so a callable one that lists the id comes first;
  // when none can, the first lister still answers, so the failure names the provider that needs a key.
  ProviderHandle first_lister;
  for (const auto& provider : providers)
    for (const auto& model : provider->models())
      if (model.id == model_id) {
        if (provider->can_be_called()) return provider;
        if (!first_lister) first_lister = provider;
      }
  if (first_lister) return first_lister;
  ProviderHandle best;
  std::size_t best_length = 0;
  for (const auto& provider : providers) {
    std::size_t length = 0;
    for (const auto& model : provider->models()) {
      const std::string& id = model.id;
      if (id.empty() || !model_id.starts_with(id)) continue;
      // The listed id must end where a part of the name ends: gpt-4 matches gpt-4-0613, as the
      // next character is a hyphen, but not gpt-4o.
      if (id.size() < model_id.size() && model_id[id.size()] != '-' && model_id[id.size()] != '/') continue;
      length = std::max(length, id.size());
    }
    // The longest match wins: for a-b-c, a provider listing a-b beats one listing a. On equal
    // lengths the later provider wins, and with no match the result is null.
    if (length > 0 && length >= best_length) {
      best = provider;
      best_length = length;
    }
  }
  return best;
}

bool models_being_asked(const ProviderList& providers) {
  return std::any_of(providers.begin(), providers.end(), [](const ProviderHandle& p) { return p->being_asked(); });
}

std::vector<std::pair<std::string, ProviderHandle>> ids_served_elsewhere(const ProviderList& providers,
                                                                        const Provider& provider) {
  // Each id with the first provider before `provider` that lists it and can be called.
  std::map<std::string, ProviderHandle> first_lister;
  for (const auto& earlier : providers) {
    // The object itself is compared, so a provider that is not in the list is set against every
    // callable entry.
    if (earlier.get() == &provider) break;
    if (!earlier->can_be_called()) continue;
    for (const auto& model : earlier->models()) first_lister.try_emplace(model.id, earlier);
  }
  std::vector<std::pair<std::string, ProviderHandle>> out;
  for (const auto& model : provider.models())
    if (auto it = first_lister.find(model.id); it != first_lister.end()) out.emplace_back(model.id, it->second);
  return out;
}

std::vector<ModelInfo> collect_models(const std::optional<ProviderList>& providers,
                                      const std::optional<ConfiguredIds>& configured, const RateTable& rates) {
  if (!providers) return {};
  std::vector<ModelInfo> rows;
  // An id goes to the earliest usable provider that lists it (provider_for_model); a later provider's
  // row of that id is left out, so the list never offers a model under a provider that would not
  // serve it. A provider that cannot be called claims no id.
  std::set<std::string> listed_earlier;
  for (const auto& provider : *providers) {
    bool usable = provider->is_local() || (configured && configured->contains(provider_kind_name(provider->kind())));
    std::vector<ModelInfo> models = provider->models();
    // Ids are gathered apart and merged after the loop, so a provider never hides its own rows; an
    // id it lists twice gives two rows.
    std::set<std::string> listed_here;
    for (auto& model : models) {
      listed_here.insert(model.id);
      if (usable && !listed_earlier.contains(model.id)) rows.push_back(std::move(model));
    }
    if (usable && provider->can_be_called()) listed_earlier.merge(listed_here);
  }
  // Case is ignored first and the raw id breaks ties, so B sorts between a and c. Rows with the
  // same id, possible when an earlier lister cannot be called, keep provider order.
  std::stable_sort(rows.begin(), rows.end(), [](const ModelInfo& a, const ModelInfo& b) {
    std::string la = unicode_lower(a.id);
    std::string lb = unicode_lower(b.id);
    if (la != lb) return la < lb;
    return a.id < b.id;
  });
  for (auto& row : rows) {
    // A row with either price is left as it is, so a provider's own price is never paired with one
    // from the table.
    if (row.input_per_m || row.output_per_m) continue;
    if (auto price = rates.rates_for(row.id)) {
      row.input_per_m = price->input_per_m;
      row.output_per_m = price->output_per_m;
    }
  }
  return rows;
}

}  // namespace quarro::gateway
