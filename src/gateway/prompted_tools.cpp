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

// The tagged step: appends the calls of `<tool_call>` spans and removes them; a span that holds no
// call is replaced by its content.
void take_tagged_calls(std::string& text, std::vector<ToolUseBlock>& calls) {
  while (true) {
    const auto open = text.find(kOpenTag);
    if (open == std::string::npos) return;
    const auto close = text.find(kCloseTag, open + kOpenTag.size());
    if (close == std::string::npos) return;
    const std::string inner = text.substr(open + kOpenTag.size(), close - open - kOpenTag.size());
    const std::size_t span = close + kCloseTag.size() - open;
    if (auto call = parse_tool_call_object(inner, calls.size())) {
      calls.push_back(std::move(*call));
      text.erase(open, span);
    } else {
      text.replace(open, span, trim_unicode(inner));
    }
  }
}

// The fenced step: the first fenced block, when it holds one call written as a JSON object.
void take_fenced_call(std::string& text, std::vector<ToolUseBlock>& calls) {
  const auto fence = text.find(kFence);
  const auto line_end = fence == std::string::npos ? std::string::npos : text.find('\n', fence + kFence.size());
  const auto closing = line_end == std::string::npos ? std::string::npos : text.find(kFence, line_end + 1);
  if (closing == std::string::npos) return;
  const std::string_view content = std::string_view(text).substr(line_end + 1, closing - line_end - 1);
  if (!trim_unicode(content).starts_with('{')) return;
  if (auto call = parse_tool_call_object(content, calls.size())) {
    calls.push_back(std::move(*call));
    text.erase(fence, closing + kFence.size() - fence);
  }
}

// A stretch of the reply: quoted (a fenced code block, a block-quote line, an inline code span) or not.
struct Run {
  bool quoted;
  std::string text;
};

// The reply cut into quoted and plain stretches, read from the start the way Markdown reads it:
// whichever opens first wins, so a fence inside a call's markup belongs to the call, and markup
// inside a fence or quote is quoted.
std::vector<Run> split_quoted(std::string_view text) {
  std::vector<Run> runs;
  std::size_t plain_start = 0;
  auto quote = [&](std::size_t from, std::size_t to) {
    if (from > plain_start) runs.push_back({false, std::string(text.substr(plain_start, from - plain_start))});
    runs.push_back({true, std::string(text.substr(from, to - from))});
    plain_start = to;
  };
  auto line_end = [&](std::size_t at) {
    const auto end = text.find('\n', at);
    return end == std::string_view::npos ? text.size() : end + 1;
  };
  // The run of `c` at `at` after up to three spaces, as (start, length).
  auto marker = [&](std::size_t at, char c) -> std::pair<std::size_t, std::size_t> {
    std::size_t start = at;
    while (start < text.size() && start - at < 3 && text[start] == ' ') ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] == c) ++end;
    return {start, end - start};
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (i == 0 || text[i - 1] == '\n') {
      if (auto [start, length] = marker(i, '>'); length > 0) {
        quote(i, line_end(i));
        i = plain_start;
        continue;
      }
      bool fenced = false;
      for (char c : {'`', '~'}) {
        const auto [start, length] = marker(i, c);
        if (length < 3) continue;
        std::size_t end = line_end(start);
        while (end < text.size() && marker(end, c).second < length) end = line_end(end);
        quote(i, end < text.size() ? line_end(end) : text.size());
        fenced = true;
        break;
      }
      if (fenced) {
        i = plain_start;
        continue;
      }
    }
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kOpenTag)) {
      const auto close = text.find(kCloseTag, i + kOpenTag.size());
      i = close == std::string_view::npos ? i + kOpenTag.size() : close + kCloseTag.size();
    } else if (rest.starts_with(kFunctionOpen)) {
      const auto close = text.find(kFunctionClose, i + kFunctionOpen.size());
      i = close == std::string_view::npos ? text.size() : close + kFunctionClose.size();
    } else if (text[i] == '`') {
      std::size_t length = 0;
      while (i + length < text.size() && text[i + length] == '`') ++length;
      // The span closes at the next run of exactly as many backticks.
      std::size_t at = i + length;
      std::optional<std::size_t> close;
      while ((at = text.find('`', at)) != std::string_view::npos) {
        std::size_t run = 0;
        while (at + run < text.size() && text[at + run] == '`') ++run;
        if (run == length) {
          close = at;
          break;
        }
        at += run;
      }
      if (close) {
        quote(i, *close + length);
        i = plain_start;
      } else {
        i += length;
      }
    } else {
      ++i;
    }
  }
  if (plain_start < text.size()) runs.push_back({false, std::string(text.substr(plain_start))});
  if (runs.empty()) runs.push_back({false, {}});
  return runs;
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

std::optional<PromptedToolCalls> parse_prompted_tool_calls(std::string_view original, QuotedMarkup quoted) {
  // Every call starts at one of these marks; a reply without them (most replies, some of them long)
  // is not cut into runs at all.
  const auto holds = [&](std::string_view mark) { return original.find(mark) != std::string_view::npos; };
  if (!holds(kOpenTag) && !holds(kFunctionOpen) && (quoted == QuotedMarkup::Skip || !holds(kFence)))
    return std::nullopt;
  std::vector<Run> runs = quoted == QuotedMarkup::Read ? std::vector<Run>{{false, std::string(original)}}
                                                       : split_quoted(original);
  std::vector<ToolUseBlock> calls;
  for (auto& run : runs)
    if (!run.quoted) {
      take_tagged_calls(run.text, calls);
      take_function_blocks(run.text, calls);
    }
  // A fence is quoting unless the model is known to write its calls that way.
  if (quoted == QuotedMarkup::Read && calls.empty()) take_fenced_call(runs.front().text, calls);

  std::string text;
  for (auto& run : runs) {
    if (!run.quoted) {
      remove_all(run.text, kCloseTag);
      remove_all(run.text, kOpenTag);
      remove_all(run.text, kFunctionClose);
    }
    text += run.text;
  }
  std::string remaining(trim_unicode(text));
  if (calls.empty() || remaining.size() > kMaxRemainingBytes) return std::nullopt;
  return PromptedToolCalls{std::move(calls), std::move(remaining)};
}

}  // namespace quarro::gateway
