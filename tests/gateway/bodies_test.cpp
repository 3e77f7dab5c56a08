// Golden request bodies of both dialects.
#include <gtest/gtest.h>

#include "gateway/anthropic_body.h"
#include "gateway/openai_body.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

// Checks that each dialect's two writers, one building a JSON value and one writing text directly,
// give the same bytes. The golden tests alter copies of a small base request and compare both
// writers with one literal string. The awkward-string tests have no literals: they take the
// serialised value as the truth and hold the direct text to it, over many combinations of blocks
// and options. A last test covers the opposite direction, turning the argument text of a tool call
// into a JSON input.
Message user(std::string text) { return Message{Role::User, {TextBlock{std::move(text)}}}; }
Message assistant(std::string text) { return Message{Role::Assistant, {TextBlock{std::move(text)}}}; }
// The description and the empty schema are fixed, so tools differ by name alone and the expected
// strings stay predictable.
ToolDef tool(std::string name) {
  return ToolDef{std::move(name), "does things", json{{"type", "object"}, {"properties", json::object()}}};
}

// The base of the golden cases: one user message and no options set. Whatever else appears in an
// expected body comes from a default of the writer or from the case's own change.
ChatRequest hi() {
  ChatRequest r;
  r.model = "m";
  r.messages = {user("hi")};
  return r;
}

// Strings a conversation can hold that a writer of JSON text could get wrong: escapes, control
// bytes, text past ASCII and bytes that are not UTF-8.
std::vector<std::string> awkward_strings() {
  // The string with the NUL is given its length, 27, since it would otherwise end at that byte.
  // The later entries break UTF-8 in different ways: C0 AF is an overlong slash, ED A0 80 encodes
  // a surrogate, E2 82 is a euro sign without its last byte, and 80 continues nothing.
  return {
      "",
      "plain words",
      "quote \" backslash \\ slash /",
      std::string("nul \0 and \x01 \x08 \t \n \x0b \x0c \r \x1f \x7f", 27),
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80 here",
      "cut short \xe2\x82",
      "lone \x80 continuation",
  };
}

// One golden case. The OpenAI test fills in first_party too but does not read it, as its writers
// take no such argument.
struct BodyCase {
  const char* name;
  ChatRequest request;
  bool stream;
  bool first_party;
  // Compared byte for byte, so keys must stand in sorted order, as nlohmann::json keeps them, with
  // no spaces between tokens.
  const char* expected;
};

