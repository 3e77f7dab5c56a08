// Unicode-aware trimming, counting and cutting of UTF-8 text, and byte counts as text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quarro {

// Bytes that are not valid UTF-8 count as one character each and are never whitespace.

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Characters that change what a text says without showing: control characters (C0, DEL, C1), format and
// bidirectional controls, zero-width and other default-ignorable characters, line and paragraph separators.
bool is_invisible_character(char32_t c);

// The text with every invisible character written as a visible "<U+200B>".
std::string escape_invisible(std::string_view utf8);

// Without leading and trailing Unicode whitespace.
std::string_view trim_unicode(std::string_view utf8);

// Without trailing Unicode whitespace.
std::string_view trim_end_unicode(std::string_view utf8);

// Empty or only Unicode whitespace.
bool is_blank(std::string_view utf8);

std::size_t count_chars(std::string_view utf8);

// The longest prefix of at most max_chars characters; a character is never split.
std::string_view cut_chars(std::string_view utf8, std::size_t max_chars);

std::string ascii_lower(std::string_view text);

// The value of one hex digit, either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many bytes from the start of `text` a JSON string holds as they are: printable ASCII other than
// '"' and '\\'. Eight bytes at a time, since JSON text is mostly such runs; a writer or reader of a
// large document spends most of its time here.
inline std::size_t plain_json_run(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t at = 0;
  for (; text.size() - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // Each term marks the bytes below 0x20, equal to '"', equal to '\\' and from 0x80; a borrow can
    // mark a byte above a marked one, never below it, so the lowest mark is the first such byte.
    const std::uint64_t marks = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                ((backslash - kOnes) & ~backslash) | word;
    if (const std::uint64_t found = marks & kHighs) {
      if constexpr (std::endian::native == std::endian::little) return at + std::countr_zero(found) / 8;
      break;
    }
  }
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
  }
  return at;
}

// Unicode simple lower-casing; bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

struct Utf8Char {
  std::optional<char32_t> c;  // nullopt: the first byte does not start a valid sequence
  std::size_t size;           // bytes taken: the sequence, or 1 when it is invalid
};

// The character at the start of a non-empty text.
Utf8Char decode_utf8_char(std::string_view text);

void append_utf8(std::string& out, char32_t c);

// The length of the UTF-8 sequence a lead byte announces (2 to 4), or 1 for an ASCII byte and for
// a byte that cannot lead one; whether the sequence is complete and valid is not checked.
std::size_t utf8_sequence_length(unsigned char lead);

// The bytes as UTF-8 text: each byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the byte continues a UTF-8 sequence (10xxxxxx) rather than starting a character.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A byte offset moved back, or forward, over continuation bytes to where a character starts (or the
// end), so that a cut there never splits a character. An offset past the end is the end.
std::size_t utf8_boundary_before(std::string_view text, std::size_t at);
std::size_t utf8_boundary_after(std::string_view text, std::size_t at);

// A byte count as the person reads it: "{} KB" below 1 MiB, "{} MB" below 1 GiB, else "{:.1f} GB"
// (whole units rounded down, 1024-based).
std::string size_text(std::uint64_t bytes);

}  // namespace quarro
