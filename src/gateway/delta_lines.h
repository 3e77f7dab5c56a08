// The delta lines that make up nearly all of a streamed reply, read without building a document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::gateway {

// The stream readers try a line as one of these first, and read the whole JSON when it is not one: a
// line not of the plain shape, or one they cannot be sure the JSON library would take as it stands.
// What a line reads as here is what the full reading of the same line gives, byte for byte.

// An OpenAI-style chunk whose only effects are its model, its first choice's text and reasoning: no
// error, usage, finish reason or tool calls (each may be null).
struct OpenAiDeltaLine {
  std::optional<std::string> model;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
};

// An Anthropic content_block_delta of type text_delta or thinking_delta.
struct AnthropicDeltaLine {
  bool thinking = false;
  std::string text;
};

// Reads the delta lines of one stream. Most lines of a stream differ from the line before only in
// their text: a line whose bytes before and after its text's string are those of the last line read
// in full is read by decoding that string alone, to what the full reading gives. Any other line is
// read in full, by openai or anthropic.
class DeltaLineReader {
 public:
  // The text of a line that is the last one read in full but for its text, decoded onto `text`;
  // false for any other line. The line is read as that one was, with this text: in an OpenAI-style
  // line the same model, and the text its content or, when same_line_is_reasoning, its reasoning; in
  // an Anthropic line a text or, when same_line_is_reasoning, a thinking delta.
  bool read_same_line(std::string_view payload, std::string& text) const;
  bool same_line_is_reasoning() const { return reasoning_; }

  // The line read in full as either dialect's delta line, and remembered for read_same_line.
  std::optional<OpenAiDeltaLine> openai(std::string_view payload);
  std::optional<AnthropicDeltaLine> anthropic(std::string_view payload);

  // Where a line's one text lies in it: the bytes between its string's quotes.
  struct TextSpan {
    std::size_t at = 0;
    std::size_t size = 0;
  };

 private:
  void remember(std::string_view payload, const std::optional<TextSpan>& span, bool reasoning);

  std::string before_;  // the remembered line up to its text, opening quote included; empty: none
  std::string after_;   // from the closing quote on
  bool reasoning_ = false;  // its text was reasoning (OpenAI) or thinking (Anthropic)
};

}  // namespace quarro::gateway
