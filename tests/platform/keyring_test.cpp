#include <cstdlib>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "base/uuid.h"
#include "platform/in_memory_keyring.h"
#include "platform/wording.h"
#include "platform/keyring.h"

namespace quarro::platform {
namespace {

// The same contract for the real Secret Service keyring and the in-memory one.
void round_trip(Keyring& keyring) {
  std::string account = "test-" + new_uuid_v4();
  auto missing = keyring.read(account);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(keyring.write(account, "first"));
  ASSERT_TRUE(keyring.write(account, "second")) << "writing again replaces";
  EXPECT_EQ(keyring.read(account).value(), "second");

  ASSERT_TRUE(keyring.erase(account));
  EXPECT_FALSE(keyring.read(account).value());
  EXPECT_TRUE(keyring.erase(account)) << "erasing a missing item succeeds";
}

TEST(Keyring, InMemoryRoundTrip) {
  auto keyring = make_in_memory_keyring();
  round_trip(*keyring);
  keyring->fail_with(KeyringError{KeyringError::Kind::Failed, "denied"});
  auto refused = keyring->read("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "denied");
}

// Needs a Secret Service on the session bus: scripts/with-keyring provides a throwaway one.
TEST(Keyring, SecretServiceRoundTrip) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under scripts/with-keyring";
  auto keyring = make_secret_service_keyring();
  round_trip(*keyring);
}

TEST(Keyring, SecretServiceAccountsAreSeparate) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under scripts/with-keyring";
  auto keyring = make_secret_service_keyring();
  std::string a = "a-" + new_uuid_v4(), b = "b-" + new_uuid_v4();
  ASSERT_TRUE(keyring->write(a, "alpha"));
  ASSERT_TRUE(keyring->write(b, "beta"));
  EXPECT_EQ(keyring->read(a).value(), "alpha");
  EXPECT_EQ(keyring->read(b).value(), "beta");
  keyring->erase(a);
  keyring->erase(b);
}

}  // namespace
}  // namespace quarro::platform

namespace quarro::platform {
namespace {

// A provider key named like the database key's account must never reach the database key item.
TEST(Keyring, ProviderKeysNeverTouchTheDatabaseKey) {
  std::vector<std::pair<std::string, std::shared_ptr<Keyring>>> keyrings = {{"in memory", make_in_memory_keyring()}};
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) keyrings.emplace_back("secret service", make_secret_service_keyring());
  for (auto& [name, keyring] : keyrings) {
    const std::string account = std::string("purpose-test-") + kDatabaseKeyAccount;
    ASSERT_TRUE(keyring->write(account, "database")) << name;
    EXPECT_FALSE(keyring->read(account, SecretPurpose::ProviderKey).value()) << name;
    ASSERT_TRUE(keyring->write(account, "provider", SecretPurpose::ProviderKey)) << name;
    EXPECT_EQ(keyring->read(account, SecretPurpose::ProviderKey).value(), "provider") << name;
    ASSERT_TRUE(keyring->erase(account, SecretPurpose::ProviderKey)) << name;
    EXPECT_EQ(keyring->read(account).value(), "database") << name << ": erasing the provider key kept the other";
    ASSERT_TRUE(keyring->erase(account)) << name;
  }
}

// The other way round: with only a provider key stored, database-key calls of the same account see,
// replace and remove nothing of it.
TEST(Keyring, DatabaseKeyCallsNeverTouchAProviderKey) {
  std::vector<std::pair<std::string, std::shared_ptr<Keyring>>> keyrings = {{"in memory", make_in_memory_keyring()}};
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) keyrings.emplace_back("secret service", make_secret_service_keyring());
  for (auto& [name, keyring] : keyrings) {
    const std::string account = "provider-first-" + new_uuid_v4();
    ASSERT_TRUE(keyring->write(account, "provider", SecretPurpose::ProviderKey)) << name;
    EXPECT_FALSE(keyring->read(account).value()) << name << ": a database-key read found the provider key";
    ASSERT_TRUE(keyring->erase(account)) << name;
    EXPECT_EQ(keyring->read(account, SecretPurpose::ProviderKey).value(), "provider") << name << ": erased by the other";
    ASSERT_TRUE(keyring->write(account, "database")) << name;
    EXPECT_EQ(keyring->read(account, SecretPurpose::ProviderKey).value(), "provider") << name << ": overwritten";
    EXPECT_EQ(keyring->read(account).value(), "database") << name;
    ASSERT_TRUE(keyring->erase(account)) << name;
    EXPECT_EQ(keyring->read(account, SecretPurpose::ProviderKey).value(), "provider") << name;
    ASSERT_TRUE(keyring->erase(account, SecretPurpose::ProviderKey)) << name;
  }
}

}  // namespace
}  // namespace quarro::platform

