/*
 * Pins how a text with a `---` block is split into a key map and a body, and how single values are
 * read. Each test runs a table of inputs through one function and compares the whole result, so an
 * extra key fails as surely as a missing one. The tools test also passes a map from
 * read_frontmatter on to parse_allowed_tools, which ties the two together.
 */
#include "skills/frontmatter.h"

#include <gtest/gtest.h>

namespace quarro::skills {
namespace {

// Every case reads one block; `values` holds the keys that must come out (and only those).
struct FrontmatterCase {
  const char* label;
  std::string text;
  // Either the whole map or the exact error text, so rewording an error in the reader breaks these
  // cases.
  std::expected<FrontmatterMap, std::string> want;
};

TEST(Frontmatter, ReadsKeysBlocksAndNestedLines) {
  // Block lines lose their indent and are joined with one space, for `>` and `|-` alike. A blank
  // line counts as an empty piece, which is why "one", blank, "two" comes out with two spaces in
  // the middle.
  const FrontmatterCase cases[] = {
      {"plain keys", "---\nname: a\ndescription: b\n---\nbody", FrontmatterMap{{"name", "a"}, {"description", "b"}}},
      {"byte-order marks and CRLF", "\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: a\r\n---\r\n", FrontmatterMap{{"name", "a"}}},
      {"dashes with white space around them", "  ---  \nname: a\n\t--- \n", FrontmatterMap{{"name", "a"}}},
      {"a closing line with more after the dashes does not close", "---\nname: a\n--- # no\n----\n",
       std::unexpected(std::string("the `---` frontmatter block is never closed"))},
      {"an opening line with a comment does not open", "--- # x\nname: a\n---\n",
       std::unexpected(std::string("does not start with a `---` frontmatter block"))},
      {"empty file", "", std::unexpected(std::string("does not start with a `---` frontmatter block"))},
      {"folded block over two lines", "---\ndescription: >\n  one\n  two\nname: n\n---\n",
       FrontmatterMap{{"description", "one two"}, {"name", "n"}}},
      {"literal block with a blank line inside", "---\ndescription: |-\n  one\n\n  two\n---\n",
       FrontmatterMap{{"description", "one  two"}}},
      {"block still open at the closing line", "---\ndescription: |\n  one\n---\n", FrontmatterMap{{"description", "one"}}},
      {"empty value hides its nested lines", "---\nmeta:\n  name: evil\n  description: evil\nname: good\n---\n",
       FrontmatterMap{{"meta", ""}, {"name", "good"}}},
      {"comments, lines without a colon, empty keys", "---\n# c\njust text\n: v\nname: a\n---\n",
       FrontmatterMap{{"name", "a"}}},
      {"a later key replaces, keys are case-sensitive", "---\nname: a\nName: B\nname: c\n---\n",
       FrontmatterMap{{"Name", "B"}, {"name", "c"}}},
      {"cut at the first colon", "---\ndescription: use: carefully\n---\n",
       FrontmatterMap{{"description", "use: carefully"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_frontmatter(c.text), c.want) << c.label;
}

TEST(Frontmatter, ValueRule) {
  // Matching quotes count only when they are the first and last characters after trimming; then
  // the inside is kept as it is, `#` and spaces included. Otherwise the value is cut at a `#` that
  // follows a space, and quotes stay: `'quoted' # note` gives `'quoted'` with its quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"  plain  ", "plain"},
      {"'a # b'", "a # b"},
      {"\" spaced \"", " spaced "},
      {"a # b", "a"},
      {"a #", "a"},
      {"a#b", "a#b"},
      {"'quoted' # note", "'quoted'"},
      {"'mismatched\"", "'mismatched\""},
      {"'", "'"},
      {"''", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(frontmatter_value(raw), want) << raw;
}

TEST(Frontmatter, AllowedToolsList) {
  using List = std::optional<std::vector<std::string>>;
  // A missing key gives nullopt, while a key with an empty value gives a list with nothing in it;
  // callers can tell the two apart.
  const std::pair<FrontmatterMap, List> cases[] = {
      {{}, std::nullopt},
      {{{"allowed-tools", "Read, Grep"}}, List{{"Read", "Grep"}}},
      {{{"allowed-tools", "[Read, 'Grep']"}}, List{{"Read", "Grep"}}},
      {{{"allowed-tools", "[ , Bash(git *) ,]"}}, List{{"Bash(git *)"}}},
      {{{"allowed-tools", ""}}, List{std::vector<std::string>{}}},
  };
  for (const auto& [frontmatter, want] : cases)
    EXPECT_EQ(parse_allowed_tools(frontmatter), want) << ::testing::PrintToString(frontmatter);
  // The reader skips the indented items and leaves the key empty, so a YAML list on its own lines
  // yields no tools, not nullopt.
  auto nested = read_frontmatter("---\nallowed-tools:\n  - Read\n  - Grep\n---\n");
  ASSERT_TRUE(nested);
  EXPECT_EQ(parse_allowed_tools(*nested), List{std::vector<std::string>{}});
}

TEST(Frontmatter, BodyFollowsTheClosingLine) {
  // The body cut is looser than the reader: `--- tail` ends the block here and leaves " tail" in
  // the body, though read_frontmatter would not close on it. Without a closing line the text comes
  // back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"---\nname: a\n---\nDo this.\n", "Do this.\n"},
      {"\xEF\xBB\xBF---\r\nname: a\r\n---\r\n\r\nDo this.", "Do this."},
      {"---\nname: a\n--- tail\nDo this.", " tail\nDo this."},
      {"---\nname: a\nnever closed", "---\nname: a\nnever closed"},
      {"no frontmatter", "no frontmatter"},
  };
  for (const auto& [file, want] : cases) EXPECT_EQ(skill_body_text(file), want) << file;
}

}  // namespace
}  // namespace quarro::skills
