// Tool calls written as text: the three notations, ids, leftovers and the 300-byte rule.
#include <gtest/gtest.h>

#include "gateway/prompted_tools.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

// Each row is parsed in Read mode, and a row that expects calls pins three things at once: the
// calls in order, their generated ids and the text left over. One counter numbers the ids across
// notations: in the second row two tagged calls take prompted_0 and prompted_1, and the function
// block after them takes prompted_2.
TEST(PromptedToolCalls, Notations) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<ToolUseBlock>> calls;  // nullopt: no result
    // Compared only when a result is expected, so the "" in a nullopt row is a filler. In the
    // second row the markup is cut out of " x " and " y", which leaves " x  y", and the outer
    // blanks are then trimmed to "x  y".
    std::string remaining;
  };
  const std::vector<Case> cases{
      {"one tagged call", R"(<tool_call>{"name":"read","arguments":{"path":"a"}}</tool_call>)",
       std::vector<ToolUseBlock>{{"prompted_0", "read", json{{"path", "a"}}}}, ""},
      {"tagged, tagged, function block",
       "<tool_call>{\"name\":\"a\"}</tool_call> x <tool_call>{\"tool\":\"b\",\"parameters\":{\"q\":1}}</tool_call>"
       "<function=c><parameter=path> p </parameter><parameter=limit>20</parameter></function> y",
       std::vector<ToolUseBlock>{{"prompted_0", "a", json::object()},
                                 {"prompted_1", "b", json{{"q", 1}}},
                                 {"prompted_2", "c", json{{"path", "p"}, {"limit", "20"}}}},
       "x  y"},
      {"a number as name is not a call", R"(<tool_call>{"name":5,"tool":"b"}</tool_call>)", std::nullopt, ""},
      {"arguments as JSON text", R"(<tool_call>{"name":"a","arguments":"[1,2]"}</tool_call>)",
       std::vector<ToolUseBlock>{{"prompted_0", "a", json::array({1, 2})}}, ""},
      {"arguments as other text", R"(<tool_call>{"name":"a","arguments":"not json"}</tool_call>)",
       std::vector<ToolUseBlock>{{"prompted_0", "a", json::object()}}, ""},
      {"inner text that is not JSON stays as words", "<tool_call> just words </tool_call>", std::nullopt, ""},
      {"function block without its close takes the rest", "go <function=run><parameter=cmd>ls -la",
       std::vector<ToolUseBlock>{{"prompted_0", "run", json{{"cmd", "ls -la"}}}}, "go"},
      {"blank function name stops the step", "<function= ><parameter=a>1</parameter></function>", std::nullopt, ""},
      {"fenced call with a language word", "Here:\n```json\n{\"name\":\"f\",\"input\":{\"a\":true}}\n```\nDone.",
       std::vector<ToolUseBlock>{{"prompted_0", "f", json{{"a", true}}}}, "Here:\n\nDone."},
      {"fence ignored once a tagged call was found",
       "<tool_call>{\"name\":\"t\"}</tool_call>```json\n{\"name\":\"f\"}\n```",
       std::vector<ToolUseBlock>{{"prompted_0", "t", json::object()}}, "```json\n{\"name\":\"f\"}\n```"},
      {"unpartnered tags removed", "</tool_call>A<tool_call>{\"name\":\"a\"}</tool_call>B<tool_call>",
       std::vector<ToolUseBlock>{{"prompted_0", "a", json::object()}}, "AB"},
      {"no notation", "plain text", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_prompted_tool_calls(c.text, QuotedMarkup::Read);
    // Once both sides agree on whether there is a result, the early continue also guarantees that
    // c.calls holds a value where it is dereferenced below.
    ASSERT_EQ(result.has_value(), c.calls.has_value());
    if (!result) continue;
    EXPECT_EQ(result->calls, *c.calls);
    EXPECT_EQ(result->remaining_text, c.remaining);
  }
}

TEST(PromptedToolCalls, AtMostThreeHundredBytesOfOtherText) {
  // This call is 35 bytes long, so the accepted text has 335 bytes in all. The limit therefore
  // applies to what is left after the markup is taken out, not to the whole text.
  const std::string call = R"(<tool_call>{"name":"a"}</tool_call>)";
  EXPECT_TRUE(parse_prompted_tool_calls(call + std::string(300, 'x'), QuotedMarkup::Read).has_value());
  EXPECT_FALSE(parse_prompted_tool_calls(call + std::string(301, 'x'), QuotedMarkup::Read).has_value());
}

TEST(PromptedToolCalls, QuotedMarkupIsAnExampleUnlessTheModelCallsThatWay) {
  // Two notations are kept at hand so that a row can quote one and call with the other, as the row
  // with a closed fence does: its function block stays in the remaining text and the tagged call
  // after it is the one read.
  const std::string tagged = R"(<tool_call>{"name":"t"}</tool_call>)";
  const std::string function = "<function=f><parameter=p>1</parameter></function>";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;  // the calls read when quoted markup is skipped
    // Checked when the parser gives a result at all; rows that expect no call and get no result
    // leave it unread.
    std::string remaining;
  };
  const std::vector<Case> cases{
      {"plain markup is read", "Now: " + tagged, {"t"}, "Now:"},
      {"in a backtick fence", "```\n" + tagged + "\n```", {}, ""},
      {"in a tilde fence with a language", "~~~xml\n" + function + "\n~~~\n", {}, ""},
      {"fenced JSON", "```json\n{\"name\":\"f\",\"input\":{}}\n```", {}, ""},
      {"an indented fence", "  ```\n" + tagged + "\n  ```", {}, ""},
      {"an unclosed fence quotes the rest", "```\nx\n" + tagged, {}, ""},
      {"a longer fence is not closed by a shorter one", "````\n```\n" + tagged + "\n````", {}, ""},
      {"a block-quote line", "> " + tagged + "\nafter", {}, ""},
      {"an indented block quote", "   >" + function, {}, ""},
      {"inline code", "say `" + tagged + "` to call", {}, ""},
      {"double-backtick inline code", "``a ` " + function + "``", {}, ""},
      {"an unclosed backtick is a character", "it's ` then " + tagged, {"t"}, "it's ` then"},
      {"after a closed fence", "```\n" + function + "\n```\n" + tagged, {"t"}, "```\n" + function + "\n```"},
      {"a fence inside a call's markup belongs to the call",
       "<function=Write><parameter=content>```\ncode\n```</parameter></function>", {"Write"}, ""},
      {"a quote marker mid-line is text", "a > b " + tagged, {"t"}, "a > b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_prompted_tool_calls(c.text, QuotedMarkup::Skip);
    // Stays empty both when there is no result and when a result has no calls, so an empty list in
    // a row accepts either outcome.
    std::vector<std::string> names;
    if (result)
      for (const auto& call : result->calls) names.push_back(call.name);
    EXPECT_EQ(names, c.names);
    if (result) { EXPECT_EQ(result->remaining_text, c.remaining); }
  }
  // From a model that writes its calls as text, the fence is its way of calling.
  const auto fenced = parse_prompted_tool_calls("```json\n{\"name\":\"f\"}\n```", QuotedMarkup::Read);
  // ASSERT rather than EXPECT, because the next line reads through the optional.
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->calls.at(0).name, "f");
  // The same text as the backtick-fence row above, which yields no call under Skip. Under Read the
  // fence does not hide the tagged call, so the mode alone makes the difference.
  ASSERT_TRUE(parse_prompted_tool_calls("```\n" + tagged + "\n```", QuotedMarkup::Read));
}

}  // namespace
}  // namespace quarro::gateway
