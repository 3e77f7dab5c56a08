// Reading JSON records leniently (unknown members ignored, repeated members refused) and writing them in declared order.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/large_text.h"
#include "base/try.h"

namespace quarro {

// nlohmann::json keeps the last of two members with the same name, so parse_json leaves a mark on
// such an object instead: one extra member with this name, whose value is the first repeated name.
// The leading NUL byte keeps it apart from any name a person writes; RecordReader::of turns it into
// "duplicate field `…`". A member with exactly this name in the text is dropped, so input cannot
// forge the mark. Code that iterates over or dumps a parsed object sees the mark as a member.
inline constexpr std::string_view kDuplicateMarker{"\0duplicate", 10};

// Arrays and objects nested deeper than this are refused when read: copying or writing out a value
// recurses once per level, and outside input must not be able to overflow the stack that way.
inline constexpr int kMaxJsonDepth = 512;
// The error of parse_json for such a text.
inline constexpr std::string_view kJsonTooDeep = "JSON nested deeper than 512 levels";

// What parse_json does with a member name repeated in one object.
enum class RepeatedNames {
  Mark,      // leaves the mark below, so RecordReader::of refuses the object
  KeepLast,  // keeps the last one, as lenient readers of other programs' output expect
};

// Parses any JSON text; errors carry the parser's own message, or kJsonTooDeep.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                     RepeatedNames repeated = RepeatedNames::Mark);

// "invalid type: string \"abc\", expected u64" and the like, for a value that is not what was asked.
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Converts one JSON value to T: std::string, bool, std::uint64_t (a count: non-negative integers only),
// std::int64_t, double (an amount: any number), nlohmann::json (anything, kept as is), std::vector of
// those, or a record type with `static std::expected<T, std::string> read_json(const nlohmann::json&)`.
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value);

template <>
std::expected<std::string, std::string> read_value<std::string>(const nlohmann::json& value);
template <>
std::expected<bool, std::string> read_value<bool>(const nlohmann::json& value);
template <>
std::expected<std::uint64_t, std::string> read_value<std::uint64_t>(const nlohmann::json& value);
template <>
std::expected<std::int64_t, std::string> read_value<std::int64_t>(const nlohmann::json& value);
template <>
std::expected<double, std::string> read_value<double>(const nlohmann::json& value);
template <>
std::expected<nlohmann::json, std::string> read_value<nlohmann::json>(const nlohmann::json& value);

template <class T>
concept JsonRecord = requires(const nlohmann::json& value) {
  { T::read_json(value) } -> std::same_as<std::expected<T, std::string>>;
};

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value) {
  if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    T items;
    items.reserve(value.size());
    for (const auto& element : value) {
      items.push_back(QUARRO_TRY(read_value<typename T::value_type>(element)));
    }
    return items;
  } else {
    static_assert(JsonRecord<T>, "read_value: unsupported type; give it a static read_json");
    return T::read_json(value);
  }
}

// Reads the members of one JSON object by exact name. It refers to the value it was made from,
// which must outlive it.
class RecordReader {
 public:
  // Fails when the value is not an object ("… expected {expected_what}") or repeats a member name.
  static std::expected<RecordReader, std::string> of(const nlohmann::json& value, std::string_view expected_what);

  // Absent is "missing field `name`"; null is a type error unless T is nlohmann::json.
  template <class T>
  std::expected<T, std::string> required(std::string_view name) const {
    const nlohmann::json* member = find(name);
    if (!member) return std::unexpected(fmt::format("missing field `{}`", name));
    return read_value<T>(*member);
  }

  // Absent or null is nullopt.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view name) const {
    const nlohmann::json* member = find(name);
    if (!member || member->is_null()) return std::optional<T>();
    return std::optional<T>(QUARRO_TRY(read_value<T>(*member)));
  }

  // Absent is the fallback; null is a type error unless T is nlohmann::json.
  template <class T>
  std::expected<T, std::string> defaulted(std::string_view name, T fallback) const {
    const nlohmann::json* member = find(name);
    if (!member) return fallback;
    return read_value<T>(*member);
  }

 private:
  explicit RecordReader(const nlohmann::json& object) : object_(&object) {}
  const nlohmann::json* find(std::string_view name) const;

  const nlohmann::json* object_;
};

// A unit enum variant given as its name, or as a one-member object {name: null}; the name is
// returned for the caller to match. Anything else is a type error naming `expected_what`.
std::expected<std::string, std::string> read_unit_variant(const nlohmann::json& value, std::string_view expected_what);

// "unknown variant `x`, expected `a`", "… expected `a` or `b`", "… expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

// Records are written as nlohmann::ordered_json so that members come out in the order the writer
// adds them, which is the order a record declares them. This writes such a value compactly, keeps
// non-ASCII text as UTF-8 and replaces invalid UTF-8 with U+FFFD instead of throwing.
std::string to_json_text(const nlohmann::ordered_json& value);
// The same for a nlohmann::json value, whose members come out in byte order of their names at every depth.
std::string to_json_text(const nlohmann::json& value);

// Appends `text` as a JSON string exactly as to_json_text writes a string value, without building
// a value first: the writer of a large document that is mostly text.
template <class Text>
void append_json_string(Text& out, std::string_view text);
extern template void append_json_string(std::string& out, std::string_view text);
extern template void append_json_string(LargeText& out, std::string_view text);

// `outline` with the first `"{name}":[]` in it filled: `fill(out)` appends the array's text, brackets
// included, and `room` is about what it adds. The caller knows that first one is the member: with
// names in byte order, only the members named before it could hold the text. An outline without it
// is the caller's mistake and throws std::logic_error, rather than give a body that is not JSON.
// The text is written into a `Text`: a request body into LargeText.
template <class Text = std::string, class Fill>
Text fill_json_array(std::string_view outline, std::string_view name, std::size_t room, Fill&& fill) {
  std::string empty;
  empty.reserve(name.size() + 5);
  empty.append("\"").append(name).append("\":[]");
  const std::size_t at = outline.find(empty);
  if (at == std::string_view::npos)
    throw std::logic_error(fmt::format("fill_json_array: the outline has no empty \"{}\" array", name));
  Text out;
  room += outline.size();
  out.reserve(room + room / 16);
  out.append(outline.substr(0, at + empty.size() - 2));
  fill(out);
  out.append(outline.substr(at + empty.size()));
  return out;
}

// An empty object with room for `members`. Its members are a vector of pairs whose names are const,
// so each time it grows it copies every member rather than moving it: a record with a long text
// among its members is made with room for them all first.
nlohmann::ordered_json object_with_room(std::size_t members);

// The number, or null when it is not finite: JSON has no NaN or infinity.
nlohmann::ordered_json finite_or_null(double value);

// The value, or null when there is none; a number that is not finite is null too.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_floating_point_v<T>) return finite_or_null(static_cast<double>(*value));
  else return nlohmann::ordered_json(*value);
}

}  // namespace quarro
