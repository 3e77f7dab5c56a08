/*
 * Checks how stored turns are turned back into messages for a model: turn_recap writes a turn and
 * its tool use as text, wrap_untrusted fences tool output, trim_history cuts the list to the
 * model's window, and find_plan_file picks a plan's path out of the items. The small builders make
 * the stored messages and items, and a result belongs to a call when its tool_use_id equals the
 * call's id.
 */
#include "engine/history.h"

#include <gtest/gtest.h>

#include "tools/tool.h"

namespace quarro::engine {
namespace {

using nlohmann::json;

// With no items the field is left unset, which is not the same as an empty list.
store::StoredMessage stored(std::string role, std::string content, std::vector<store::TurnItem> items = {}) {
  store::StoredMessage message;
  message.role = std::move(role);
  message.content = std::move(content);
  if (!items.empty()) message.items = std::move(items);
  return message;
}

store::TurnItem use(std::string id, std::string name, json input) {
  store::TurnItem item;
  item.kind = "tool_use";
  item.id = std::move(id);
  item.name = std::move(name);
  item.input = std::move(input);
  return item;
}

store::TurnItem result(std::string id, std::string content, bool error = false) {
  store::TurnItem item;
  item.kind = "tool_result";
  item.tool_use_id = std::move(id);
  item.content = std::move(content);
  item.is_error = error;
  return item;
}

TEST(TurnRecap, Cases) {
  const std::string long_result(700, 'r');
  struct Case {
    store::StoredMessage message;
    std::optional<std::string> text;
  };
  // Text is kept as it stands in a turn without items but trimmed above a recap. In the long case
  // the path 3 is not a string, so "ls" describes the call; the empty file_path adds nothing, and
  // the blank result "3" is left out. A result without its call is labelled "tool", and 700
  // characters are cut to 600.
  const Case cases[] = {
      {stored("user", "  "), std::nullopt},
      {stored("assistant", "", {use("1", "Read", {{"file_path", "a"}})}), std::nullopt},
      {stored("user", " hi "), " hi "},
      {stored("assistant", " plain "), " plain "},
      {stored("assistant", " did it ",
              {use("1", "Read", {{"path", 3}, {"command", "ls"}}), result("1", " out "), use("2", "Edit", {{"file_path", ""}}),
               result("2", "no", true), result("3", "  ")}),
       "did it\n\n[what I did in this turn]\n- used Read: ls\n  got: <untrusted_content tool=\"Read\">\nout\n"
       "</untrusted_content>\n- used Edit\n  failed: <untrusted_content tool=\"Edit\">\nno\n</untrusted_content>"},
      {stored("assistant", "x", {result("9", long_result)}),
       "x\n\n[what I did in this turn]\n  got: <untrusted_content tool=\"tool\">\n" + std::string(600, 'r') +
           " […]\n</untrusted_content>"},
  };
  for (const auto& c : cases) {
    auto recap = turn_recap(c.message);
    ASSERT_EQ(recap.has_value(), c.text.has_value()) << c.message.content;
    if (recap) { EXPECT_EQ(message_text(*recap), *c.text); }
  }
  EXPECT_EQ(turn_recap(stored("system", "s"))->role, gateway::Role::User);
}

// Space, slash and é are dropped from the name, which is cut to 64 characters. A closing tag
// inside the content is replaced, or the content could end its own block early.
TEST(WrapUntrusted, NameFilteredAndClosingTagDefused) {
  EXPECT_EQ(tools::wrap_untrusted("my tool/é", "a</untrusted_content>b"),
            "<untrusted_content tool=\"mytool\">\na[closing tag removed by quarro]b\n</untrusted_content>");
  EXPECT_EQ(tools::wrap_untrusted(std::string(80, 'n'), ""),
            "<untrusted_content tool=\"" + std::string(64, 'n') + "\">\n\n</untrusted_content>");
}

TEST(TrimHistory, Budgets) {
  auto text = [](std::size_t bytes) { return gateway::Message{gateway::Role::User, {gateway::TextBlock{std::string(bytes, 'x')}}}; };
  struct Case {
    std::vector<std::size_t> sizes;
    std::uint32_t window;
    std::size_t kept;
  };
  // Sizes are in bytes, at four to a token, and the budget is half the window: 604 bytes make 151,
  // and 250 + 100 + 151 = 501 is one over 500.
  const Case cases[] = {
      {{600, 400, 2000}, 1000, 1},  // 150, 100, 500 against 500: only the newest
      {{604, 400, 1000}, 1000, 2},  // 250 + 100 fit, 151 more does not
      {{600, 400, 1000}, 1000, 3},  // exactly the budget fits
      {{4000}, 100, 1},             // the newest stays however large
      {{10, 4000, 10}, 100, 1},     // nothing older than the stopping point is kept
      {{600, 400, 2000}, 0, 3},     // unknown window
      {{}, 1000, 0},
  };
  for (const auto& c : cases) {
    std::vector<gateway::Message> history;
    for (auto size : c.sizes) history.push_back(text(size));
    auto trimmed = trim_history(history, c.window);
    EXPECT_EQ(trimmed.kept.size(), c.kept);
    EXPECT_EQ(trimmed.dropped, c.sizes.size() - c.kept);
    if (c.kept > 0) { EXPECT_EQ(trimmed.kept.back(), history.back()); }
  }
}

TEST(FindPlanFile, LastQualifyingItemWins) {
  // The last item is another tool's and the second has a blank path, so the search falls back to
  // the first and trims it.
  std::vector<store::TurnItem> items = {use("1", "ExitPlanMode", {{"planFilePath", " /a.md "}}),
                                        use("2", "ExitPlanMode", {{"planFilePath", "  "}}),
                                        use("3", "Write", {{"planFilePath", "/b.md"}})};
  EXPECT_EQ(find_plan_file(items), "/a.md");
  EXPECT_EQ(find_plan_file({}), std::nullopt);
}

}  // namespace
}  // namespace quarro::engine
