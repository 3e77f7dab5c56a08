/*
 * Reads one JSON value as a token count, treating null, negative numbers, floats and non-numbers
 * as absent and capping the rest at kMaxTokenCount.
 */
#include "gateway/provider_json.h"

#include <cstdio>

#include <fmt/format.h>

namespace quarro::gateway {

std::optional<std::uint64_t> token_count(const nlohmann::json* value, std::string_view name) {
  if (!value) return std::nullopt;
  std::optional<std::uint64_t> count;
  // The parser stores non-negative integers as unsigned; the signed branch serves values built in
  // code.
  if (value->is_number_unsigned()) {
    count = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    count = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  if (count && *count > kMaxTokenCount) {
    std::fputs(fmt::format("token count `{}` of {} is past any real reply; counted as {}\n", name, *count, kMaxTokenCount)
                   .c_str(),
               stderr);
    count = kMaxTokenCount;
  }
  return count;
}

}  // namespace quarro::gateway
