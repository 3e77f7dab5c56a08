/*
 * Turns JSON text into values, reads typed values and record members out of them, and writes
 * values back as text. parse_json parses and, in Mark mode, leaves a marker member in an object
 * that repeats a name; RecordReader::of looks for that marker before it hands out a reader, so a
 * repeat is refused before any member is read. The reader's typed access ends in the read_value
 * specializations, which convert strictly by JSON type. Failures while reading travel as text in
 * std::expected, worded by invalid_type and invalid_value. Writing goes through the library's
 * dump, or through append_json_string, which must give the same bytes.
 */
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/text.h"

namespace quarro {
namespace {

using nlohmann::json;

// Escapes the way a debug print of a string does, so that the error text shows the exact value.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A float always shows as one, so 2.0 reads "2.0" and not "2".
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // The letters matter as much as the dot: "1e+30" already reads as a float, and "nan" and "inf"
  // must not become "nan.0" or "inf.0".
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

// Scalars are shown with their value, arrays and objects by kind alone, so a large value cannot
// swell the message. Both integer storage types read "integer".
std::string unexpected_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

// For a value of the right JSON type that lies outside the range asked for; invalid_type covers
// the wrong type.
std::string invalid_value(const json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(value), expected);
}

// Names seen so far in one open object, and the first one that came twice.
struct OpenObject {
  std::unordered_set<std::string> names;
  // Set once and then left alone: the names a, b, b, a report b, the first to come a second time.
  std::optional<std::string> repeated;
};

}  // namespace

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected);
}

std::expected<json, std::string> parse_json(std::string_view text, RepeatedNames repeated) {
  // Indexed by nesting depth: the parser reports an object's start and end at its own depth and
  // its keys one level deeper. It skips the end of a dropped object, so entries are reset at start.
  std::vector<OpenObject> open;
  const bool mark = repeated == RepeatedNames::Mark;
  // Thrown because the callback's result can only keep or drop an element; returning false would
  // carry on parsing with the deep part missing. It is no json::exception, so it reaches its own
  // handler below.
  struct TooDeep {};
  auto watch = [&open, mark](int depth, json::parse_event_t event, json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case json::parse_event_t::array_start:
        // The outermost value has depth 0, so depths 0 to 511 pass and the 513th nested opener
        // throws.
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        return true;
      case json::parse_event_t::object_start:
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        if (!mark) return true;
        // Arrays take up levels too, so this can skip some: in [[{ the object is at depth 2 and
        // the vector grows to three entries, two of them unused.
        if (open.size() <= level) open.resize(level + 1);
        open[level] = OpenObject{};
        return true;
      case json::parse_event_t::key: {
        if (!mark) return true;
        const auto& name = parsed.get_ref<const std::string&>();
        // False drops the member. It has to happen before the name is recorded, or a repeat of the
        // marker name would itself be reported.
        if (name == kDuplicateMarker) return false;
        // A key belongs to the object one level up, whose entry object_start has already reset.
        auto& object = open[level - 1];
        if (!object.names.insert(name).second && !object.repeated) object.repeated = name;
        return true;
      }
      case json::parse_event_t::object_end:
        // Added only at the end, when every name has been seen, and directly into the finished
        // object, so it does not pass through the key case.
        if (mark && open[level].repeated) parsed[std::string(kDuplicateMarker)] = *open[level].repeated;
        return true;
      default:
        return true;
    }
  };
  try {
    // A text with fewer openers than the limit cannot nest past it, and one that keeps the last of
    // repeated names needs no watching: the parser builds it without a call per token.
    if (!mark && std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; }) < kMaxJsonDepth)
      return json::parse(text);
    return json::parse(text, watch);
  } catch (const TooDeep&) {
    return std::unexpected(std::string(kJsonTooDeep));
  } catch (const json::exception& error) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the message.
    std::string_view message = error.what();
    if (message.starts_with('[')) {
      if (auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    // The view points into the exception, so the text is copied before the handler ends.
    return std::unexpected(std::string(message));
  }
}

template <>
std::expected<std::string, std::string> read_value<std::string>(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

template <>
std::expected<bool, std::string> read_value<bool>(const json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

template <>
std::expected<std::uint64_t, std::string> read_value<std::uint64_t>(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // int lands here even when it is positive. A float such as 2.0 is refused as a type error.
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() < 0) return std::unexpected(invalid_value(value, "u64"));
    return value.get<std::uint64_t>();
  }
  return std::unexpected(invalid_type(value, "u64"));
}

template <>
std::expected<std::int64_t, std::string> read_value<std::int64_t>(const json& value) {
  if (value.is_number_unsigned()) {
    // Checked before converting, since 9223372036854775808 would otherwise come out negative.
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(value, "i64"));
    return value.get<std::int64_t>();
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

template <>
std::expected<double, std::string> read_value<double>(const json& value) {
  // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

template <>
std::expected<json, std::string> read_value<json>(const json& value) {
  return value;
}

std::expected<RecordReader, std::string> RecordReader::of(const json& value, std::string_view expected_what) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, expected_what));
  if (auto mark = value.find(kDuplicateMarker); mark != value.end() && mark->is_string())
    return std::unexpected(fmt::format("duplicate field `{}`", mark->get_ref<const std::string&>()));
  return RecordReader(value);
}

// The pointer leads into the object itself and is null when the name is absent, which lets callers
// tell absent from null.
const json* RecordReader::find(std::string_view name) const {
  auto member = object_->find(name);
  return member == object_->end() ? nullptr : &*member;
}

nlohmann::ordered_json object_with_room(std::size_t members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return out;
}

nlohmann::ordered_json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Copies unescaped stretches in one go and writes escapes between them. `text` must not view into
// `out`, because reserving may move that buffer.
template <class Text>
void append_json_string(Text& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t before = out.size();
  out.reserve(before + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the text not yet copied
  for (std::size_t at = 0;;) {
    at += plain_json_run(text.substr(at));
    if (at == text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      // Invalid UTF-8 is rare; its replacement is left to the library's own writer.
      const Utf8Char next = decode_utf8_char(text.substr(at));
      if (!next.c) {
        // Takes back the opening quote and everything written so far, since the library writes the
        // whole string again, quotes included.
        out.resize(before);
        out += to_json_text(json(std::string(text)));
        return;
      }
      // A valid multi-byte character needs no escape, so it stays in the pending stretch. For a"é
      // the quote flushes a, and é is copied after the loop.
      at += next.size;
      continue;
    }
    out.append(text.data() + plain, at - plain);
    plain = ++at;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}
// The template's body is visible only here, so another Text type needs its own line here and an
// extern one in the header.
template void append_json_string(std::string& out, std::string_view text);
template void append_json_string(LargeText& out, std::string_view text);

std::expected<std::string, std::string> read_unit_variant(const nlohmann::json& value, std::string_view expected_what) {
  if (value.is_string()) return value.get<std::string>();
  // A repeated name fails as well: in Mark mode {"a":null,"a":null} holds a and the marker, so its
  // size is 2.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
  return std::unexpected(invalid_type(value, expected_what));
}

std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  std::string list;
  std::size_t index = 0;
  for (auto name : expected) {
    // The separator depends on the length of the whole list, so two names are joined by "or" and
    // longer lists by commas alone.
    if (index > 0) list += expected.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", name);
    ++index;
  }
  if (expected.size() > 2) list = "one of " + list;
  return fmt::format("unknown variant `{}`, expected {}", got, list);
}

}  // namespace quarro
