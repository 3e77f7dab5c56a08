/*
 * Builds the client record that matches an endpoint's protocol, then holds the endpoint's key and
 * what is learned about its models: the list, quirks and prices. Each of these has its own shared
 * mutex, and the getters hand out copies, so a caller never holds a reference into guarded data.
 * Only settle_key changes the key after construction; it takes key_lookup_mutex_ before
 * key_mutex_, an order to keep.
 */
#include "gateway/http_provider.h"

#include <mutex>

#include "gateway/anthropic_body.h"
#include "gateway/keys.h"
#include "gateway/resident.h"

namespace quarro::gateway {
namespace {

std::variant<AnthropicClient, OpenAiClient> make_client(const Endpoint& endpoint, HttpClients clients) {
  if (endpoint.protocol == Protocol::OpenAi) {
    return OpenAiClient{endpoint.base_url, std::move(clients.http), std::move(clients.streaming_http)};
  }
  // Trailing slashes go, so "host/v1//" becomes "host/v1"; the other branch keeps the address as
  // configured.
  std::string base = endpoint.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool first_party = base.find(kAnthropicFirstPartyHost) != std::string::npos;
  return AnthropicClient{std::move(base), std::move(clients.http), std::move(clients.streaming_http), first_party};
}

}  // namespace

// client_ is built from the parameter before the body moves that parameter into endpoint_; a move
// in the initializer list could leave make_client an emptied endpoint.
HttpProvider::HttpProvider(Endpoint endpoint, std::string api_key, HttpClients clients)
    : client_(make_client(endpoint, std::move(clients))) {
  if (auto memory = total_memory_bytes()) total_memory_ = memory->bytes;
  endpoint_ = std::move(endpoint);
  api_key_ = std::move(api_key);
}

std::string HttpProvider::api_key() const {
  std::shared_lock lock(key_mutex_);
  return api_key_;
}

void HttpProvider::settle_key() {
  if (!key_pending_) return;
  // Held through the slow keyring lookup in place of key_mutex_, so api_key() still answers
  // meanwhile.
  std::lock_guard lookup(key_lookup_mutex_);
  if (!key_pending_) return;  // another caller's lookup ended meanwhile
  ResolvedKey resolved = resolve_api_key(endpoint_);
  if (!resolved.key.empty()) {
    std::unique_lock lock(key_mutex_);
    api_key_ = std::move(resolved.key);
  }
  key_pending_ = resolved.key.empty() && resolved.keyring_failed;
}

std::optional<std::vector<ModelInfo>> HttpProvider::cached_models() const {
  std::shared_lock lock(models_mutex_);
  return model_cache_;
}

void HttpProvider::set_cached_models(std::vector<ModelInfo> models) {
  // An empty list leaves the earlier one in place.
  if (models.empty()) return;
  std::unique_lock lock(models_mutex_);
  model_cache_ = std::move(models);
}

std::optional<ModelQuirks> HttpProvider::quirks_for(const std::string& model_id) const {
  std::shared_lock lock(quirks_mutex_);
  if (auto it = quirks_.find(model_id); it != quirks_.end()) return it->second;
  return std::nullopt;
}

// Replaces the whole record, so reading with quirks_for, changing and storing back can overwrite a
// mark_text_tool_calls that ran in between.
void HttpProvider::set_quirks(const std::string& model_id, ModelQuirks quirks) {
  std::unique_lock lock(quirks_mutex_);
  quirks_[model_id] = quirks;
}

std::optional<RateEntry> HttpProvider::discovered_price(const std::string& model_id) const {
  std::shared_lock lock(prices_mutex_);
  if (auto it = discovered_prices_.find(model_id); it != discovered_prices_.end()) return it->second;
  return std::nullopt;
}

void HttpProvider::set_discovered_price(const std::string& model_id, RateEntry price) {
  std::unique_lock lock(prices_mutex_);
  discovered_prices_[model_id] = price;
}

void HttpProvider::mark_text_tool_calls(const std::string& model_id) {
  std::unique_lock lock(quirks_mutex_);
  quirks_[model_id].tool_call_style = ToolCallStyle::Text;
}

// The copy follows the hash map's order, which is unspecified.
std::vector<std::pair<std::string, RateEntry>> HttpProvider::discovered_prices() const {
  std::shared_lock lock(prices_mutex_);
  return {discovered_prices_.begin(), discovered_prices_.end()};
}

}  // namespace quarro::gateway