TEST(AnthropicBody, Golden) {
  ChatRequest system_parts = hi();
  system_parts.system = "A";
  // System messages leave the list and join the system text. Blocks of one message are joined
  // directly and the parts by a blank line, so "A" and then "B", "C" give "A\n\nBC".
  system_parts.messages.insert(system_parts.messages.begin(),
                               Message{Role::System, {TextBlock{"B"}, TextBlock{"C"}}});
  ChatRequest empty_system = hi();
  // Set but empty differs from unset: the body keeps "system":"", while the plain request has no
  // such key.
  empty_system.system = "";
  ChatRequest prefill = hi();
  // The prefill becomes a closing assistant message without its trailing whitespace, here "Sure".
  prefill.prefill = "Sure \n";
  ChatRequest blank_prefill = hi();
  // Nothing is left after trimming, so no assistant message is added.
  blank_prefill.prefill = " \n\t";
  ChatRequest cached_first = hi();
  cached_first.system = "S";
  cached_first.tools = {tool("a"), tool("b")};
  // With a single message only the system text and the last tool, "b", are marked. The system text
  // turns from a string into a list of blocks, since the mark needs a block to sit on.
  cached_first.cache_prompt = true;
  ChatRequest cached_third = cached_first;
  // Three messages bring in the message mark, which lands on the block "three". The same request
  // is used again with first_party false, where no mark appears and the system text is a plain
  // string.
  cached_third.messages = {user("one"), assistant("two"), user("three")};
  ChatRequest cached_prefill = cached_third;
  // The prefill becomes a fourth message, yet the mark stays on "three".
  cached_prefill.prefill = "P";
  ChatRequest no_parallel = hi();
  no_parallel.tools = {tool("a")};
  // The refusal travels inside tool_choice, so that object is written, with type "auto", even
  // though the request sets no choice.
  no_parallel.parallel_tool_calls = false;
  ChatRequest no_parallel_any = no_parallel;
  no_parallel_any.tool_choice = ToolChoice::Any;
  ChatRequest choice_without_tools = hi();
  // Without tools, neither the choice nor the parallel setting reaches the body.
  choice_without_tools.tool_choice = ToolChoice::Any;
  choice_without_tools.parallel_tool_calls = false;
  ChatRequest blocks = hi();
  // The float is widened to double before printing, which is why the expected text reads
  // 0.699999988079071 and not 0.7.
  blocks.temperature = 0.7f;
  // Zero is a set value and is sent as 0; only an unset limit becomes 4096.
  blocks.max_tokens = 0;
  // Covers the optional and reordered parts as well: a thinking block without a signature omits
  // the key, and the tool input given as b, a comes out as a, b.
  blocks.messages = {Message{Role::User, {ImageBlock{"image/png", "iVBO"}, TextBlock{"look"}, ToolResultBlock{"t1", "ok", false}}},
                     Message{Role::Assistant, {ThinkingBlock{"hmm", std::nullopt}, ThinkingBlock{"x", "sig"},
                                               ToolUseBlock{"t2", "run", json{{"b", 1}, {"a", 2}}}}}};
  ChatRequest nan_temperature = hi();
  // JSON has no NaN, so the key stays and its value is null.
  nan_temperature.temperature = std::numeric_limits<float>::quiet_NaN();

  const std::vector<BodyCase> cases{
      {"one user message", hi(), false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false})"},
      {"system parts joined", system_parts, true, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":true,"system":"A\n\nBC"})"},
      {"empty system kept", empty_system, false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false,"system":""})"},
      {"prefill trimmed at the end", prefill, false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"},{"content":[{"text":"Sure","type":"text"}],"role":"assistant"}],"model":"m","stream":false})"},
      {"blank prefill dropped", blank_prefill, false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false})"},
      {"first turn marks last tool and system", cached_first, false, true,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],"tools":[{"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"a"},{"cache_control":{"type":"ephemeral"},"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"b"}]})"},
      {"third message marked", cached_third, false, true,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"one","type":"text"}],"role":"user"},{"content":[{"text":"two","type":"text"}],"role":"assistant"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"three","type":"text"}],"role":"user"}],"model":"m","stream":false,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],"tools":[{"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"a"},{"cache_control":{"type":"ephemeral"},"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"b"}]})"},
      {"mark skips the prefill", cached_prefill, false, true,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"one","type":"text"}],"role":"user"},{"content":[{"text":"two","type":"text"}],"role":"assistant"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"three","type":"text"}],"role":"user"},{"content":[{"text":"P","type":"text"}],"role":"assistant"}],"model":"m","stream":false,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],"tools":[{"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"a"},{"cache_control":{"type":"ephemeral"},"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"b"}]})"},
      {"no marks on another provider's host", cached_third, false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"one","type":"text"}],"role":"user"},{"content":[{"text":"two","type":"text"}],"role":"assistant"},{"content":[{"text":"three","type":"text"}],"role":"user"}],"model":"m","stream":false,"system":"S","tools":[{"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"a"},{"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"b"}]})"},
      {"parallel refused", no_parallel, false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false,"tool_choice":{"disable_parallel_tool_use":true,"type":"auto"},"tools":[{"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"a"}]})"},
      {"parallel refused with any", no_parallel_any, false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false,"tool_choice":{"disable_parallel_tool_use":true,"type":"any"},"tools":[{"description":"does things","input_schema":{"properties":{},"type":"object"},"name":"a"}]})"},
      {"choice without tools not sent", choice_without_tools, false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false})"},
      {"every block kind", blocks, false, false,
       R"({"max_tokens":0,"messages":[{"content":[{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"},{"text":"look","type":"text"},{"content":"ok","is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"},{"content":[{"thinking":"hmm","type":"thinking"},{"signature":"sig","thinking":"x","type":"thinking"},{"id":"t2","input":{"a":2,"b":1},"name":"run","type":"tool_use"}],"role":"assistant"}],"model":"m","stream":false,"temperature":0.699999988079071})"},
      {"non-finite temperature is null", nan_temperature, false, false,
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false,"temperature":null})"},
  };
  for (const auto& c : cases) {
    // Both writers face the same literal, so a change to one of them alone fails here.
    EXPECT_EQ(to_json_text(write_anthropic_body(c.request, c.stream, c.first_party)), c.expected) << c.name;
    EXPECT_EQ(std::string_view(write_anthropic_body_text(c.request, c.stream, c.first_party)), c.expected) << c.name;
  }
}

