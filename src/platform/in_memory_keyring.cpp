/*
 * Keeps secrets in a map keyed by purpose and account together, so one account name can hold a
 * database key and a provider key side by side. One mutex guards the map, both injected errors and
 * the read counter. The general failure is checked before the write refusal, so it is the one
 * reported when both are set.
 */
#include "platform/in_memory_keyring.h"

namespace quarro::platform {

std::expected<std::optional<std::string>, KeyringError> InMemoryKeyring::read(std::string_view account,
                                                                                SecretPurpose purpose) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so a read that fails counts too.
  ++reads_;
  if (failure_) return std::unexpected(*failure_);
  auto it = items_.find({purpose, std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, KeyringError> InMemoryKeyring::write(std::string_view account, std::string_view secret,
                                                        SecretPurpose purpose) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (write_failure_) return std::unexpected(*write_failure_);
  items_.insert_or_assign({purpose, std::string(account)}, std::string(secret));
  return {};
}

std::expected<void, KeyringError> InMemoryKeyring::erase(std::string_view account, SecretPurpose purpose) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (auto it = items_.find({purpose, std::string(account)}); it != items_.end()) items_.erase(it);
  return {};
}

// The unlock flag is ignored, as this store has no locked state.
std::expected<void, KeyringError> InMemoryKeyring::ready_to_store(bool) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (write_failure_ && !seems_ready_) return std::unexpected(*write_failure_);
  return {};
}

// Error and flag are replaced together, so clearing the error also resets seems_ready_ unless it
// is passed again.
void InMemoryKeyring::refuse_writes(std::optional<KeyringError> error, bool seems_ready) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(error);
  seems_ready_ = seems_ready;
}

void InMemoryKeyring::fail_with(std::optional<KeyringError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

int InMemoryKeyring::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::shared_ptr<InMemoryKeyring> make_in_memory_keyring() { return std::make_shared<InMemoryKeyring>(); }

}  // namespace quarro::platform
