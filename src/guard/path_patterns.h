// Shell patterns (globs and brace lists) read as the paths they can stand for, so credential
// material reached through a pattern is recognised like a plain path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::guard {

// True when a word holds glob or brace characters ("*", "?", "[…]", "{a,b}").
bool is_path_pattern(std::string_view word);

// The words a brace pattern stands for, as the shell expands it ("a{b,c}d" → abd acd; "{1..3}",
// "{a..c}"; nested lists), in order. Past `limit` words the rest is left out and `complete`
// is set false.
std::vector<std::string> expand_braces(std::string_view word, std::size_t limit, bool* complete = nullptr);

struct PatternMatch {
  std::string path;              // a path the pattern can match, written like the pattern
  std::string_view description;  // what classify_sensitive_path says of it
};

// The first credential path a pattern can match: braces expanded, each globbed component matched
// against the entries of its folder where that exists, else against the names the sensitive-path
// tables know. A relative pattern is read against `base`; the pattern itself, as written, is the
// caller's to classify. Reads folders; writes nothing.
std::optional<PatternMatch> match_sensitive_pattern(const std::filesystem::path& base, std::string_view pattern);

}  // namespace quarro::guard
