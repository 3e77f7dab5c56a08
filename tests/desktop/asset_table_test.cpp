/*
 * Checks how the desktop shell's asset table turns a request path into a decompressed body and a
 * content type. The fixture compresses small bodies with Brotli and hands them over as embedded
 * assets, so a request passes through path lookup, decompression and type detection. Separate
 * tests cover the type rules alone and the two error results. The last test leaves the fixture and
 * reads the table built into the program, comparing the script hash in each shell's policy with
 * the script in the same page.
 */
#include "desktop/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"

namespace quarro::desktop {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // The encoder reads size as the room in out and writes back the length it used, so the resize
  // below must come after the call.
  std::size_t size = out.size();
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table shaped like the front-end build, with bodies that say which file they are.
class SmallTable : public ::testing::Test {
 protected:
  SmallTable() {
    // This list is not in byte order: "/fonts/fonts.css" comes before "/fonts/OFL.txt", although
    // 'O' sorts before 'f'.
    for (const char* key : {"/_app/immutable/entry/start.abc.js", "/_app/version.json", "/favicon.png",
                            "/fonts/fonts.css", "/fonts/OFL.txt", "/index.html", "/logo.svg", "/notes",
                            "/settings/index.html", "/space name.css"}) {
      // Each body is its own key, except the PNG, which needs real signature bytes: 8 of signature
      // plus the 4 of "rest" make 12.
      std::string body = std::string(key) == "/favicon.png" ? std::string("\x89PNG\r\n\x1a\nrest", 12) : key;
      bodies_.push_back(compress(body));
      keys_.push_back(key);
    }
    // A second pass, after both vectors have stopped growing, so that nothing in an asset can
    // refer to an element that a reallocation has moved.
    for (std::size_t i = 0; i < keys_.size(); ++i) assets_.push_back({keys_[i], bodies_[i]});
  }

