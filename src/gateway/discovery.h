// Finding the models an endpoint serves, by its discovery mode, and what the listing teaches the provider.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway_error.h"
#include "gateway/http_provider.h"
#include "gateway/model_info.h"

namespace quarro::gateway {

// Rows in the order the source gave them; refreshes the provider's model cache, quirks and prices.
// `stop` ends every request of the listing at once, with an error.
std::expected<std::vector<ModelInfo>, GatewayError> list_provider_models(HttpProvider& provider,
                                                                         std::stop_token stop = {});

// False for embeddings, speech, images, moderation and rerankers.
bool is_chat_model(std::string_view id);
// Hides dated snapshots ("x-20250101", "x-0101", "x-2025-01-01") whose plain name is listed too.
std::vector<ModelInfo> drop_dated_aliases(std::vector<ModelInfo> rows);

// Whether the provider's calls carry a key: its endpoint takes one and one is at hand.
bool sends_key(const HttpProvider& provider);

std::expected<std::vector<ModelInfo>, GatewayError> list_ollama_models(HttpProvider& provider, std::stop_token stop = {});
// Never fails: every problem gives nullopt.
std::optional<std::uint32_t> ollama_context_length(std::string_view root, std::string_view model_id,
                                                   std::stop_token stop = {});

// A key may travel over https, or over plain http to this machine only.
bool key_may_travel_to(std::string_view base_url);
std::string key_refused_over_http(std::string_view base_url);

}  // namespace quarro::gateway
