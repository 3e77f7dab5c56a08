// The database key: its text form, the process-wide cache and the keyring read behind it.
#include <gtest/gtest.h>

#include <string>

#include "platform/keyring.h"
#include "store/db_key.h"
#include "store_fixture.h"

namespace quarro::store::test {
namespace {

using platform::KeyringError;

// Checks what counts as a database key in text form, and how reads of the key move between a
// process-wide cache and the keyring. A found key is cached and answers later reads, even after
// the keyring item is deleted; a missing item or a failure is not cached, so the next read asks
// again. The fixture's keyring counts its reads, which is how the tests tell a cached answer from
// a fresh one.
TEST(DatabaseKeyText, AcceptsExactlySixtyFourHexDigitsOfEitherCase) {
  const std::string key = kKeyA;
  struct Case {
    const char* label;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"lower case", key, true},
      {"upper case", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", true},
      {"63 digits", key.substr(1), false},
      {"65 digits", key + "0", false},
      {"a letter beyond f", "g" + key.substr(1), false},
      {"a space", " " + key.substr(1), false},
      {"empty", "", false},
      {"a prefix of x", "x'" + key.substr(2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_database_key_text(c.text), c.valid) << c.label;
}

using ReadDbKeyTest = StoreTest;

// What read_db_key found, with an error shown as text so comparisons print it.
std::optional<std::string> read_key() {
  auto key = read_db_key();
  // Three outcomes stay distinct: the key, an empty optional for a missing item, and a text that
  // starts with "error: ".
  return key ? *key : std::optional<std::string>("error: " + key.error());
}

TEST_F(ReadDbKeyTest, KeyringValueIsCachedAndReadOnce) {
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, kKeyA));
  EXPECT_EQ(read_key(), std::optional<std::string>(kKeyA));
  ASSERT_TRUE(keyring_->erase(platform::kDatabaseKeyAccount));
  EXPECT_EQ(read_key(), std::optional<std::string>(kKeyA)) << "a deleted item stays usable from the cache";
  EXPECT_EQ(keyring_->reads(), 1);
}

TEST_F(ReadDbKeyTest, MissingItemIsNotCached) {
  EXPECT_EQ(read_key(), std::optional<std::string>());
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, kKeyB));
  // The first read found nothing, and this one must see the item written since. A remembered
  // absence would return empty again and leave the count at 1.
  EXPECT_EQ(read_key(), std::optional<std::string>(kKeyB));
  EXPECT_EQ(keyring_->reads(), 2);
}

TEST_F(ReadDbKeyTest, KeyringFailuresAreNamedByKind) {
  struct Case {
    KeyringError error;
    std::string message;
  };
  const Case cases[] = {
      {{KeyringError::Kind::Unavailable, "no secret service"}, "Keyring error: no secret service"},
      {{KeyringError::Kind::Failed, "access refused"}, "Failed to read the database key: access refused"},
  };
  for (const auto& c : cases) {
    // Neither failure is remembered, so the second case reaches the keyring again and gets its own
    // message.
    keyring_->fail_with(c.error);
    EXPECT_EQ(read_db_key().error(), c.message);
  }
}

TEST_F(ReadDbKeyTest, CacheIsReplacedAndClearedWithoutTheKeyring) {
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, kKeyA));
  ASSERT_TRUE(cache_db_key(kKeyB));
  EXPECT_EQ(read_key(), std::optional<std::string>(kKeyB));
  // Caching kKeyB answered the read by itself, although the keyring holds kKeyA.
  EXPECT_EQ(keyring_->reads(), 0);

  // Clearing empties only the cache; the next read fetches kKeyA from the keyring.
  ASSERT_TRUE(clear_cached_db_key());
  EXPECT_EQ(read_key(), std::optional<std::string>(kKeyA));
  EXPECT_EQ(keyring_->reads(), 1);
}

}  // namespace
}  // namespace quarro::store::test
