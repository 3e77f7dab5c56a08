// JSON texts nested far deeper than any reader keeps, for the tests of where outside input enters.
#pragma once

#include <string>

namespace quarro::test {

inline constexpr int kDeepLevels = 10'000;

// `levels` objects, each holding the next under "a", around 1.
inline std::string nested_json(int levels = kDeepLevels) {
  std::string text;
  text.reserve(static_cast<std::size_t>(levels) * 6 + 1);
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += '1';
  text.append(static_cast<std::size_t>(levels), '}');
  return text;
}

}  // namespace quarro::test
