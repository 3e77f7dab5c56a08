// The Anthropic Messages request body, its prompt-cache marks and the header that carries the key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/large_text.h"
#include "gateway/chat_types.h"

namespace quarro::gateway {

// The host name of Anthropic's own API; only it gets prompt-cache marks.
inline constexpr std::string_view kAnthropicFirstPartyHost = "api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

nlohmann::json write_anthropic_body(const ChatRequest& request, bool stream, bool first_party_host);
// The same body as text, byte for byte what to_json_text writes of write_anthropic_body's value; the
// messages are written without a value of their own, so a long conversation costs one pass.
LargeText write_anthropic_body_text(const ChatRequest& request, bool stream, bool first_party_host);
nlohmann::json cache_control_marker();

// x-api-key, anthropic-version and content-type, in that order.
std::vector<std::pair<std::string, std::string>> anthropic_headers(const std::string& api_key);

}  // namespace quarro::gateway
