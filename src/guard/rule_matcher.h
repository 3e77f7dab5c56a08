// Permission rules such as "Read" or "Bash(git *)", read once so that matching a call does
// not parse them again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::guard {

class RuleMatcher {
 public:
  RuleMatcher() = default;
  explicit RuleMatcher(const std::vector<std::string>& rules);

  // The first rule (as written) whose tool name equals `tool` and whose pattern, if any,
  // matches the whole detail ("*" matches any run of characters).
  std::optional<std::string_view> first_match(std::string_view tool, std::string_view detail) const;

 private:
  struct Rule {
    std::string text;                    // as written, for messages
    std::string tool;                    // trimmed, before any "("
    std::optional<std::string> pattern;  // between "(" and a final ")"
  };
  std::vector<Rule> rules_;
};

}  // namespace quarro::guard