namespace quarro::platform {
namespace {

// Locks the whole default collection, so it runs only in a keyring of its own (see CMakeLists).
TEST(Keyring, ADatabaseKeyItemThatStaysLockedIsARefusal) {
  if (!std::getenv("QUARRO_OWN_KEYRING")) GTEST_SKIP() << "needs a keyring of its own";
  auto keyring = make_secret_service_keyring();
  const std::string account = "locked-" + new_uuid_v4();
  ASSERT_TRUE(keyring->write(account, "k"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_FALSE(error) << error->message;
  auto read = keyring->read(account);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_FALSE(read) << "a locked item read as " << read->value_or("no item");
  EXPECT_EQ(read.error().kind, KeyringError::Kind::Failed);
}

// The default collection, for a test to lock or remove; the service and the collection are the caller's.
std::pair<SecretService*, SecretCollection*> default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_TRUE(service) << (error ? error->message : "");
  SecretCollection* collection =
      service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error)
              : nullptr;
  EXPECT_TRUE(collection) << (error ? error->message : "");
  return {service, collection};
}

// A locked keyring is asked to unlock before a key is saved; one that stays locked (here nothing can
// answer the prompt) says so in plain words. It still counts as a place a key could go.
TEST(Keyring, AKeyThatMeetsALockedKeyringSaysSoInPlainWords) {
  if (!std::getenv("QUARRO_OWN_KEYRING")) GTEST_SKIP() << "needs a keyring of its own";
  auto keyring = make_secret_service_keyring();
  ASSERT_TRUE(keyring->write("before-" + new_uuid_v4(), "k"));
  auto [service, collection] = default_collection();
  ASSERT_TRUE(collection);
  GError* error = nullptr;
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_FALSE(error) << error->message;
  g_object_unref(collection);
  g_object_unref(service);
  EXPECT_TRUE(keyring->ready_to_store(false));
  for (auto purpose : {SecretPurpose::DatabaseKey, SecretPurpose::ProviderKey}) {
    auto written = keyring->write("locked-" + new_uuid_v4(), "k", purpose);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, KeyringError::Kind::Failed);
    EXPECT_EQ(written.error().message, wording::kKeyringLocked);
  }
}

// A keyring service with no collection to keep items in (the prompt to make one dismissed): not
// ready, and a save says so in plain words rather than with the service's object path.
TEST(Keyring, AKeyringWithNoPlaceForKeysSaysSoInPlainWords) {
  if (!std::getenv("QUARRO_OWN_KEYRING")) GTEST_SKIP() << "needs a keyring of its own";
  auto [service, collection] = default_collection();
  ASSERT_TRUE(collection);
  GError* error = nullptr;
  secret_collection_delete_sync(collection, nullptr, &error);
  ASSERT_FALSE(error) << error->message;
  g_object_unref(collection);
  g_object_unref(service);
  auto keyring = make_secret_service_keyring();
  for (bool unlock : {false, true}) {
    auto ready = keyring->ready_to_store(unlock);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message, wording::kKeyringHasNoPlace);
  }
  auto written = keyring->write("nowhere-" + new_uuid_v4(), "k", SecretPurpose::ProviderKey);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, KeyringError::Kind::Failed);
  EXPECT_EQ(written.error().message, wording::kKeyringHasNoPlace);
}

}  // namespace
}  // namespace quarro::platform
