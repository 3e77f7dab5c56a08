/*
 * Walks UTF-8 text one character at a time to measure, trim, cut, lower-case, check or repair it.
 * Most walks go through decode_utf8_char, which gives a code point and the bytes to advance by; a
 * bad byte gives no code point and a size of 1, so the loops keep moving. Trimming and cutting
 * return views into the caller's text, which must outlive them, while escaping, lower-casing and
 * repairing build new strings. The only state kept between calls is the locale that unicode_lower
 * makes once.
 */
#include "base/text.h"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <fmt/format.h>

namespace quarro {
// Strict decoding: overlong forms, surrogates and values past U+10FFFF are invalid.
Utf8Char decode_utf8_char(std::string_view text) {
  // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF decodes
  // to 0x2F, below 0x80, and so is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t size = utf8_sequence_length(lead);
  // ASCII has already returned, so a size of 1 here means a byte that cannot lead. A sequence cut
  // short by the end of the text also costs one byte, and its remaining bytes are then judged
  // afresh.
  if (size == 1 || text.size() < size) return {std::nullopt, 1};
  // The shift leaves the lead byte's payload bits: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. E2 82
  // AC starts as 2, grows to 0x82 and ends as 0x20AC.
  char32_t c = lead & (0x7f >> size);
  const char32_t smallest = kSmallest[size];
  for (std::size_t i = 1; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return {std::nullopt, 1};
    c = (c << 6) | (next & 0x3f);
  }
  // The upper bound matters because leads F5 to F7 also announce four bytes: F5 alone already
  // contributes 0x140000.
  if (c < smallest || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {std::nullopt, 1};
  return {c, size};
}

bool is_invisible_character(char32_t c) {
  // Both ends of each pair are included. The first range covers tab and newline, so
  // escape_invisible writes those out too.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& [low, high] : kRanges)
    if (c >= low && c <= high) return true;
  return false;
}

std::string escape_invisible(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto next = decode_utf8_char(utf8);
    // An invalid byte has no code point and is copied unchanged, so the result is valid UTF-8 only
    // if the input was.
    if (next.c && is_invisible_character(*next.c))
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(*next.c));
    else
      out.append(utf8.substr(0, next.size));
    utf8.remove_prefix(next.size);
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode(std::string_view utf8) {
  // These starting values mean that no visible character has been seen; if none turns up, begin
  // stays at or past end and the result is empty. For " a b " they become 1 and 4, giving "a b".
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char d = decode_utf8_char(utf8.substr(pos));
    if (!d.c || !is_unicode_whitespace(*d.c)) {
      if (begin == utf8.size()) begin = pos;
      end = pos + d.size;
    }
    pos += d.size;
  }
  return begin < end ? utf8.substr(begin, end - begin) : std::string_view();
}

std::string_view trim_end_unicode(std::string_view utf8) {
  const std::string_view trimmed = trim_unicode(utf8);
  // The trimmed view points into utf8, so the pointer difference is the offset of its end. An
  // empty result has a null pointer instead, so it must be tested first.
  return trimmed.empty() ? std::string_view() : utf8.substr(0, trimmed.data() + trimmed.size() - utf8.data());
}

bool is_blank(std::string_view utf8) { return trim_unicode(utf8).empty(); }

std::size_t count_chars(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++count) pos += decode_utf8_char(utf8.substr(pos)).size;
  return count;
}

std::string_view cut_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max_chars && pos < utf8.size(); ++count) pos += decode_utf8_char(utf8.substr(pos)).size;
  return utf8.substr(0, pos);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The caller must pass a valid code point, as surrogates and values past U+10FFFF are not checked
// here. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string unicode_lower(std::string_view utf8) {
  // The C.UTF-8 locale carries the Unicode simple case mappings; the process's own locale may not.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string lower;
  lower.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char d = decode_utf8_char(utf8.substr(pos));
    // Without the locale only ASCII letters change: the bytes of a longer character all lie
    // outside A to Z and are copied as they are.
    if (!d.c || *d.c < 0x80 || !utf8_locale) {
      for (std::size_t i = 0; i < d.size; ++i) {
        char c = utf8[pos + i];
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    } else {
      // One character maps to one, but its byte length may differ: the three-byte Kelvin sign
      // U+212A becomes "k". Offsets into the input therefore need not fit the result.
      append_utf8(lower, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*d.c), utf8_locale)));
    }
    pos += d.size;
  }
  return lower;
}

std::size_t utf8_sequence_length(unsigned char lead) {
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    // A truncated E2 82 at the end yields two replacement characters, one for each byte.
    const Utf8Char d = decode_utf8_char(bytes.substr(pos));
    if (d.c) text.append(bytes.substr(pos, d.size));
    else text.append("\xEF\xBF\xBD");
    pos += d.size;
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Eight ASCII bytes at a time, since most text read is mostly ASCII.
    if (bytes.size() - pos >= 8) {
      std::uint64_t word;
      // Copying avoids an unaligned read, since pos can be any offset.
      std::memcpy(&word, bytes.data() + pos, 8);
      // Every non-ASCII byte has its top bit set, so a zero result clears all eight, whatever the
      // byte order.
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    const Utf8Char d = decode_utf8_char(bytes.substr(pos));
    if (!d.c) return false;
    pos += d.size;
  }
  return true;
}

std::size_t utf8_boundary_before(std::string_view text, std::size_t at) {
  // This also keeps the loop's first read in range. In "a€", whose euro sign fills offsets 1 to 3,
  // an offset of 3 moves back to 1, while utf8_boundary_after moves it on to 4.
  if (at >= text.size()) return text.size();
  while (at > 0 && is_utf8_continuation(text[at])) --at;
  return at;
}

std::size_t utf8_boundary_after(std::string_view text, std::size_t at) {
  while (at < text.size() && is_utf8_continuation(text[at])) ++at;
  return std::min(at, text.size());
}

std::string size_text(std::uint64_t bytes) {
  // Integer division drops the remainder, so 1023 bytes read "0 KB" and 1048575 read "1023 KB".
  if (bytes < 1048576ULL) return fmt::format("{} KB", bytes / 1024);
  if (bytes < 1073741824ULL) return fmt::format("{} MB", bytes / 1048576ULL);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

}  // namespace quarro
