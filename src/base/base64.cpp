/*
 * Turns bytes into padded base64 text and back. Both directions share one alphabet: the encoder
 * indexes it, and the decoder looks symbols up in a reverse table built from it at compile time,
 * so the two cannot drift apart. Decoding checks the whole text before it produces a byte.
 * URL-safe text is rewritten into the standard form and goes through that same decoder, so it
 * meets the same rules.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quarro {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// Has an entry for each of the 256 byte values, so a lookup needs no range check; real values end
// at 63, which leaves 0xff free as the mark.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}();

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string text;
  append_base64(text, bytes);
  return text;
}

void append_base64(std::string& text, std::string_view bytes) {
  // Written in place, group by group: an image's preview is megabytes of it.
  const std::size_t start = text.size();
  // The '=' fill is the padding, since the loops below write only symbols: 4 bytes give (4 + 2) /
  // 3 * 4 = 8 characters, the last two left as '='.
  text.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  char* out = text.data() + start;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (std::size_t j = 0; j < 4; ++j) out[j] = kAlphabet[(group >> (18 - 6 * j)) & 0x3f];
  }
  if (const std::size_t n = bytes.size() - i; n > 0) {
    const std::uint32_t group = byte(i) << 16 | (n == 2 ? byte(i + 1) << 8 : 0u);
    for (std::size_t j = 0; j <= n; ++j) out[j] = kAlphabet[(group >> (18 - 6 * j)) & 0x3f];
  }
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view symbols = text.substr(0, text.size() - padding);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto c = static_cast<unsigned char>(symbols[i]);
    // Also refuses an '=' that stands before the trailing run, as it has no value in the table.
    if (kValues[c] == kInvalid) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  if (symbols.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  // "QUJD====" has a length that fits but too much padding; "QQ=" has little enough but a length
  // that does not fit.
  if (padding > 2 || text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // The last symbol of a short group carries bits past the final byte; canonical text has them zero.
  const std::size_t tail = symbols.size() % 4;
  if (tail != 0) {
    const auto last = static_cast<unsigned char>(symbols.back());
    // Two symbols carry 12 bits for one byte, so 4 are unused; three carry 18 for two bytes, so 2
    // are.
    const std::uint8_t unused_bits = tail == 2 ? 0x0f : 0x03;
    if (kValues[last] & unused_bits)
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, symbols.size() - 1));
  }

  std::string bytes;
  bytes.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : symbols) {
    bits = (bits << 6) | kValues[static_cast<unsigned char>(c)];
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

std::expected<std::string, std::string> decode_base64_url(std::string_view text) {
  std::string standard(text);
  for (std::size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    if (c == '+' || c == '/' || c == '=')
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), i));
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (standard.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  while (standard.size() % 4 != 0) standard += '=';
  return decode_base64(standard);
}

}  // namespace quarro
