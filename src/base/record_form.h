// Reading one record from either of its JSON forms: an object of named members or an array of values in declared order.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/try.h"

namespace quarro {

// A record's declared members and which positions its array form cannot leave off.
struct RecordShape {
  std::string_view name;                      // "TurnItem": the expectations say "struct TurnItem"
  std::vector<std::string_view> members;      // declaration order
  std::vector<std::size_t> positional_needed;  // ascending; an array ending before one of these is too short
};

// Walks a record's members by declared position. In the object form a member is found by name
// (unknown members skipped, a repeated one refused); in the array form by position, where leaving
// off a needed position is "invalid length {}, expected struct {} with {} elements".
class RecordForm {
 public:
  static std::expected<RecordForm, std::string> of(const nlohmann::json& value, const RecordShape& shape);

  // The member's value, nullptr when it is absent.
  std::expected<const nlohmann::json*, std::string> at(std::size_t index) const;

  // Reads a member that must be there; absent is "missing field `name`".
  template <class T, class Read>
  std::expected<T, std::string> required(std::size_t index, Read read) const {
    const nlohmann::json* member = QUARRO_TRY(at(index));
    if (!member) return std::unexpected(missing(index));
    return read(*member);
  }
  // Absent or null is nullopt.
  template <class T, class Read>
  std::expected<std::optional<T>, std::string> optional(std::size_t index, Read read) const {
    const nlohmann::json* member = QUARRO_TRY(at(index));
    if (!member || member->is_null()) return std::optional<T>();
    return std::optional<T>(QUARRO_TRY(read(*member)));
  }
  // Absent is the fallback; null goes to the reader, which refuses it.
  template <class T, class Read>
  std::expected<T, std::string> defaulted(std::size_t index, Read read, T fallback) const {
    const nlohmann::json* member = QUARRO_TRY(at(index));
    if (!member) return fallback;
    return read(*member);
  }

  // After the last member: an array with more values than members is refused.
  std::expected<void, std::string> finish() const;

 private:
  RecordForm(const nlohmann::json& value, const RecordShape& shape) : value_(&value), shape_(&shape) {}
  std::string missing(std::size_t index) const;

  const nlohmann::json* value_;
  const RecordShape* shape_;
};

}  // namespace quarro
