/*
 * Turns stored messages into plain-text history for a model and picks what fits. turn_recap
 * flattens one stored message, tool calls and results included, into a single text block;
 * trim_history then sizes such messages through message_text, which counts text blocks alone.
 * find_plan_file searches the same stored items for a recorded path. The functions share no state
 * and work only from their arguments.
 */
#include "engine/history.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/tool.h"

namespace quarro::engine {

namespace {

constexpr std::size_t kRecapChars = 600;

std::optional<std::string> main_input(const std::optional<nlohmann::json>& input) {
  if (!input || !input->is_object()) return std::nullopt;
  // List order decides, not the order in the input: with both "pattern" and "path" given, the path
  // is shown. A value that is not a string is passed over.
  for (const char* key : {"file_path", "path", "command", "pattern", "query", "url"}) {
    auto it = input->find(key);
    if (it == input->end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

gateway::Message text_message(gateway::Role role, std::string text) {
  return gateway::Message{role, {gateway::TextBlock{std::move(text)}}};
}

}  // namespace

std::string message_text(const gateway::Message& message) {
  std::string out;
  for (const auto& block : message.content)
    if (const auto* text = std::get_if<gateway::TextBlock>(&block)) out += text->text;
  return out;
}

std::optional<gateway::Message> turn_recap(const store::StoredMessage& message) {
  const auto trimmed = trim_unicode(message.content);
  if (trimmed.empty()) return std::nullopt;
  if (message.role != "assistant") return text_message(gateway::Role::User, message.content);
  std::vector<std::string> lines;
  std::map<std::string, std::string, std::less<>> tool_names;  // call id -> tool, for the wrapper
  for (const auto& item : message.items.value_or(std::vector<store::TurnItem>{})) {
    if (item.kind == "tool_use") {
      const std::string name = item.name.value_or("tool");
      // Filled as the items are walked, so a result finds its tool's name only when the call came
      // earlier; otherwise it is labelled "tool".
      if (item.id) tool_names[*item.id] = name;
      auto input = main_input(item.input);
      lines.push_back(input ? fmt::format("- used {}: {}", name, *input) : fmt::format("- used {}", name));
    } else if (item.kind == "tool_result") {
      const std::string_view content = item.content ? trim_unicode(*item.content) : std::string_view{};
      if (content.empty()) continue;
      // Cut before wrapping, so the closing wrapper is never lost. A 700-character result shows
      // 600 and the marker; one of exactly 600 shows whole.
      const bool cut = count_chars(content) > kRecapChars;
      std::string shown = std::string(cut_chars(content, kRecapChars)) + (cut ? " […]" : "");
      std::string tool = "tool";
      if (item.tool_use_id)
        if (auto it = tool_names.find(*item.tool_use_id); it != tool_names.end()) tool = it->second;
      lines.push_back(fmt::format("  {} {}", item.is_error.value_or(false) ? "failed:" : "got:",
                                  tools::wrap_untrusted(tool, shown)));
    }
  }
  if (lines.empty()) return text_message(gateway::Role::Assistant, message.content);
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  return text_message(gateway::Role::Assistant, fmt::format("{}\n\n[what I did in this turn]\n{}", trimmed, joined));
}

TrimmedHistory trim_history(std::vector<gateway::Message> history, std::uint32_t context_window) {
  if (context_window == 0) return TrimmedHistory{std::move(history), 0};
  const std::uint64_t budget = context_window / 2;
  std::uint64_t sum = 0;
  std::size_t keep = 0;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    // Rounds up, so 10 bytes count as 3. With a window of 8000 the budget is 4000: estimates of
    // 3000, 900 and 200, newest first, keep two, since the third would make 4100. Stopping there
    // leaves no gap in the history.
    const std::uint64_t estimate = (message_text(*it).size() + 3) / 4;
    if (keep > 0 && sum + estimate > budget) break;
    sum += estimate;
    ++keep;
  }
  const std::uint64_t dropped = history.size() - keep;
  history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(dropped));
  return TrimmedHistory{std::move(history), dropped};
}

std::optional<std::string> find_plan_file(const std::vector<store::TurnItem>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // An unnamed item compares unequal and is skipped; a call without a usable path lets the
    // search go on to an older one.
    if (it->kind != "tool_use" || it->name != "ExitPlanMode" || !it->input || !it->input->is_object()) continue;
    auto path = it->input->find("planFilePath");
    if (path == it->input->end() || !path->is_string()) continue;
    auto trimmed = trim_unicode(path->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace quarro::engine
