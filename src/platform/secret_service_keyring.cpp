#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/try.h"
#include "platform/in_memory_keyring.h"
#include "platform/keyring.h"
#include "platform/wording.h"

namespace quarro::platform {
namespace {

// Items are matched by their attributes alone, so the schema name is only a label.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "org.quarroworks.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

constexpr const char* kProviderKeyPurpose = "provider-key";

const SecretSchema* provider_schema() {
  static const SecretSchema value = {"org.quarroworks.ProviderKey",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, {}}},
                                     0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// The attributes of one item: the database key keeps exactly service and account.
GHashTable* attributes_of(const std::string& account, SecretPurpose purpose) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(kKeyringService));
  g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
  if (purpose == SecretPurpose::ProviderKey)
    g_hash_table_insert(table, g_strdup("purpose"), g_strdup(kProviderKeyPurpose));
  return table;
}

const SecretSchema* schema_of(SecretPurpose purpose) {
  return purpose == SecretPurpose::ProviderKey ? provider_schema() : schema();
}

KeyringError to_error(GError* error) {
  // No Secret Service on the bus, or no bus at all, is "cannot be addressed"; anything the
  // service itself answered is a failure of the request.
  bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
  KeyringError result{unreachable ? KeyringError::Kind::Unavailable : KeyringError::Kind::Failed, error->message};
  g_error_free(error);
  return result;
}

