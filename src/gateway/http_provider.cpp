#include "gateway/http_provider.h"

#include <mutex>

#include "gateway/anthropic_body.h"
#include "gateway/resident.h"

namespace quarro::gateway {
namespace {

std::variant<AnthropicClient, OpenAiClient> make_client(const Endpoint& endpoint, const std::string& key,
                                                        HttpClients clients) {
  if (endpoint.protocol == Protocol::OpenAi) {
    return OpenAiClient{key, endpoint.base_url, std::move(clients.http), std::move(clients.streaming_http)};
  }
  std::string base = endpoint.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool first_party = base.find(kAnthropicFirstPartyHost) != std::string::npos;
  return AnthropicClient{key, std::move(base), std::move(clients.http), std::move(clients.streaming_http), first_party};
}

}  // namespace

HttpProvider::HttpProvider(Endpoint endpoint, std::string api_key, HttpClients clients)
    : client_(make_client(endpoint, api_key, std::move(clients))) {
  if (auto memory = total_memory_bytes()) total_memory_ = memory->bytes;
  endpoint_ = std::move(endpoint);
  api_key_ = std::move(api_key);
}

std::optional<std::vector<ModelInfo>> HttpProvider::cached_models() const {
  std::shared_lock lock(models_mutex_);
  return model_cache_;
}

void HttpProvider::set_cached_models(std::vector<ModelInfo> models) {
  if (models.empty()) return;
  std::unique_lock lock(models_mutex_);
  model_cache_ = std::move(models);
}

std::optional<ModelQuirks> HttpProvider::quirks_for(const std::string& model_id) const {
  std::shared_lock lock(quirks_mutex_);
  if (auto it = quirks_.find(model_id); it != quirks_.end()) return it->second;
  return std::nullopt;
}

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

std::vector<std::pair<std::string, RateEntry>> HttpProvider::discovered_prices() const {
  std::shared_lock lock(prices_mutex_);
  return {discovered_prices_.begin(), discovered_prices_.end()};
}

}  // namespace quarro::gateway
