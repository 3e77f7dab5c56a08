// Reading typed values out of a result row, refusing what the record form cannot hold.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/try.h"
#include "store/connection.h"

namespace quarro::store {

// Counts and milliseconds are unsigned: a negative stored value makes the row unreadable.
inline std::expected<std::uint64_t, std::string> column_count_value(const Statement& row, int column,
                                                                    const char* name) {
  if (row.column_is_null(column)) return std::unexpected(fmt::format("column {} is NULL", name));
  std::int64_t value = row.column_int64(column);
  if (value < 0) return std::unexpected(fmt::format("column {} holds a negative value {}", name, value));
  return static_cast<std::uint64_t>(value);
}

inline std::expected<std::optional<std::uint64_t>, std::string> column_optional_count(const Statement& row,
                                                                                      int column, const char* name) {
  if (row.column_is_null(column)) return std::optional<std::uint64_t>();
  auto value = QUARRO_TRY(column_count_value(row, column, name));
  return std::optional<std::uint64_t>(value);
}

inline std::optional<std::string> column_optional_text(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_text(column);
}

// A stored integer is taken as a float.
inline std::optional<double> column_optional_real(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_double(column);
}

// The largest total of counts: SQLite's largest integer, so a total reads back from SQL as it was summed.
inline constexpr std::uint64_t kLargestTotal = 9223372036854775807ULL;

// Sums that stop at kLargestTotal instead of overflowing, so a total never comes out smaller than a
// part and a listing over any stored counts always answers.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  if (a >= kLargestTotal || b >= kLargestTotal - a) return kLargestTotal;
  return a + b;
}

}  // namespace quarro::store
