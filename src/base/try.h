// Early return of a failed std::expected from functions that read step by step and stop at the first failure.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quarro::try_detail {
// The value of a successful expected, moved out by value (nothing for expected<void>), so the statement
// expression below never hands out a reference into a temporary that has already gone.
template <class Expected>
auto take_value(Expected& result) -> typename Expected::value_type {
  if constexpr (!std::is_void_v<typename Expected::value_type>) return std::move(*result);
}
}  // namespace quarro::try_detail

// The value of the expected that the expression gives, or an early return of its error from the enclosing
// function: `auto text = QUARRO_TRY(read_text(path));`, or `QUARRO_TRY(write_text(path, text));` for
// expected<void>. A GCC statement expression, so the error leaves before the value is named.
#define QUARRO_TRY(...)                                                      \
  ({                                                                         \
    auto quarro_try_result = (__VA_ARGS__);                                  \
    if (!quarro_try_result)                                                  \
      return std::unexpected(std::move(quarro_try_result.error()));          \
    ::quarro::try_detail::take_value(quarro_try_result);                     \
  })

namespace quarro {

// The result, its error led by the name of the step that failed: "save runner mode: disk I/O error".
template <class T>
std::expected<T, std::string> with_context(std::expected<T, std::string> result, std::string_view step) {
  if (!result) return std::unexpected(fmt::format("{}: {}", step, result.error()));
  return result;
}

}  // namespace quarro