// As for the other dialect, and with the cache mark on each kind of block, after system messages,
// before a prefill, and on a message without blocks.
TEST(AnthropicBody, TextMatchesTheValueForAwkwardStrings) {
  // Each list becomes the content of the final message, so that its last block is in turn missing,
  // text, a tool result, a tool use, an image and a thinking block.
  const std::vector<ContentBlock> last_blocks[] = {
      {},
      {TextBlock{"t"}},
      {ToolResultBlock{"id", "out", true}},
      {TextBlock{"t"}, ToolUseBlock{"id", "run", json{{"k", "v"}}}},
      {ImageBlock{"image/png", "AAA"}},
      {ThinkingBlock{"hmm", "sig"}},
  };
  for (const auto& text : awkward_strings()) {
    for (const auto& last : last_blocks) {
      // The trace prints the string with its bytes escaped, which keeps a failure readable when
      // the text holds control bytes or broken UTF-8.
      SCOPED_TRACE(testing::PrintToString(text) + " before " + std::to_string(last.size()) + " blocks");
      ChatRequest request = hi();
      request.system = text;
      request.tools = {tool(text)};
      // The string goes into each text, id, name and input value. System messages stand both first
      // and in the middle, so the writers must skip them wherever they occur, and some neighbours
      // share a role.
      request.messages = {
          Message{Role::System, {TextBlock{text}}},
          Message{Role::User, {TextBlock{text}}},
          Message{Role::User, {TextBlock{text}, TextBlock{"and more"}}},
          Message{Role::Assistant, {TextBlock{text}, ToolUseBlock{text, text, json{{"k", text}}}}},
          Message{Role::User, {ToolResultBlock{text, text, false}, ToolResultBlock{text, text, true}, TextBlock{text}}},
          Message{Role::System, {TextBlock{text}}},
          Message{Role::User, {ImageBlock{"image/png", "AAA"}, TextBlock{text}}},
          Message{Role::Assistant, {ThinkingBlock{text, std::nullopt}, ThinkingBlock{text, text}}},
          Message{Role::User, last},
      };
      // Each pair of string and block list is compared 24 times: 2 cache settings, 3 prefills, 2
      // stream flags and 2 hosts. With 9 strings and 6 lists that makes 1296 comparisons.
      for (const bool cache : {false, true}) {
        request.cache_prompt = cache;
        // The three prefills are absent, kept and blank. The "x" keeps the middle one from being
        // blank even when the string is empty; its trailing space and newline exercise the
        // trimming.
        for (const auto& prefill : std::vector<std::optional<std::string>>{std::nullopt, text + " x \n", " "}) {
          request.prefill = prefill;
          for (const bool stream : {false, true})
            for (const bool first_party : {false, true})
              EXPECT_EQ(std::string_view(write_anthropic_body_text(request, stream, first_party)),
                        to_json_text(write_anthropic_body(request, stream, first_party)));
        }
      }
    }
  }
  // Fewer than two messages carry no mark; a lone system message is no message.
  ChatRequest one = hi();
  one.cache_prompt = true;
  // The list now holds two entries but only one that is sent as a message, so counting entries
  // without leaving out system messages would give the wrong answer.
  one.messages.insert(one.messages.begin(), Message{Role::System, {TextBlock{"s"}}});
  EXPECT_EQ(std::string_view(write_anthropic_body_text(one, true, true)), to_json_text(write_anthropic_body(one, true, true)));
  // With the list empty there is no last message to look at, and both writers must still agree.
  one.messages.clear();
  EXPECT_EQ(std::string_view(write_anthropic_body_text(one, true, true)), to_json_text(write_anthropic_body(one, true, true)));
}

