// The quick reading of delta lines against the JSON library's reading of the same lines: awkward
// lines are either read to exactly the same values or left to the full reading.
#include <gtest/gtest.h>

#include <string>

#include "gateway/delta_lines.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

// Read: a common shape, which must go the quick way. Declined: a line whose reading must be the
// full one. Either: left to the quick reading, which must then agree with the full one.
enum class Quick { Read, Declined, Either };

// The payload is an owned string because some lines are put together at run time, while the name
// is a view of a literal and serves to label failures.
struct Line {
  std::string_view name;
  std::string payload;
  Quick quick;
};

// Gives arrays inside one another, valid JSON at a depth of one or more: a depth of 2 is `[[]]`.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What the full reading acts on in an OpenAI-style chunk: the quick reading may take a line only when
// nothing but these three comes of it.
struct OpenAiEffect {
  // Stays false on each early return below and turns true at the very end, once nothing was found
  // that the quick reading could not report.
  bool plain = false;
  // Nullopt means that the member is absent or not a string, while an empty string is a text that
  // was sent. The comparison depends on this difference.
  std::optional<std::string> model, content, reasoning;
};

// Works out from the parsed chunk what a quick reading would have to report. The fields may be
// partly filled when `plain` is false, so they mean something only once `plain` has been checked.
OpenAiEffect openai_effect(const json& chunk) {
  OpenAiEffect effect;
  const json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return effect;
  // A null error counts as no error, but one given as text or as an object rules the line out.
  if (const json* error = member(chunk, "error"); error && !error->is_null()) return effect;
  // The first choice alone is looked at, so later ones may hold anything, even a bare number.
  const json& choice = (*choices)[0];
  // Usage counts only as an object and a finish reason only as a string. The nulls that OpenAI
  // sends for both in ordinary chunks leave the line plain.
  if (object_member(chunk, "usage") || object_member(choice, "usage") || string_member(choice, "finish_reason"))
    return effect;
  if (const std::string* model = string_member(chunk, "model")) effect.model = *model;
  if (const json* delta = object_member(choice, "delta")) {
    // An array of tool calls rules the line out, while a null one is passed over.
    if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) return effect;
    if (const std::string* content = string_member(*delta, "content")) effect.content = *content;
    if (const std::string* reasoning = string_member(*delta, "reasoning_content")) effect.reasoning = *reasoning;
  }
  effect.plain = true;
  return effect;
}

