// The token usage of one model reply, as the turn model stores it and the gateway prices it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quarro::store {

// Carries a reply's token counts between JSON and memory. read_json builds a record and gives up
// at the first count it cannot read, so a caller gets a full record or an error text, and
// usage_to_json writes one back out. The input and output counts must be present when read; the
// others may be absent, which is kept distinct from zero in both directions.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> cache_write_5m_tokens;
  std::optional<std::uint64_t> cache_write_1h_tokens;
  std::optional<std::uint64_t> calls;
  std::optional<std::uint64_t> reasoning_tokens;

  // Memberwise, so an absent count and a count of 0 compare unequal.
  bool operator==(const Usage&) const = default;

  static std::expected<Usage, std::string> read_json(const nlohmann::json& value) {
    auto reader = RecordReader::of(value, "struct Usage");
    if (!reader) return std::unexpected(reader.error());
    Usage usage;
    auto input = reader->required<std::uint64_t>("input_tokens");
    if (!input) return std::unexpected(input.error());
    auto output = reader->required<std::uint64_t>("output_tokens");
    if (!output) return std::unexpected(output.error());
    usage.input_tokens = *input;
    usage.output_tokens = *output;
    // Each key is paired with the member it fills. A new optional count needs a pair here as well
    // as a line in usage_to_json, or it stays absent after reading.
    for (auto [name, field] : {std::pair{"cache_read_tokens", &Usage::cache_read_tokens},
                               std::pair{"cache_write_tokens", &Usage::cache_write_tokens},
                               std::pair{"cache_write_5m_tokens", &Usage::cache_write_5m_tokens},
                               std::pair{"cache_write_1h_tokens", &Usage::cache_write_1h_tokens},
                               std::pair{"calls", &Usage::calls},
                               std::pair{"reasoning_tokens", &Usage::reasoning_tokens}}) {
      auto count = reader->optional<std::uint64_t>(name);
      if (!count) return std::unexpected(count.error());
      // The error is ruled out above, so this copies the inner optional, which may itself be
      // empty.
      usage.*field = *count;
    }
    return usage;
  }
};

// All eight members in declared order, an absent count as null.
inline nlohmann::ordered_json usage_to_json(const Usage& usage) {
  // Tests presence, not value: a stored 0 is written as 0, and only an empty optional becomes
  // null.
  auto count = [](const std::optional<std::uint64_t>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["input_tokens"] = usage.input_tokens;
  out["output_tokens"] = usage.output_tokens;
  out["cache_read_tokens"] = count(usage.cache_read_tokens);
  out["cache_write_tokens"] = count(usage.cache_write_tokens);
  out["cache_write_5m_tokens"] = count(usage.cache_write_5m_tokens);
  out["cache_write_1h_tokens"] = count(usage.cache_write_1h_tokens);
  out["calls"] = count(usage.calls);
  out["reasoning_tokens"] = count(usage.reasoning_tokens);
  return out;
}

}  // namespace quarro::store
