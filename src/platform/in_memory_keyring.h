// A keyring held in memory, for tests: the same contract as the real one, with failures on demand.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/keyring.h"

namespace quarro::platform {

class InMemoryKeyring final : public Keyring {
 public:
  std::expected<std::optional<std::string>, KeyringError> read(
      std::string_view account, SecretPurpose purpose = SecretPurpose::DatabaseKey) override;
  std::expected<void, KeyringError> write(std::string_view account, std::string_view secret,
                                          SecretPurpose purpose = SecretPurpose::DatabaseKey) override;
  std::expected<void, KeyringError> erase(std::string_view account,
                                          SecretPurpose purpose = SecretPurpose::DatabaseKey) override;
  std::expected<void, KeyringError> ready_to_store(bool unlock) override;
  // Every later write fails with this error until cleared with nullopt, and so does ready_to_store
  // unless `seems_ready` (a store that fails only at the write); reads and deletions go on.
  void refuse_writes(std::optional<KeyringError> error, bool seems_ready = false);

  // Every later call fails with this error until cleared with nullopt.
  void fail_with(std::optional<KeyringError> error);
  // How many reads were made, to show where a cache spared the store.
  int reads() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<SecretPurpose, std::string>, std::string> items_;
  std::optional<KeyringError> failure_;
  std::optional<KeyringError> write_failure_;
  bool seems_ready_ = false;
  int reads_ = 0;
};

}  // namespace quarro::platform
