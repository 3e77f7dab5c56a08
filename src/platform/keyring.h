// Port to the desktop's secret store: text secrets per account under the service "quarroworks".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::platform {

inline constexpr const char* kKeyringService = "quarroworks";
// The account of the history database key.
inline constexpr const char* kDatabaseKeyAccount = "quarro.db";

// What an item holds. Provider keys carry an attribute of their own, so no provider-key lookup can
// ever match, overwrite or delete the database key item (which keeps only service and account).
enum class SecretPurpose { DatabaseKey, ProviderKey };

struct KeyringError {
  enum class Kind {
    Unavailable,  // the store or the item cannot be addressed at all
    Failed,       // the store answered but refused or failed the request
  };
  Kind kind;
  std::string message;
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The secret, or nullopt when there is no such item. A database key item that stays locked
  // after the store was asked to unlock it is a Failed error, never nullopt.
  virtual std::expected<std::optional<std::string>, KeyringError> read(
      std::string_view account, SecretPurpose purpose = SecretPurpose::DatabaseKey) = 0;
  virtual std::expected<void, KeyringError> write(std::string_view account, std::string_view secret,
                                                  SecretPurpose purpose = SecretPurpose::DatabaseKey) = 0;
  // Deleting a missing item succeeds.
  virtual std::expected<void, KeyringError> erase(std::string_view account,
                                                  SecretPurpose purpose = SecretPurpose::DatabaseKey) = 0;
  // Whether a write could keep an item now. A store with nowhere to keep items fails in plain words.
  // A locked one counts as ready when `unlock` is false; with it true the store is asked to unlock
  // (which may prompt the person), and one that stays locked fails in plain words. Every write asks
  // this first, with `unlock` true.
  virtual std::expected<void, KeyringError> ready_to_store(bool /*unlock*/) { return {}; }
};

// The Secret Service (libsecret) keyring; items carry service=quarroworks and account=<account>,
// provider keys also purpose=provider-key.
std::shared_ptr<Keyring> make_secret_service_keyring();
// A keyring held in memory, for tests; failures can be injected.
class InMemoryKeyring;
std::shared_ptr<InMemoryKeyring> make_in_memory_keyring();

// The process-wide keyring. Starts as the Secret Service one; tests install a fake.
Keyring& keyring();
void set_keyring(std::shared_ptr<Keyring> replacement);

}  // namespace quarro::platform
