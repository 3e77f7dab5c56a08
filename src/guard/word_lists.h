// Whether a word is one of a short list of names, as the guard's tables of commands and options list them.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace quarro::guard {

using Names = std::initializer_list<std::string_view>;

template <class Range>
bool in(const Range& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}
inline bool in(Names names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

}  // namespace quarro::guard
