// The OpenAI-style chat-completions request body, and reading a finished tool call's arguments back.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/large_text.h"
#include "gateway/chat_types.h"

namespace quarro::gateway {

nlohmann::json write_openai_body(const ChatRequest& request, bool stream);
// The same body as text, byte for byte what to_json_text writes of write_openai_body's value; the
// messages are written without a value of their own, so a long conversation costs one pass.
LargeText write_openai_body_text(const ChatRequest& request, bool stream);
nlohmann::json encode_openai_tool_calls(const std::vector<ContentBlock>& blocks);
nlohmann::json encode_openai_image(const std::vector<ContentBlock>& blocks);

// Trimmed argument text as JSON; blank gives {}, text that does not parse is kept under
// `__quarro_unparsed_arguments`. Nesting too deep to keep is the error.
std::expected<ToolUseBlock, std::string> parse_tool_arguments(std::string id, std::string name,
                                                              std::string_view arguments);

// Authorization (Bearer) and content-type, in that order.
std::vector<std::pair<std::string, std::string>> openai_headers(const std::string& api_key);

}  // namespace quarro::gateway
