// Tool calls that a model wrote into its reply text instead of using the protocol's tool interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/chat_types.h"

namespace quarro::gateway {

struct PromptedToolCalls {
  std::vector<ToolUseBlock> calls;  // ids prompted_0, prompted_1, … in the order found
  std::string remaining_text;
};

// Whether markup quoted in the reply (fenced code blocks, block quotes, inline code) holds calls:
// only for a model known to write its calls as text; from any other model it is an example.
enum class QuotedMarkup { Skip, Read };

// Tagged JSON calls, then function blocks, then (only when neither found one, and only with
// QuotedMarkup::Read) one fenced JSON call. Nothing when no call is found or more than 300 bytes
// of other text remain.
std::optional<PromptedToolCalls> parse_prompted_tool_calls(std::string_view text, QuotedMarkup quoted);

// One call written as a JSON object: name from `name`, `tool` or `function`; input from
// `arguments`, `parameters`, `input` or `args`.
std::optional<ToolUseBlock> parse_tool_call_object(std::string_view text, std::size_t call_number);

}  // namespace quarro::gateway