TEST(OpenAiBody, Golden) {
  // Unchanged from the base request: the case's stream flag alone adds stream_options, which asks
  // for the usage.
  ChatRequest streamed = hi();
  ChatRequest empty_system = hi();
  // The empty system text still becomes a system message of its own, with empty content.
  empty_system.system = "";
  ChatRequest images = hi();
  // The text stands between two images but is written after both. A message with images has a list
  // of parts as its content, where plain text is a bare string.
  images.messages = {Message{Role::User, {ImageBlock{"image/png", "AAA"}, TextBlock{"see"}, ImageBlock{"image/jpeg", "BBB"}}},
                     Message{Role::User, {ImageBlock{"image/png", "CCC"}}}};
  ChatRequest tool_results = hi();
  // Each result becomes a separate message with the role "tool", and the error flag of "c1" leaves
  // no trace in the body. Of the two messages holding only thinking, the user's disappears and the
  // assistant's stays with null content.
  tool_results.messages = {Message{Role::User, {ToolResultBlock{"c1", "one", true}, ToolResultBlock{"c2", "two", false}}},
                           Message{Role::User, {ThinkingBlock{"x", std::nullopt}}},
                           Message{Role::Assistant, {ThinkingBlock{"only thinking", std::nullopt}}}};
  ChatRequest tool_uses = hi();
  json input = json::object();
  // Keys are added as b, a and z, y to show that the argument text comes out sorted at both
  // levels; the null value is kept.
  input["b"] = 1;
  input["a"] = json{{"z", true}, {"y", nullptr}};
  // An input without keys is sent as the text "{}", not as an empty string.
  tool_uses.messages = {Message{Role::Assistant, {TextBlock{"doing"}, ToolUseBlock{"c1", "f", input}, ToolUseBlock{"c2", "g", json::object()}}}};
  ChatRequest prefill = hi();
  // Besides the trimmed assistant message, marked with "prefix", a prefill sets two top-level
  // fields: add_generation_prompt to false and continue_final_message to true.
  prefill.prefill = "Sure ";
  ChatRequest blank_prefill = hi();
  // A blank prefill must leave out those two fields as well as the message.
  blank_prefill.prefill = "  \n ";
  ChatRequest choice_any = hi();
  choice_any.tools = {tool("t")};
  // This dialect spells the choice "required", and the parallel setting is a top-level field of
  // its own.
  choice_any.tool_choice = ToolChoice::Any;
  choice_any.parallel_tool_calls = true;
  // A whole number keeps its decimal point and is written as 1.0.
  choice_any.temperature = 1.0f;
  // Sent because it is set; the other cases show that this dialect writes no default limit.
  choice_any.max_tokens = 100;
  ChatRequest choice_without_tools = hi();
  choice_without_tools.tool_choice = ToolChoice::Any;
  choice_without_tools.parallel_tool_calls = false;

  const std::vector<BodyCase> cases{
      {"one user message", hi(), false, false, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
      {"streamed asks for usage", streamed, true, false,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {"empty system kept", empty_system, false, false,
       R"({"messages":[{"content":"","role":"system"},{"content":"hi","role":"user"}],"model":"m","stream":false})"},
      {"images before text", images, false, false,
       R"({"messages":[{"content":[{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,BBB"},"type":"image_url"},{"text":"see","type":"text"}],"role":"user"},{"content":[{"image_url":{"url":"data:image/png;base64,CCC"},"type":"image_url"}],"role":"user"}],"model":"m","stream":false})"},
      {"tool results as tool messages", tool_results, false, false,
       R"({"messages":[{"content":"one","role":"tool","tool_call_id":"c1"},{"content":"two","role":"tool","tool_call_id":"c2"},{"content":null,"role":"assistant"}],"model":"m","stream":false})"},
      {"tool uses with sorted argument text", tool_uses, false, false,
       R"({"messages":[{"content":"doing","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":{\"y\":null,\"z\":true},\"b\":1}","name":"f"},"id":"c1","type":"function"},{"function":{"arguments":"{}","name":"g"},"id":"c2","type":"function"}]}],"model":"m","stream":false})"},
      {"prefill", prefill, false, false,
       R"({"add_generation_prompt":false,"continue_final_message":true,"messages":[{"content":"hi","role":"user"},{"content":"Sure","prefix":true,"role":"assistant"}],"model":"m","stream":false})"},
      {"blank prefill", blank_prefill, false, false, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
      {"any sent as required", choice_any, false, false,
       R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"m","parallel_tool_calls":true,"stream":false,"temperature":1.0,"tool_choice":"required","tools":[{"function":{"description":"does things","name":"t","parameters":{"properties":{},"type":"object"}},"type":"function"}]})"},
      {"choice without tools not sent", choice_without_tools, false, false,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
  };
  for (const auto& c : cases) {
    // The literal is checked against the value first and the direct text second, so a failure
    // shows which writer moved.
    EXPECT_EQ(to_json_text(write_openai_body(c.request, c.stream)), c.expected) << c.name;
    EXPECT_EQ(std::string_view(write_openai_body_text(c.request, c.stream)), c.expected) << c.name;
  }
}