TEST(DeltaLines, OpenAiLinesReadQuicklyAreReadAsTheJsonLibraryReadsThem) {
  // The head stops where the value of `content` begins, so what is put between the two parts is
  // raw JSON, quotes included. That is how `content("7")` yields a number instead of a text.
  const std::string chunk_head = R"({"choices":[{"delta":{"content":)";
  const std::string chunk_tail = R"(}}]})";
  const auto content = [&](std::string text) { return chunk_head + text + chunk_tail; };
  // Names that matter must not be repeated, while unread ones may be. Among the texts, F4 8F BF BF
  // is U+10FFFF, the last code point, and is read; F4 90 80 80 is one past it and is declined. A
  // number of 23 digits is passed over, but a 1 with 400 zeros exceeds a double and is declined,
  // as the full reading would not take it either.
  const Line lines[] = {
      {"least", R"({"choices":[{"delta":{"content":"a word "}}],"model":"m"})", Quick::Read},
      {"as OpenAI sends it",
       R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-mini",)"
       R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":" the"},"logprobs":null,)"
       R"("finish_reason":null}],"usage":null})",
       Quick::Read},
      {"short escapes", content(R"("q\"b\\s\/n\n\t\r\b\f")"), Quick::Read},
      {"unicode escapes", content(R"("\u00e9\u4E2D\ud83d\ude80\u0000\u001f\u007F")"), Quick::Read},
      {"raw UTF-8", content("\"Stück 漢字 🚀 \xF4\x8F\xBF\xBF\""), Quick::Read},
      {"empty text", content(R"("")"), Quick::Read},
      {"null text beside a role", R"({"choices":[{"delta":{"role":"assistant","content":null}}]})", Quick::Read},
      {"no delta", R"({"choices":[{"index":0}]})", Quick::Read},
      {"reasoning", R"({"choices":[{"delta":{"reasoning_content":"hm","content":null}}]})", Quick::Read},
      {"null tool calls and error", R"({"error":null,"choices":[{"delta":{"content":"x","tool_calls":null}}]})",
       Quick::Read},
      {"whitespace everywhere", " \t\r\n{ \"choices\" :\n[ { \"delta\" : { \"content\" : \"x\" } } ] ,\"model\" : \"m\" } \r\n",
       Quick::Read},
      {"escaped name", R"({"choices":[{"delta":{"cont\u0065nt":"x"}}],"mod\u0065l":"m2"})", Quick::Read},
      {"name that looks like a mark", R"({"\u0000duplicate":1,"choices":[{"delta":{"content":"x"}}]})", Quick::Read},
      {"repeated unread names", R"({"id":1,"id":"b","choices":[{"delta":{"content":"x"}}]})", Quick::Read},
      {"numbers, literals and nesting passed over",
       R"({"a":-0.5,"b":0,"c":12345678901234567890123,"d":[true,false,null,{"e":[[]],"f":{}}],"choices":[{"delta":{"content":"x"}}]})",
       Quick::Read},
      {"later choices passed over", R"({"choices":[{"delta":{"content":"x"}},5,{"delta":{"content":"y"}}]})",
       Quick::Read},
      {"finish reason", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", Quick::Declined},
      {"usage", R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1}})", Quick::Declined},
      {"usage in the choice", R"({"choices":[{"delta":{"content":"x"},"usage":{"prompt_tokens":1}}]})",
       Quick::Declined},
      {"tool calls", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})",
       Quick::Declined},
      {"error object", R"({"choices":[{"delta":{"content":"x"}}],"error":{"message":"no"}})", Quick::Declined},
      {"error text", R"({"error":"no","choices":[{"delta":{"content":"x"}}]})", Quick::Declined},
      {"repeated text", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", Quick::Declined},
      {"repeated model", R"({"model":"a","choices":[{"delta":{"content":"x"}}],"model":"b"})", Quick::Declined},
      {"repeated choices", R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
       Quick::Declined},
      {"model not text", R"({"model":5,"choices":[{"delta":{"content":"x"}}]})", Quick::Either},
      {"text not text", content("7"), Quick::Either},
      {"delta not an object", R"({"choices":[{"delta":"x"}]})", Quick::Either},
      {"no choices", R"({"choices":[],"model":"m"})", Quick::Either},
      {"no choices at all", R"({"model":"m"})", Quick::Either},
      {"lone high surrogate", content(R"("\ud83d")"), Quick::Declined},
      {"high surrogate then a letter", content(R"("\ud83d\u0041")"), Quick::Declined},
      {"lone low surrogate", content(R"("\ude80")"), Quick::Declined},
      {"short unicode escape", content(R"("\u00e")"), Quick::Declined},
      {"unknown escape", content(R"("\x41")"), Quick::Declined},
      {"raw control byte", content("\"a\tb\""), Quick::Declined},
      {"overlong UTF-8", content("\"\xC0\x80\""), Quick::Declined},
      {"surrogate as UTF-8", content("\"\xED\xA0\x80\""), Quick::Declined},
      {"cut UTF-8", content("\"\xE4\xB8\""), Quick::Declined},
      {"past U+10FFFF", content("\"\xF4\x90\x80\x80\""), Quick::Declined},
      {"number with an exponent", R"({"created":1e3,"choices":[{"delta":{"content":"x"}}]})", Quick::Either},
      {"number too large for a double", "{\"created\":1" + std::string(400, '0') + R"(,"choices":[{"delta":{"content":"x"}}]})",
       Quick::Declined},
      {"leading zero", R"({"created":01,"choices":[{"delta":{"content":"x"}}]})", Quick::Declined},
      {"bare minus", R"({"created":-,"choices":[{"delta":{"content":"x"}}]})", Quick::Declined},
      {"deep nesting passed over", R"({"x":)" + nested(40) + R"(,"choices":[{"delta":{"content":"x"}}]})",
       Quick::Either},
      {"trailing comma", R"({"choices":[{"delta":{"content":"x"}}],})", Quick::Declined},
      {"text after the object", R"({"choices":[{"delta":{"content":"x"}}]} x)", Quick::Declined},
      {"two objects", R"({"choices":[{"delta":{"content":"x"}}]}{})", Quick::Declined},
      {"cut short", R"({"choices":[{"delta":{"content":"x"}})", Quick::Declined},
      {"comment", R"({"choices":[{"delta":{"content":"x"}}]/* c */})", Quick::Declined},
      {"byte order mark", "\xEF\xBB\xBF" R"({"choices":[{"delta":{"content":"x"}}]})", Quick::Either},
      {"misspelt literal", R"({"x":nul,"choices":[{"delta":{"content":"x"}}]})", Quick::Declined},
      {"empty", "", Quick::Declined},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.name);
    // A new reader for each line keeps one line from influencing how the next is read.
    const auto quick = DeltaLineReader().openai(line.payload);
    // Either way is allowed for the rest, but if the quick reading takes such a line, it still has
    // to pass the comparison below.
    if (line.quick != Quick::Either) {
      ASSERT_EQ(quick.has_value(), line.quick == Quick::Read);
    }
    // A declined line has no quick result to compare. Malformed lines end here too, before the
    // assertion that the full reading accepts the line.
    if (!quick) continue;
    const auto parsed = parse_provider_json(line.payload);
    ASSERT_TRUE(parsed) << parsed.error();
    const OpenAiEffect full = openai_effect(*parsed);
    // This is what forces lines such as those without choices to be declined although they are
    // marked Either: the full reading does not find them plain.
    EXPECT_TRUE(full.plain);
    // These compare optionals, so a null content read as an empty text would fail.
    EXPECT_EQ(quick->model, full.model);
    EXPECT_EQ(quick->content, full.content);
    EXPECT_EQ(quick->reasoning, full.reasoning);
  }
}

