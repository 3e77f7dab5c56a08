// The recovery key's text both ways, its keyring item and the pending slot.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/keyring.h"
#include "vault/recovery_key.h"
#include "vault_fixture.h"

namespace quarro::vault::test {
namespace {

using platform::KeyringError;

// Gives every byte of the key a different value, 5, 42, 79 and so on, wrapping at 256 (byte 7 is
// 264 - 256 = 8). 37 is odd, so no value repeats within the key, and a swapped or shifted byte
// cannot go unnoticed.
DatabaseKey counting_key() {
  DatabaseKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 5);
  return key;
}

TEST(RecoveryKey, GeneratedTextParsesBackToTheSameBytes) {
  auto made = generate_recovery_key();
  ASSERT_TRUE(made) << made.error();
  // The alphabet leaves out I, L, O and U. The last symbol can only be 0 or G: 256 bits fill 51
  // symbols of 5 bits with one bit left over, and that bit is followed by four zero bits, giving
  // 00000 or 10000.
  EXPECT_TRUE(std::regex_match(made->recovery_text, std::regex("([0-9A-HJKMNP-TV-Z]{4}-){12}[0-9A-HJKMNP-TV-Z]{3}[0G]")))
      << made->recovery_text;
  auto parsed = parse_recovery_key(made->recovery_text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, made->key);
  // Two lower-case hex digits for each of the 32 bytes, without a prefix.
  EXPECT_TRUE(std::regex_match(sql_key_hex(made->key), std::regex("[0-9a-f]{64}")));
  auto other = generate_recovery_key();
  ASSERT_TRUE(other);
  EXPECT_NE(other->key, made->key);
}

TEST(RecoveryKey, KnownKeysHaveKnownTexts) {
  DatabaseKey zeros{};
  EXPECT_EQ(recovery_key_text(zeros), "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000");
  DatabaseKey ones;
  ones.fill(0xFF);
  // 255 one-bits make 51 times Z. The last one-bit is padded to 10000, which is 16 and written as
  // G.
  EXPECT_EQ(recovery_key_text(ones), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZG");
  EXPECT_EQ(sql_key_hex(ones), std::string(64, 'f'));
  DatabaseKey first{};
  first[0] = 0x0A;
  EXPECT_EQ(sql_key_hex(first).substr(0, 4), "0a00");
  // Bits are taken from the highest down: 0x0A is 00001010, so the first symbol is 00001 = 1 and
  // the second is 010 plus two bits of the next byte, 01000 = 8.
  EXPECT_EQ(recovery_key_text(first).substr(0, 4), "1800");
}

// Each accepted form must give the same bytes as the text shown to the user, and each refused form
// must give the exact message, since the user reads it while typing.
TEST(RecoveryKey, TypedFormsParseOrAreRefused) {
  const auto key = counting_key();
  const std::string text = recovery_key_text(key);
  std::string lower = text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string bare;
  for (char c : text)
    if (c != '-') bare += c;
  auto with = [&](char separator) {
    std::string out = text;
    for (auto& c : out)
      if (c == '-') c = separator;
    return out;
  };
  auto replace_last = [&](char symbol) { return text.substr(0, text.size() - 1) + symbol; };
  const std::string zeros52(52, '0');
  const std::string count_text = "A recovery key is 52 characters, in 13 groups of 4. That one has ";
  const std::string char_text =
      " is not part of a recovery key. Quarro's keys use digits and capital letters, without the letters that "
      "look like digits.";
  struct Case {
    const char* label;
    std::string typed;
    std::optional<DatabaseKey> key;  // nullopt: refused with `error`
    std::string error;
  };
  DatabaseKey zero_key{};
  DatabaseKey oil_key{};
  oil_key[1] = 0x42;  // 00000 00001 00001 …
  // Characters are judged before the length: `12!` is also far too short, and the text with U
  // added has 53 symbols, but both are refused for the character. Separators and white space are
  // left out of the count, so the 51 and 53 in the messages are symbols alone.
  const Case cases[] = {
      {"as shown", text, key, ""},
      {"lower case", lower, key, ""},
      {"spaces", with(' '), key, ""},
      {"underscores", with('_'), key, ""},
      {"no separators", bare, key, ""},
      {"two lines", bare.substr(0, 26) + "\r\n\t" + bare.substr(26) + "\n", key, ""},
      {"no-break and ideographic spaces", bare.substr(0, 26) + "\u00A0\u3000" + bare.substr(26), key, ""},
      {"52 zeros", zeros52, zero_key, ""},
      {"O, I and L read as digits", "OIL" + std::string(49, '0'), oil_key, ""},
      {"U refused", text.substr(0, 10) + "U" + text.substr(10), std::nullopt, "`U`" + char_text},
      {"u shown as U", text.substr(0, 10) + "u", std::nullopt, "`U`" + char_text},
      {"non-ASCII shown as typed", "é" + text, std::nullopt, "`é`" + char_text},
      {"foreign character wins over count", "12!", std::nullopt, "`!`" + char_text},
      {"51 symbols", bare.substr(1), std::nullopt, count_text + "51."},
      {"53 symbols", bare + "0", std::nullopt, count_text + "53."},
      {"empty", "", std::nullopt, count_text + "0."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_recovery_key(c.typed);
    if (c.key) {
      ASSERT_TRUE(parsed) << c.label << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.key) << c.label;
    } else {
      ASSERT_FALSE(parsed) << c.label;
      EXPECT_EQ(parsed.error(), c.error) << c.label;
    }
  }
  // Only the highest bit of the last symbol counts: G and H, 0 and 1 decode alike.
  auto g = parse_recovery_key(replace_last('G'));
  auto h = parse_recovery_key(replace_last('H'));
  auto zero = parse_recovery_key(replace_last('0'));
  auto one = parse_recovery_key(replace_last('1'));
  // All four must parse before they are dereferenced below.
  ASSERT_TRUE(g && h && zero && one);
  EXPECT_EQ(*g, *h);
  EXPECT_EQ(*zero, *one);
  // 10000 and 00000 differ in the one bit that counts, so these keys differ in the lowest bit of
  // their last byte.
  EXPECT_NE(*g, *zero);
}

using KeyStorageTest = VaultTest;

// Deleting is a success when there is nothing to delete, so a caller need not look first. Storing
// twice leaves one item with the later value.
TEST_F(KeyStorageTest, StoreReplacesAndDeleteToleratesAMissingItem) {
  EXPECT_TRUE(delete_db_key()) << "no item yet";
  ASSERT_TRUE(store_db_key("aa"));
  ASSERT_TRUE(store_db_key("bb"));
  EXPECT_EQ(keyring_->read(platform::kDatabaseKeyAccount).value(), std::optional<std::string>("bb"));
  ASSERT_TRUE(delete_db_key());
  EXPECT_EQ(keyring_->read(platform::kDatabaseKeyAccount).value(), std::nullopt);
}

// An unavailable keyring gets the same text whatever was asked of it, while a failed request names
// the operation that failed. The encryption and recovery messages build on these texts.
TEST_F(KeyStorageTest, KeyringFailuresAreNamedByKind) {
  keyring_->fail_with(KeyringError{KeyringError::Kind::Unavailable, "no bus"});
  EXPECT_EQ(store_db_key("aa").error(), "Keyring error: no bus");
  EXPECT_EQ(delete_db_key().error(), "Keyring error: no bus");
  keyring_->fail_with(KeyringError{KeyringError::Kind::Failed, "denied"});
  EXPECT_EQ(store_db_key("aa").error(), "Failed to store the database key: denied");
  EXPECT_EQ(delete_db_key().error(), "Failed to delete the database key: denied");
}

// The slot holds one key, not a queue: the second put overwrites the first, and after one take the
// answer is an empty success, neither an error nor the earlier key.
TEST_F(KeyStorageTest, PendingSlotKeepsOnlyTheLatestKeyAndEmptiesOnTake) {
  DatabaseKey first{};
  auto second = counting_key();
  ASSERT_TRUE(put_pending_recovery_key(first));
  ASSERT_TRUE(put_pending_recovery_key(second));
  auto taken = take_pending_recovery_key();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::optional<DatabaseKey>(second));
  EXPECT_EQ(take_pending_recovery_key().value(), std::nullopt);
}

}  // namespace
}  // namespace quarro::vault::test