// The body written straight to text is the value's text for any string a conversation can hold:
// escapes, control bytes, text past ASCII and bytes that are not UTF-8, in every place a string goes.
TEST(OpenAiBody, TextMatchesTheValueForAwkwardStrings) {
  for (const auto& text : awkward_strings()) {
    SCOPED_TRACE(testing::PrintToString(text));
    ChatRequest request = hi();
    request.system = text;
    // The "x" at the end keeps the prefill from being blank or trimmed, so even the empty string
    // yields a closing assistant message.
    request.prefill = text + "x";
    // The string is placed in texts, ids, names, tool results and a tool input, where the
    // arguments are JSON inside a string and so are escaped twice.
    request.messages = {
        Message{Role::User, {TextBlock{text}}},
        Message{Role::User, {TextBlock{text}, TextBlock{"and more"}}},
        Message{Role::System, {TextBlock{text}}},
        Message{Role::Assistant, {TextBlock{text}}},
        Message{Role::Assistant, {TextBlock{text}, ToolUseBlock{text, text, json{{"k", text}}}}},
        Message{Role::User, {ToolResultBlock{text, text, false}, TextBlock{text}}},
        Message{Role::User, {ImageBlock{"image/png", "AAA"}, TextBlock{text}}},
        Message{Role::User, {ThinkingBlock{text, std::nullopt}}},
    };
    for (const bool stream : {false, true})
      EXPECT_EQ(std::string_view(write_openai_body_text(request, stream)), to_json_text(write_openai_body(request, stream)));
  }
}

// Models may send no arguments or break off midway, so the parser has to give an input for text
// that is not valid JSON too.
TEST(ToolArguments, Parse) {
  struct Case {
    const char* text;
    json input;
  };
  // Empty or blank text means no arguments and gives an empty object. Valid JSON is taken as it
  // is, even an array. Text that does not parse is kept under a special key without its trailing
  // space: "{\"a\": " is stored as "{\"a\":".
  const std::vector<Case> cases{
      {"", json::object()},
      {" \n\t", json::object()},
      {"  {\"a\": 1} ", json{{"a", 1}}},
      {"[1,2]", json::array({1, 2})},
      {"{\"a\": ", json{{"__quarro_unparsed_arguments", "{\"a\":"}}},
  };
  // Taking value() for each case shows that text cut short still gives a tool call and not an
  // error.
  for (const auto& c : cases) EXPECT_EQ(parse_tool_arguments("i", "n", c.text).value().input, c.input) << c.text;
}

}  // namespace
}  // namespace quarro::gateway
