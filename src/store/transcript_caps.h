// Caps on what a stored transcript keeps: at most 500 items, long texts cut in the middle.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/turn_model.h"

namespace quarro::store {

inline constexpr std::size_t kKeptItems = 500;
inline constexpr std::size_t kLongText = 4000;
inline constexpr std::size_t kKeptHeadTail = 2000;

// The last `count` characters of the text (all of it when shorter).
std::string_view last_chars(std::string_view utf8, std::size_t count);

// Up to kLongText characters unchanged; longer, the head and tail around a note of what was cut.
std::string cap_transcript_text(std::string_view text);
// The first kKeptItems items with long tool results and long tool-input strings cut, and a note item for the rest.
std::vector<TurnItem> cap_transcript_items(std::vector<TurnItem> items);
std::vector<SubagentTranscript> cap_subagent_transcripts(std::vector<SubagentTranscript> transcripts);

}  // namespace quarro::store
