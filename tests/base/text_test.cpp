#include "base/text.h"

#include <gtest/gtest.h>

namespace quarro {
namespace {

TEST(IsUnicodeWhitespace, MatchesTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2005, 0x200a, 0x2028,
                     0x2029, 0x202f, 0x205f, 0x3000}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Neighbours and look-alikes: zero-width space, Mongolian vowel separator, BOM, 0x1c–0x1f.
  for (char32_t c : {0x08, 0x0e, 0x1c, 0x1f, 0x21, 0x84, 0x86, 0x200b, 0x180e, 0xfeff, 0x2027, 0x2030, 0x3001}) {
    EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TrimUnicode, RemovesWhitespaceOfAnyKindAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b \t", "a b"},
      {"\u3000\u00a0x\u2028\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xc2\x85y\xc2\x85", "y"},
      {" \x85 ", "\x85"},           // a lone continuation byte is invalid, not U+0085
      {"\xe2\x80 ", "\xe2\x80"},    // a cut-off whitespace character is not whitespace
      {" \xff\xfe ", "\xff\xfe"},
  };
  for (const auto& [input, trimmed] : cases) EXPECT_EQ(trim_unicode(input), trimmed) << input;
  EXPECT_TRUE(is_blank("\u3000 \n"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" \xa0 "));
}

struct CharCase {
  std::string_view text;
  std::size_t chars;
  bool valid;
};

TEST(CountChars, CountsScalarValuesAndEachInvalidByteOnce) {
  const CharCase cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"h\xc3\xa9", 2, true},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", 2, true},  // euro sign, emoji
      {"\xff\xfe", 2, false},
      {"\xe2\x82", 2, false},          // truncated
      {"\xc0\xaf", 2, false},          // overlong '/'
      {"\xed\xa0\x80", 3, false},      // surrogate
      {"\xf4\x90\x80\x80", 4, false},  // past U+10FFFF
      {"a\x80" "b", 3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_chars(c.text), c.chars) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  }
}

// The check runs eight ASCII bytes at a time: what follows or straddles such a run is still checked.
TEST(IsValidUtf8, ChecksWhatFollowsLongAsciiRuns) {
  const std::pair<std::string_view, bool> cases[] = {
      {"abcdefghijklmnop", true},
      {"abcdefg\xc3\xa9hijklmnop", true},        // a character across the end of the first eight bytes
      {"abcdefghijklmnop\xf0\x9f\x98\x80", true},
      {"abcdefgh\x80", false},                    // a lone continuation byte right after a run
      {"abcdefghijklmno\xe2\x82", false},        // cut off at the end
      {"abcdefghijklmnop\xed\xa0\x80zzzzzzzz", false},  // a surrogate between runs
      {"abcdefg\xffhijklmnop", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8Boundary, MovesAnOffsetOffContinuationBytes) {
  struct Case {
    std::string_view text;
    std::size_t at, before, after;
  };
  const std::string_view euro = "a\xe2\x82\xac" "b";  // a, three-byte euro sign, b
  const Case cases[] = {
      {euro, 0, 0, 0}, {euro, 1, 1, 1}, {euro, 2, 1, 4}, {euro, 3, 1, 4},
      {euro, 4, 4, 4}, {euro, 5, 5, 5}, {euro, 9, 5, 5},
      {"\x80\x80" "a", 1, 0, 2},  // continuation bytes with no lead stop at the start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_boundary_before(c.text, c.at), c.before) << c.at;
    EXPECT_EQ(utf8_boundary_after(c.text, c.at), c.after) << c.at;
  }
}

TEST(CutChars, NeverSplitsACharacter) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view cut;
  };
  const Case cases[] = {
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"h\xc3\xa9llo", 1, "h"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80"},
      {"ab", 5, "ab"},
      {"abc", 0, ""},
      {"\xff" "a", 1, "\xff"},
      {"\xe2\x82" "a", 2, "\xe2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_chars(c.text, c.max), c.cut) << c.text << " " << c.max;
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("MiXeD-09_Z \xc3\x80\xc3\xa9"), "mixed-09_z \xc3\x80\xc3\xa9");
}

}  // namespace
}  // namespace quarro
