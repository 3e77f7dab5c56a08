/*
 * Checks base64 in both directions: known pairs, every byte value, and the exact error text for
 * input that is not in canonical form.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace quarro {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The last pair splits into the six-bit values 62, 63, 62, 63, so it covers both symbols outside
  // letters and digits.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode_base64(bytes), text);
    EXPECT_EQ(decode_base64(text), std::string(bytes)) << text;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 256, 255 and 254 leave one, zero and two bytes over, so each padding form occurs.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string part = bytes.substr(cut);
    EXPECT_EQ(decode_base64(encode_base64(part)), part);
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  // Offsets count from zero. In "Zh==" the h is 33, binary 100001, but one byte uses only its top
  // two bits, so the leftover 1 is refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"A===", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg=A", "Invalid symbol 61, offset 2."},
      {"Z g==", "Invalid symbol 32, offset 1."},
      {"Zg==\n", "Invalid symbol 61, offset 2."},  // padding that is not at the end
      {"Zg\n==", "Invalid symbol 10, offset 2."},
      {"Zm-_", "Invalid symbol 45, offset 2."},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

}  // namespace
}  // namespace quarro