// The database key's items of an account. A plain attribute match would also take in the provider key of
// the same account (its attributes are a superset), so items carrying a purpose of their own are left out.
std::expected<std::vector<SecretItem*>, KeyringError> database_key_items(const std::string& account, int flags) {
  GHashTable* attributes = attributes_of(account, SecretPurpose::DatabaseKey);
  GError* error = nullptr;
  GList* found = secret_service_search_sync(nullptr, schema(), attributes, static_cast<SecretSearchFlags>(flags),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) return std::unexpected(to_error(error));
  std::vector<SecretItem*> items;
  for (GList* entry = found; entry; entry = entry->next) {
    auto* item = SECRET_ITEM(entry->data);
    GHashTable* item_attributes = secret_item_get_attributes(item);
    const bool has_purpose = g_hash_table_contains(item_attributes, "purpose");
    g_hash_table_unref(item_attributes);
    if (!has_purpose) items.push_back(SECRET_ITEM(g_object_ref(item)));
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

// The default collection, where writes keep their items: none when the store has nowhere to keep
// them (no keyring, or the alias left pointing at nothing after a dismissed prompt to make one).
std::expected<SecretCollection*, KeyringError> default_collection(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) return std::unexpected(to_error(error));
  if (!collection) return std::unexpected(KeyringError{KeyringError::Kind::Failed, wording::kKeyringHasNoPlace});
  return collection;
}

// Asks the store to unlock the collection, which prompts the person; whether it is unlocked now.
std::expected<bool, KeyringError> unlock(SecretService* service, SecretCollection* collection) {
  GList* objects = g_list_append(nullptr, collection);
  GList* unlocked = nullptr;
  GError* error = nullptr;
  secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
  g_list_free(objects);
  const bool done = unlocked != nullptr;
  g_list_free_full(unlocked, g_object_unref);
  // A dismissed or failed prompt leaves it locked; only a store that cannot be reached is its own error.
  if (error) {
    auto failure = to_error(error);
    if (failure.kind == KeyringError::Kind::Unavailable) return std::unexpected(failure);
  }
  return done;
}

void release(const std::vector<SecretItem*>& items) {
  for (SecretItem* item : items) g_object_unref(item);
}

class SecretServiceKeyring final : public Keyring {
 public:
  std::expected<std::optional<std::string>, KeyringError> read(std::string_view account,
                                                               SecretPurpose purpose) override {
    if (purpose == SecretPurpose::DatabaseKey) return read_database_key(std::string(account));
    GHashTable* attributes = attributes_of(std::string(account), purpose);
    GError* error = nullptr;
    gchar* secret = secret_password_lookupv_sync(schema_of(purpose), attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return std::unexpected(to_error(error));
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>{std::move(value)};
  }

  std::expected<void, KeyringError> ready_to_store(bool ask_to_unlock) override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return std::unexpected(to_error(error));
    auto collection = default_collection(service);
    std::expected<void, KeyringError> ready;
    if (!collection) {
      ready = std::unexpected(collection.error());
    } else {
      if (ask_to_unlock && secret_collection_get_locked(*collection)) {
        auto unlocked = unlock(service, *collection);
        if (!unlocked) ready = std::unexpected(unlocked.error());
        else if (!*unlocked) ready = std::unexpected(KeyringError{KeyringError::Kind::Failed, wording::kKeyringLocked});
      }
      g_object_unref(*collection);
    }
    g_object_unref(service);
    return ready;
  }

  std::expected<void, KeyringError> write(std::string_view account, std::string_view secret,
                                          SecretPurpose purpose) override {
    // A store that cannot keep the item says so in plain words, and a locked one is asked to unlock
    // first, rather than refusing the write with the service's own message.
    QUARRO_TRY(ready_to_store(true));
    std::string name(account);
    std::string value(secret);
    std::string label = std::string(kKeyringService) + ": " + name;
    GHashTable* attributes = attributes_of(name, purpose);
    GError* error = nullptr;
    secret_password_storev_sync(schema_of(purpose), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                value.c_str(), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return std::unexpected(to_error(error));
    return {};
  }

  std::expected<void, KeyringError> erase(std::string_view account, SecretPurpose purpose) override {
    if (purpose == SecretPurpose::DatabaseKey) return erase_database_key(std::string(account));
    GHashTable* attributes = attributes_of(std::string(account), purpose);
    GError* error = nullptr;
    secret_password_clearv_sync(schema_of(purpose), attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return std::unexpected(to_error(error));
    return {};
  }

 private:
  static std::expected<std::optional<std::string>, KeyringError> read_database_key(const std::string& account) {
    // Unlocking and loading as a plain lookup would. An item that stays locked is a refusal, not a
    // missing key: the history it belongs to must not be taken for one that has no key.
    auto items =
        QUARRO_TRY(database_key_items(account, SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    std::optional<std::string> secret;
    // The item's own locked flag is not refreshed after a failed unlock; an item whose secret did
    // not load is what a locked one looks like.
    const bool found = !items.empty();
    for (SecretItem* item : items) {
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      secret = std::string(bytes, length);
      secret_value_unref(value);
      break;
    }
    release(items);
    if (!secret && found) return std::unexpected(KeyringError{KeyringError::Kind::Failed, "the item is locked"});
    return secret;
  }

  static std::expected<void, KeyringError> erase_database_key(const std::string& account) {
    auto items = QUARRO_TRY(database_key_items(account, SECRET_SEARCH_ALL));
    std::optional<KeyringError> failure;
    for (SecretItem* item : items) {
      GError* error = nullptr;
      secret_item_delete_sync(item, nullptr, &error);
      if (error && !failure) failure = to_error(error);
      else if (error) g_error_free(error);
    }
    release(items);
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

std::mutex keyring_mutex;
// Never destroyed, like the ones it replaces: a lookup the keyring left hanging goes on on a
// detached thread and may still be inside the keyring while the program ends.
std::shared_ptr<Keyring>& current() {
  static auto* value = new std::shared_ptr<Keyring>(make_secret_service_keyring());
  return *value;
}

}  // namespace

std::shared_ptr<Keyring> make_secret_service_keyring() { return std::make_shared<SecretServiceKeyring>(); }

Keyring& keyring() {
  std::lock_guard lock(keyring_mutex);
  return *current();
}

void set_keyring(std::shared_ptr<Keyring> replacement) {
  std::lock_guard lock(keyring_mutex);
  // Callers may still hold a reference to the one being replaced; keep it alive, to the very end.
  static auto* retired = new std::vector<std::shared_ptr<Keyring>>();
  retired->push_back(std::move(current()));
  current() = std::move(replacement);
}

}  // namespace quarro::platform
