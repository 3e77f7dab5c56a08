#include "gateway/prompted_tools.h"

#include <fmt/format.h>

#include "base/text.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParameterOpen = "<parameter=";
constexpr std::string_view kParameterClose = "</parameter>";
constexpr std::string_view kFence = "```";
constexpr std::size_t kMaxRemainingBytes = 300;

std::string call_id(std::size_t number) { return fmt::format("prompted_{}", number); }

void remove_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// The function-block step: appends its calls and removes their spans from the text.
void take_function_blocks(std::string& text, std::vector<ToolUseBlock>& calls) {
  while (true) {
    const auto open = text.find(kFunctionOpen);
    if (open == std::string::npos) return;
    const auto name_end = text.find('>', open + kFunctionOpen.size());
    if (name_end == std::string::npos) return;
    const std::string name(trim_unicode(std::string_view(text).substr(open + kFunctionOpen.size(),
                                                                       name_end - open - kFunctionOpen.size())));
    if (name.empty()) return;
    const std::size_t body_start = name_end + 1;
    const auto close = text.find(kFunctionClose, body_start);
    const std::size_t body_end = close == std::string::npos ? text.size() : close;
    const std::size_t span_end = close == std::string::npos ? text.size() : close + kFunctionClose.size();
    const std::string_view body = std::string_view(text).substr(body_start, body_end - body_start);

    json input = json::object();
    std::size_t at = 0;
    while (true) {
      const auto p = body.find(kParameterOpen, at);
      if (p == std::string_view::npos) break;
      const auto key_end = body.find('>', p + kParameterOpen.size());
      if (key_end == std::string_view::npos) break;
      const std::string key(trim_unicode(body.substr(p + kParameterOpen.size(), key_end - p - kParameterOpen.size())));
      const auto value_end = body.find(kParameterClose, key_end + 1);
      if (value_end == std::string_view::npos) {
        input[key] = std::string(trim_unicode(body.substr(key_end + 1)));
        break;
      }
      input[key] = std::string(trim_unicode(body.substr(key_end + 1, value_end - key_end - 1)));
      at = value_end + kParameterClose.size();
    }
    calls.push_back(ToolUseBlock{call_id(calls.size()), name, std::move(input)});
    text.erase(open, span_end - open);
  }
}

}  // namespace

std::optional<ToolUseBlock> parse_tool_call_object(std::string_view text, std::size_t call_number) {
  const auto parsed = parse_provider_json(trim_unicode(text));
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  const json& value = *parsed;
  const json* name = nullptr;
  for (const char* key : {"name", "tool", "function"}) {
    if (auto it = value.find(key); it != value.end()) {
      name = &*it;
      break;
    }
  }
  if (!name || !name->is_string()) return std::nullopt;
  json input = json::object();
  for (const char* key : {"arguments", "parameters", "input", "args"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_string()) {
      auto arguments = parse_provider_json(it->get<std::string>());
      if (!arguments && arguments.error() == kProviderJsonTooDeep) return std::nullopt;
      if (arguments) input = std::move(*arguments);
    } else {
      input = *it;
    }
    break;
  }
  return ToolUseBlock{call_id(call_number), name->get<std::string>(), std::move(input)};
}

std::optional<PromptedToolCalls> parse_prompted_tool_calls(std::string_view original) {
  std::string text(original);
  std::vector<ToolUseBlock> calls;

  while (true) {
    const auto open = text.find(kOpenTag);
    if (open == std::string::npos) break;
    const auto close = text.find(kCloseTag, open + kOpenTag.size());
    if (close == std::string::npos) break;
    const std::string inner = text.substr(open + kOpenTag.size(), close - open - kOpenTag.size());
    const std::size_t span = close + kCloseTag.size() - open;
    if (auto call = parse_tool_call_object(inner, calls.size())) {
      calls.push_back(std::move(*call));
      text.erase(open, span);
    } else {
      text.replace(open, span, trim_unicode(inner));
    }
  }

  take_function_blocks(text, calls);

  if (calls.empty()) {
    const auto fence = text.find(kFence);
    const auto line_end = fence == std::string::npos ? std::string::npos : text.find('\n', fence + kFence.size());
    const auto closing = line_end == std::string::npos ? std::string::npos : text.find(kFence, line_end + 1);
    if (closing != std::string::npos) {
      const std::string_view content = std::string_view(text).substr(line_end + 1, closing - line_end - 1);
      const std::string_view trimmed = trim_unicode(content);
      if (trimmed.starts_with('{')) {
        if (auto call = parse_tool_call_object(content, 0)) {
          calls.push_back(std::move(*call));
          text.erase(fence, closing + kFence.size() - fence);
        }
      }
    }
  }

  remove_all(text, kCloseTag);
  remove_all(text, kOpenTag);
  remove_all(text, kFunctionClose);
  std::string remaining(trim_unicode(text));
  if (calls.empty() || remaining.size() > kMaxRemainingBytes) return std::nullopt;
  return PromptedToolCalls{std::move(calls), std::move(remaining)};
}

}  // namespace quarro::gateway