  AssetTable table() const { return AssetTable(assets_); }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<unsigned char>> bodies_;
  std::vector<EmbeddedAsset> assets_;
};

TEST_F(SmallTable, RequestPathsFindTheirAssetInLookupOrder) {
  struct Case {
    const char* request;
    const char* served_key;
  };
  // An exact key wins, "/settings" with or without a slash reaches the index page in that folder,
  // and a path that matches nothing gets the root page instead of an error.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/settings/index.html"},
      {"/settings/", "/settings/index.html"},
      {"/settings/index.html", "/settings/index.html"},
      {"/_app/version.json", "/_app/version.json"},
      {"/_app/immutable/entry/start.abc.js", "/_app/immutable/entry/start.abc.js"},
      {"/_app/immutable/chunks/missing.js", "/index.html"},  // the chat shell, whose router reports it
      {"/no/such/route/", "/index.html"},
      {"/space%20name.css", "/space name.css"},
      {"/%E2%9C%93%zz", "/index.html"},  // bad escapes stay as they are and simply do not match
      {"/fonts/fonts.css/", "/fonts/fonts.css"},
  };
  auto assets = table();
  for (const auto& c : cases) {
    auto served = assets.serve(c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error();
    // The key names the asset that answered, not the path asked for, which is how a fallback can
    // be told from a hit.
    EXPECT_EQ(served->key, c.served_key) << c.request;
    EXPECT_EQ(served->body, served->key == "/favicon.png" ? served->body : served->key) << c.request;
  }
}

TEST_F(SmallTable, ContentTypesComeFromTheBodyThenTheExtension) {
  struct Case {
    const char* request;
    const char* type;
  };
  // Apart from the PNG these bodies are plain text without a known signature, so their type can
  // only follow from the key. The last row shows that the served key counts: a missing .js is
  // answered by /index.html and must not be labelled a script.
  const Case cases[] = {
      {"/", "text/html"},
      {"/_app/immutable/entry/start.abc.js", "text/javascript"},
      {"/fonts/fonts.css", "text/css"},
      {"/_app/version.json", "application/json"},
      {"/fonts/OFL.txt", "text/plain"},
      {"/logo.svg", "image/svg+xml"},
      {"/favicon.png", "image/png"},
      {"/notes", "text/html"},                              // no extension
      {"/_app/immutable/chunks/missing.js", "text/html"},  // the chat shell answered, not a script
  };
  auto assets = table();
  for (const auto& c : cases) {
    auto served = assets.serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
}

TEST(ContentType, BinaryFormatsAreKnownByTheirFirstBytesWhateverTheName) {
  EXPECT_EQ(content_type_for("/a.woff2", "wOF2...."), "font/woff2");
  EXPECT_EQ(content_type_for("/a.bin", "wOFF...."), "font/woff");
  // The .js name loses to the JPEG signature in the body.
  EXPECT_EQ(content_type_for("/a.js", std::string("\xFF\xD8\xFF\xE0", 4)), "image/jpeg");
  // The length is given because the RIFF size field holds NUL bytes: without it the string would
  // stop after 5 of its 16 bytes and never reach "WEBP".
  EXPECT_EQ(content_type_for("/a", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(content_type_for("/a.gif", "GIF89a.."), "image/gif");
}

TEST(AssetTableErrors, AnEmptyTableAndACorruptBodyAreReported) {
  // With no /index.html to fall back on, the lookup fails, and the message gives the path without
  // its leading slash.
  EXPECT_EQ(AssetTable({}).serve("/x").error(), "asset not found: x");
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  std::vector<EmbeddedAsset> broken = {{"/index.html", junk}};
  auto served = AssetTable(broken).serve("/");
  ASSERT_FALSE(served);
  // Only the start is compared, so the detail after "brotli" may change freely.
  EXPECT_TRUE(served.error().starts_with("asset /index.html: brotli")) << served.error();
}

// The build's own table: both shells exist, and each one's policy admits exactly its inline script.
TEST(EmbeddedFrontEnd, EachShellsPolicyHashesItsOwnInlineScript) {
  AssetTable table(embedded_assets());
  std::string scripts[2];
  int index = 0;
  for (const char* shell : {"/index.html", "/settings/index.html"}) {
    auto served = table.serve(shell);
    ASSERT_TRUE(served) << shell;
    // A missing settings shell would be answered by /index.html, so success alone does not prove
    // that this page exists.
    ASSERT_EQ(served->key, shell);
    // The smatch objects below hold iterators into this string, so it must outlive them.
    const std::string& html = served->body;

    std::smatch inline_script;
    // [\s\S] also matches line breaks, which '.' does not, and the lazy *? stops at the first
    // closing tag. A script tag with attributes is not matched.
    ASSERT_TRUE(std::regex_search(html, inline_script, std::regex("<script>([\\s\\S]*?)</script>"))) << shell;
    std::smatch policy;
    ASSERT_TRUE(std::regex_search(html, policy,
                                  std::regex("<meta http-equiv=\"content-security-policy\" content=\"([^\"]*)\"")))
        << shell;
    // A policy hash covers the exact text between the tags, whitespace included, so the capture is
    // hashed untouched.
    auto digest = sha256(inline_script[1].str());
    std::string hash = encode_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    EXPECT_NE(policy[1].str().find("script-src 'self' 'sha256-" + hash + "'"), std::string::npos) << shell;
    EXPECT_TRUE(policy[1].str().starts_with("default-src 'self'; connect-src 'self'; ")) << policy[1].str();
    EXPECT_EQ(std::regex_search(html, std::regex("<script>[\\s\\S]*<script>")), false) << "one inline script only";
    scripts[index++] = inline_script[1].str();
  }
  EXPECT_NE(scripts[0], scripts[1]);
  // These go through find, because serve would hide a missing file behind the root page.
  for (const char* key : {"/_app/version.json", "/favicon.png", "/fonts/fonts.css", "/fonts/instrument-0.woff2",
                          "/fonts/instrument-1.woff2", "/fonts/OFL-Instrument-Sans.txt"})
    EXPECT_NE(table.find(key), nullptr) << key;
  EXPECT_EQ(table.serve("/fonts/instrument-1.woff2")->content_type, "font/woff2");
}

}  // namespace
}  // namespace quarro::desktop
