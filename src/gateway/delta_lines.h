// The delta lines that make up nearly all of a streamed reply, read without building a document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarro::gateway {

// The readers try these first and read the whole JSON for anything they answer nullopt: a line not
// of the plain shape, or one they cannot be sure the JSON library would take as it stands. What
// they answer is what the full reading of the same line gives, byte for byte.

// An OpenAI-style chunk whose only effects are its model, its first choice's text and reasoning: no
// error, usage, finish reason or tool calls (each may be null).
struct OpenAiDeltaLine {
  std::optional<std::string> model;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
};
std::optional<OpenAiDeltaLine> read_openai_delta_line(std::string_view payload);

// An Anthropic content_block_delta of type text_delta or thinking_delta.
struct AnthropicDeltaLine {
  bool thinking = false;
  std::string text;
};
std::optional<AnthropicDeltaLine> read_anthropic_delta_line(std::string_view payload);

}  // namespace quarro::gateway
