// Lenient reading of provider JSON: a member of an unexpected type counts as absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quarro::gateway {

// A provider's JSON as other programs read it: the last of repeated members wins. Nesting past
// kMaxJsonDepth gets this text, which callers use to end the call; other errors are the parser's.
inline constexpr std::string_view kProviderJsonTooDeep = "the provider sent JSON nested deeper than 512 levels";
inline std::expected<nlohmann::json, std::string> parse_provider_json(std::string_view text) {
  auto parsed = parse_json(text, RepeatedNames::KeepLast);
  if (!parsed && parsed.error() == kJsonTooDeep) return std::unexpected(std::string(kProviderJsonTooDeep));
  return parsed;
}

// The member when the value is an object that has it; else null.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

inline const nlohmann::json* object_member(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* m = member(value, name);
  return m && m->is_object() ? m : nullptr;
}

inline const std::string* string_member(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* m = member(value, name);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A token count: a JSON number written as a non-negative integer; anything else is none.
inline std::optional<std::uint64_t> count_member(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* m = member(value, name);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

// Past any count a real reply reaches, yet well within JavaScript's exact integers, so that sums of
// many such counts stay exact and within the store's range.
inline constexpr std::uint64_t kMaxTokenCount = 1'000'000'000'000;

// A token count from outside (a provider's reply, an agent program's report), read as count_member
// reads it, and clamped to kMaxTokenCount with a line on standard error: no count a peer sends can make
// a turn unsaveable or pin a conversation's total. `name` names the member in that line.
std::optional<std::uint64_t> token_count(const nlohmann::json* value, std::string_view name);
inline std::optional<std::uint64_t> token_count_member(const nlohmann::json& value, std::string_view name) {
  return token_count(member(value, name), name);
}

}  // namespace quarro::gateway
