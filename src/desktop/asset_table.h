// The front end compiled into the program, and how a page request finds its asset.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::desktop {

// One file of the front-end build: its path with a leading "/" and its brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

// The table generated from the front-end build.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::string key;  // the asset that answered, which may not be the one asked for
  std::string body;
  std::string content_type;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> assets);

  // The asset under exactly this key, or nullptr.
  const EmbeddedAsset* find(std::string_view key) const;

  // Answers a request path: one trailing "/" removed, percent-escapes decoded, then the path,
  // the path + ".html", the path + "/index.html" and finally "index.html" are tried, so every
  // route the app does not know gets the chat shell, whose router shows the error page.
  std::expected<ServedAsset, std::string> serve(std::string_view request_path) const;

  std::size_t size() const { return assets_.size(); }

 private:
  std::vector<EmbeddedAsset> assets_;  // sorted by key
};

// Recognisable binary formats by their first bytes, else by the key's extension; anything
// unknown is "text/html".
std::string content_type_for(std::string_view key, std::string_view body);

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace quarro::desktop
