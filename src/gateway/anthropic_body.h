// The Anthropic Messages request body, its prompt-cache marks and the header that carries the key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/chat_types.h"

namespace quarro::gateway {

// The host name of Anthropic's own API; only it gets prompt-cache marks.
inline constexpr std::string_view kAnthropicFirstPartyHost = "api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

nlohmann::json write_anthropic_body(const ChatRequest& request, bool stream, bool first_party_host);
nlohmann::json cache_control_marker();

// x-api-key, anthropic-version and content-type, in that order.
std::vector<std::pair<std::string, std::string>> anthropic_headers(const std::string& api_key);

}  // namespace quarro::gateway
