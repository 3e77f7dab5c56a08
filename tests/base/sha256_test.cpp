/*
 * Checks SHA-256 against fixed hex digests, then checks that one hasher fed in pieces agrees with
 * the one-call function and can be used again after finish.
 */
#include "base/sha256.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quarro {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string hex(const Sha256Digest& digest) {
  std::string text;
  for (unsigned char byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmpty);
  EXPECT_EQ(sha256_hex("abc"), kAbc);
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha256("abc")), kAbc);
}

TEST(Sha256, IncrementalEqualsWholeAndStartsOverAfterFinish) {
  std::string input(100'000, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  Sha256 hasher;
  // 4093 is not a multiple of SHA-256's 64-byte block, so pieces end at varying offsets within a
  // block; substr shortens the last one to 1768 bytes.
  for (std::size_t at = 0; at < input.size(); at += 4093) hasher.update(std::string_view(input).substr(at, 4093));
  EXPECT_EQ(hasher.finish(), sha256(input));
  // Nothing was added since the previous finish, so leftover state would change this digest.
  EXPECT_EQ(hex(hasher.finish()), kEmpty);
  hasher.update("a");
  hasher.update("bc");
  EXPECT_EQ(hex(hasher.finish()), kAbc);
}

}  // namespace
}  // namespace quarro
