#include "guard/path_patterns.h"

#include <gtest/gtest.h>

namespace quarro::guard {
namespace {

TEST(ExpandBraces, ExpandsListsSequencesAndNestingLikeTheShell) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* word;
    Words expected;
  } cases[] = {
      {"plain", {"plain"}},
      {"a{b,c}d", {"abd", "acd"}},
      {"~/.{s,}sh/id_{rsa,}", {"~/.ssh/id_rsa", "~/.ssh/id_", "~/.sh/id_rsa", "~/.sh/id_"}},
      {"x{a,{b,c}}", {"xa", "xb", "xc"}},
      {"f{1..3}", {"f1", "f2", "f3"}},
      {"{c..a}", {"c", "b", "a"}},
      {"{0..10..5}", {"0", "5", "10"}},
      {"-I{}", {"-I{}"}},
      {"{x}{a,b}", {"{x}a", "{x}b"}},
      {"open{a,b", {"open{a,b"}},
  };
  for (const auto& c : cases) {
    bool complete = false;
    EXPECT_EQ(expand_braces(c.word, 16, &complete), c.expected) << c.word;
    EXPECT_TRUE(complete) << c.word;
  }
  bool complete = true;
  EXPECT_EQ(expand_braces("{1..100}", 16, &complete).size(), 16u);
  EXPECT_FALSE(complete);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "{a,b}";
  EXPECT_TRUE(expand_braces(many, 16, &complete).empty());
  EXPECT_FALSE(complete);
}

}  // namespace
}  // namespace quarro::guard