TEST(DeltaLines, AnthropicLinesReadQuicklyAreReadAsTheJsonLibraryReadsThem) {
  // The text is inserted as raw JSON, so a case brings its own quotes and escapes, or something
  // that is not a string at all, such as null.
  const auto text_delta = [](std::string text) {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + text + "}}";
  };
  // The order of members does not matter, so the types may come after the text they describe. A
  // repeated type is declined even when its last value is the wanted one. The cut at 60 bytes
  // falls inside the word `text_delta`, before the text begins.
  const Line lines[] = {
      {"text", text_delta(R"("Hi")"), Quick::Read},
      {"type last", R"({"delta":{"text":"Hi","type":"text_delta"},"index":1,"type":"content_block_delta"})", Quick::Read},
      {"thinking", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
       Quick::Read},
      {"escapes and unicode", text_delta(R"("a\"\\\n\u00e9\ud83d\ude80 漢字")"), Quick::Read},
      {"escaped type", R"({"type":"content\u005fblock_delta","delta":{"type":"text_delta","text":"x"}})", Quick::Read},
      {"tool input", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{"}})",
       Quick::Declined},
      {"signature", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
       Quick::Either},
      {"another event", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", Quick::Declined},
      {"text not text", text_delta("null"), Quick::Declined},
      {"no text", R"({"type":"content_block_delta","delta":{"type":"text_delta"}})", Quick::Either},
      {"repeated text", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}})",
       Quick::Declined},
      {"repeated type", R"({"type":"ping","type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
       Quick::Declined},
      {"lone surrogate", text_delta(R"("\udc00")"), Quick::Declined},
      {"cut short", text_delta(R"("x")").substr(0, 60), Quick::Declined},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.name);
    // The result holds one text and a flag that tells whether it is thinking or an answer. There
    // is no optional text here, so a delta without one has to be declined.
    const auto quick = DeltaLineReader().anthropic(line.payload);
    if (line.quick != Quick::Either) {
      ASSERT_EQ(quick.has_value(), line.quick == Quick::Read);
    }
    if (!quick) continue;
    const auto parsed = parse_provider_json(line.payload);
    ASSERT_TRUE(parsed) << parsed.error();
    // The quick result does not carry the event's type, so it is checked in the full reading that
    // a line was taken for the right kind of event.
    const std::string* type = string_member(*parsed, "type");
    ASSERT_TRUE(type && *type == "content_block_delta");
    const json* delta = object_member(*parsed, "delta");
    ASSERT_TRUE(delta);
    const std::string* delta_type = string_member(*delta, "type");
    ASSERT_TRUE(delta_type);
    EXPECT_EQ(*delta_type, quick->thinking ? "thinking_delta" : "text_delta");
    // The kind also decides which member holds the text: thinking deltas keep it under `thinking`,
    // the others under `text`.
    const std::string* text = string_member(*delta, quick->thinking ? "thinking" : "text");
    ASSERT_TRUE(text);
    EXPECT_EQ(quick->text, *text);
  }
}

