// The history database key: its text form, the process-wide cache and the keyring read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::store {

// A database key is 32 bytes carried as exactly 64 hexadecimal digits (either case).
bool is_database_key_text(std::string_view key);

// The key from the cache, else from the keyring (service quarroworks, account quarro.db),
// which then fills the cache. nullopt when the keyring holds no item; nothing is cached then.
// Errors: "key lock: {}", "Keyring error: {}", "Failed to read the database key: {}".
std::expected<std::optional<std::string>, std::string> read_db_key();

// Replaces the cached key (after the history was encrypted under it).
std::expected<void, std::string> cache_db_key(std::string_view key);
// Empties the cache (after the history was decrypted).
std::expected<void, std::string> clear_cached_db_key();

}  // namespace quarro::store
