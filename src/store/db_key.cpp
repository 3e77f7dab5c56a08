#include "store/db_key.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/guarded.h"
#include "base/try.h"
#include "platform/keyring.h"

namespace quarro::store {
namespace {

using KeyCache = Guarded<std::optional<std::string>>;

// Process-wide and never written to disk: a key read once is reused until the process
// ends, so the keyring is asked (and may prompt) only once.
KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

// Overwrites a key held in the cache before the slot is reused or emptied.
void wipe(std::optional<std::string>& slot) {
  if (slot && !slot->empty()) OPENSSL_cleanse(slot->data(), slot->size());
  slot.reset();
}

}  // namespace

bool is_database_key_text(std::string_view key) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return key.size() == 64 && std::ranges::all_of(key, is_hex);
}

std::expected<std::optional<std::string>, std::string> read_db_key() {
  {
    auto cached = QUARRO_TRY(key_cache().lock("key lock"));
    if (*cached) return *cached;
  }
  // The lock is released here: a keyring read can block on the desktop's prompt.
  auto item = platform::keyring().read(platform::kDatabaseKeyAccount);
  if (!item) {
    if (item.error().kind == platform::KeyringError::Kind::Unavailable) {
      return std::unexpected("Keyring error: " + item.error().message);
    }
    return std::unexpected("Failed to read the database key: " + item.error().message);
  }
  if (!*item) return std::optional<std::string>{};
  QUARRO_TRY(cache_db_key(**item));
  return *item;
}

std::expected<void, std::string> cache_db_key(std::string_view key) {
  auto cached = QUARRO_TRY(key_cache().lock("key lock"));
  wipe(*cached);
  *cached = std::string(key);
  return {};
}

std::expected<void, std::string> clear_cached_db_key() {
  auto cached = QUARRO_TRY(key_cache().lock("key lock"));
  wipe(*cached);
  return {};
}

}  // namespace quarro::store
