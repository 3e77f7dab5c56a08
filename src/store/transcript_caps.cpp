/*
 * Shortens transcripts before they are stored, measuring in characters rather than bytes. A
 * sub-agent's transcript goes through the item cap, which in turn applies the text cap to tool
 * results and to strings lying directly in a tool call's input object; strings nested deeper there
 * stay as they are.
 */
#include "store/transcript_caps.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quarro::store {

std::string_view last_chars(std::string_view utf8, std::size_t count) {
  const std::size_t total = count_chars(utf8);
  if (total <= count) return utf8;
  // The prefix to skip is measured in characters but its size() is in bytes, which is what substr
  // needs.
  return utf8.substr(cut_chars(utf8, total - count).size());
}

std::string cap_transcript_text(std::string_view text) {
  const std::size_t chars = count_chars(text);
  if (chars <= kLongText) return std::string(text);
  // A text of 4500 characters keeps its first and last 2000 and reports 500 as cut; that figure is
  // right only while kLongText is twice kKeptHeadTail.
  return fmt::format("{}\n\n… {} characters not kept in the transcript …\n\n{}", cut_chars(text, kKeptHeadTail),
                     chars - kLongText, last_chars(text, kKeptHeadTail));
}

std::vector<TurnItem> cap_transcript_items(std::vector<TurnItem> items) {
  std::size_t dropped = 0;
  if (items.size() > kKeptItems) {
    dropped = items.size() - kKeptItems;
    items.resize(kKeptItems);
  }
  for (auto& item : items) {
    if (item.kind == "tool_result" && item.content) item.content = cap_transcript_text(*item.content);
    if (item.kind == "tool_use" && item.input && item.input->is_object()) {
      for (auto& [key, value] : item.input->items())
        if (value.is_string() && count_chars(value.get_ref<const std::string&>()) > kLongText)
          value = cap_transcript_text(value.get_ref<const std::string&>());
    }
  }
  if (dropped > 0) {
    // Added after the cut, so 620 items end as 501, the last one telling of 120.
    TurnItem note;
    note.kind = "text";
    note.text = fmt::format("… {} further steps not kept in the transcript …", dropped);
    items.push_back(std::move(note));
  }
  return items;
}

std::vector<SubagentTranscript> cap_subagent_transcripts(std::vector<SubagentTranscript> transcripts) {
  for (auto& t : transcripts) t.items = cap_transcript_items(std::move(t.items));
  return transcripts;
}

}  // namespace quarro::store
