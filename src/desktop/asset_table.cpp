/*
 * Answers page requests from brotli-compressed assets held in memory. The constructor sorts its
 * copy of the entries by key so that find can search by halves. serve turns a request path into up
 * to four candidate keys, unpacks the first one present, and picks a content type from the
 * unpacked bytes and the key. Failures come back as text in the unexpected value.
 */
#include "desktop/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace quarro::desktop {
namespace {

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound leaves room for both digits: in "%41" the "%" is at 0 and 0 + 2 < 3, so it becomes
    // "A". Output is not decoded again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Cutting at the last slash first keeps a dot in a folder name out: "/v1.2/readme" has no
// extension, not "2/readme".
std::string_view extension_of(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets.begin(), assets.end()) {
  // find's lower_bound depends on this same ordering by key.
  std::sort(assets_.begin(), assets_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.key < wanted; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key or
  // the end.
  return it != assets_.end() && it->key == key ? &*it : nullptr;
}

std::expected<ServedAsset, std::string> AssetTable::serve(std::string_view request_path) const {
  std::string_view trimmed = request_path;
  // One trailing slash goes before decoding, so "/docs/" and "/docs" try the same keys, and "/"
  // ends up empty and becomes "index.html".
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "docs" the order is "/docs", "/docs.html", "/docs/index.html", then "/index.html". The
  // last makes an unknown path get the start page; the not-found error is reached only when the
  // table lacks that page too.
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 std::string("/index.html")};
  for (const auto& key : candidates) {
    const EmbeddedAsset* asset = find(key);
    if (!asset) continue;
    auto body = brotli_decompress(asset->brotli);
    // A present but undecodable asset ends the search instead of falling through to the next
    // candidate.
    if (!body) return std::unexpected(fmt::format("asset {}: {}", key, body.error()));
    std::string type = content_type_for(key, *body);
    return ServedAsset{key, std::move(*body), std::move(type)};
  }
  return std::unexpected(fmt::format("asset not found: {}", path));
}

std::string content_type_for(std::string_view key, std::string_view body) {
  static constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"}, {"wOF2", "font/woff2"}, {"wOFF", "font/woff"},
      {"\xFF\xD8\xFF", "image/jpeg"},     {"GIF87a", "image/gif"}, {"GIF89a", "image/gif"},
      {"%PDF-", "application/pdf"},
  };
  // Leading bytes win over the extension, so a PNG stored under a ".txt" key is still sent as
  // image/png.
  for (auto [magic, type] : kMagic)
    if (body.starts_with(magic)) return std::string(type);
  // Bytes 4 to 7 hold the RIFF chunk's size, which varies, so they are skipped.
  if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "image/webp";

  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"html", "text/html"},       {"js", "text/javascript"}, {"css", "text/css"},
      {"json", "application/json"}, {"txt", "text/plain"},     {"svg", "image/svg+xml"},
  };
  auto extension = extension_of(key);
  for (auto [ending, type] : kByExtension)
    if (extension == ending) return std::string(type);
  return "text/html";
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::unexpected("brotli: out of memory");
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result;
  do {
    std::array<std::uint8_t, 64 * 1024> chunk;
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    // The decoder advances next_in and lowers available_in itself, so each round resumes where the
    // last one stopped.
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is now the unused room, so the difference is what this round wrote.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  std::string error;
  // All input was handed over at the start, so a call for more means the data is cut short.
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) error = "brotli: the data ends too early";
  else if (result != BROTLI_DECODER_RESULT_SUCCESS)
    error = fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder)));
  // The error text is built before this, since the error code is read from the decoder.
  BrotliDecoderDestroyInstance(decoder);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

}  // namespace quarro::desktop