// Within a stream, a line with the last line's bytes around a text of its own is read by that text
// alone: whatever the text holds, the line must read as it would in full.
TEST(DeltaLines, ALineLikeTheLastOneReadsAsItWouldInFull) {
  // The head ends with the opening quote of the text and the tail starts with the closing one, so
  // a case supplies just the characters between them.
  struct Shape {
    std::string_view name;
    std::string head, tail;  // around the text, quotes included
    // Chooses which of the reader's two methods reads the first line and checks the result.
    bool anthropic = false;
  };
  // The unchanging bytes differ in what they hold: the model stands before the text in the first
  // shape and after it in the second, which also carries a null content beside the reasoning.
  const Shape shapes[] = {
      {"OpenAI content",
       R"({"id":"c","model":"gpt-4o-mini-2024-07-18","choices":[{"index":0,"delta":{"content":")",
       R"("},"finish_reason":null}]})"},
      {"OpenAI reasoning", R"({"choices":[{"delta":{"content":null,"reasoning_content":")", R"("}}],"model":"r"})"},
      {"Anthropic text", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")", R"("}})",
       true},
      {"Anthropic thinking", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")",
       R"("}})", true},
  };
  // Texts that are one string are read the quick way; anything else is left to the full reading.
  const std::pair<std::string, bool> texts[] = {
      {"x", true}, {"", true}, {R"(q\"b\\s\/\n)", true}, {R"(\u00e9\ud83d\ude80\u0000)", true}, {"Stück 漢字 🚀", true},
      // Not one string that ends where the first line's did.
      {R"(a","content":"b)", false}, {R"(a","text":"b)", false}, {R"(a\)", false}, {R"(a\\\)", false},
      {R"(x"}}]} {"y":")", false},
      // Not a string the full reading takes.
      {R"(\ud83d)", false}, {R"(\x41)", false}, {"a\tb", false}, {"\xC0\x80", false}, {"\xE4\xB8", false}};
  // Each text is tried in each shape, because one that breaks out of its string can add a member
  // that one shape reads and another ignores.
  for (const auto& shape : shapes) {
    for (const auto& [text, quick] : texts) {
      SCOPED_TRACE(std::string(shape.name) + ": " + text);
      const std::string line = shape.head + text + shape.tail;
      // The reader remembers the last line it read, so each pair starts with a new one and is
      // measured against its own first line.
      DeltaLineReader reader;
      // This full reading gives the reader the bytes around the text. Without it, read_same_line
      // would have no line to compare with.
      const bool first_read = shape.anthropic ? reader.anthropic(shape.head + "first" + shape.tail).has_value()
                                              : reader.openai(shape.head + "first" + shape.tail).has_value();
      ASSERT_TRUE(first_read);
      std::string read;
      // Matching head and tail are not enough, as the text must also be one valid string.
      // `a","content":"b` would add a second content member, and `a\` would escape the quote that
      // should close the text. In `a\\\` the first two backslashes are one escaped backslash and
      // the third again escapes the quote.
      ASSERT_EQ(reader.read_same_line(line, read), quick);
      if (!quick) continue;
      if (shape.anthropic) {
        // The reference comes from a new reader that gets the whole line, so it cannot take the
        // short way.
        const auto full = DeltaLineReader().anthropic(line);
        ASSERT_TRUE(full);
        // The flag belongs to the remembered line and covers Anthropic thinking as well as OpenAI
        // reasoning.
        EXPECT_EQ(reader.same_line_is_reasoning(), full->thinking);
        EXPECT_EQ(read, full->text);
      } else {
        const auto full = DeltaLineReader().openai(line);
        ASSERT_TRUE(full);
        // read_same_line hands back no model, so a caller goes on using the one from the first
        // line. That works because the model lies in the unchanged bytes, which is what this
        // checks.
        EXPECT_EQ(full->model, DeltaLineReader().openai(shape.head + "first" + shape.tail)->model);
        // The text must be in the member that the flag names, and the next check makes sure that
        // the other one is absent, so nothing is lost by returning a single text.
        EXPECT_EQ(reader.same_line_is_reasoning() ? full->reasoning : full->content, read);
        EXPECT_EQ(reader.same_line_is_reasoning() ? full->content : full->reasoning, std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace quarro::gateway
