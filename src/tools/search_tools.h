// The search tools Glob and Grep over the workspace walk.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace quarro::tools {

SharedTool make_glob_tool();
SharedTool make_grep_tool();

// Grep's expression, compiled once per call. Lines are split at "\n" without a "\r" before it. Where the
// expression needs a run of plain characters, only the lines holding it are searched; otherwise, where
// it gives the same lines, one search runs over the whole text instead of one per line.
class LineMatcher {
 public:
  LineMatcher(const std::string& pattern, bool case_insensitive);
  // The engine's message when the pattern does not compile.
  std::optional<std::string> error() const;
  // found(line number from 1, line) for every line in which the expression matches, in order.
  void each_match(std::string_view text, const std::function<void(std::size_t, std::string_view)>& found,
                  bool line_by_line = false) const;

 private:
  static RE2::Options options(bool case_insensitive, bool never_nl);
  RE2 line_;
  RE2 whole_;
  bool use_whole_;
  std::string literal_;  // empty when there is none
};

}  // namespace quarro::tools
