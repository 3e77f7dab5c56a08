/*
 * Splits each permission rule once into a tool name and an optional glob, then answers lookups by
 * trying the rules in the order given, so the earliest match wins.
 */
#include "guard/rule_matcher.h"

#include "base/text.h"

namespace quarro::guard {
namespace {

bool glob_match(std::string_view pattern, std::string_view detail) {
  std::size_t p = 0, d = 0;
  std::optional<std::size_t> star_p, star_d;
  while (d < detail.size()) {
    if (p < pattern.size() && pattern[p] == detail[d]) {
      ++p;
      ++d;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_d = d;
    } else if (star_p) {
      p = *star_p + 1;
      d = ++*star_d;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

RuleMatcher::RuleMatcher(const std::vector<std::string>& rules) {
  rules_.reserve(rules.size());
  for (const auto& rule : rules) {
    std::string_view trimmed = trim_unicode(rule);
    auto open = trimmed.find('(');
    if (open == std::string_view::npos) {
      rules_.push_back({rule, std::string(trimmed), std::nullopt});
      continue;
    }
    std::string_view pattern = trimmed.substr(open + 1);
    // The closing bracket is optional, and "Bash()" leaves an empty pattern, which matches only an
    // empty detail.
    if (pattern.ends_with(')')) pattern.remove_suffix(1);
    rules_.push_back({rule, std::string(trim_unicode(trimmed.substr(0, open))), std::string(pattern)});
  }
}

// The result is a view into this matcher's own rules, so it must not outlive the matcher.
std::optional<std::string_view> RuleMatcher::first_match(std::string_view tool, std::string_view detail) const {
  for (const auto& rule : rules_)
    if (rule.tool == tool && (!rule.pattern || glob_match(*rule.pattern, detail))) return rule.text;
  return std::nullopt;
}

}  // namespace quarro::guard
