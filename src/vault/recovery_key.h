// The history's database key: made fresh, written as a recovery key for the person, read back,
// stored in the keyring, and held between the two steps of turning encryption on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::vault {

using DatabaseKey = std::array<std::uint8_t, 32>;

struct NewKey {
  DatabaseKey key;
  std::string recovery_text;  // 13 groups of 4 symbols joined by "-"
};

// 32 bytes from the system's random source. Error: "could not generate a key: {}".
std::expected<NewKey, std::string> generate_recovery_key();

// The key as 52 symbols of "0123456789ABCDEFGHJKMNPQRSTVWXYZ" in groups of 4.
std::string recovery_key_text(const DatabaseKey& key);

// The key the person typed; separators, white space and case do not matter, I/L read as 1
// and O as 0. The error texts are meant for the person.
std::expected<DatabaseKey, std::string> parse_recovery_key(std::string_view typed);

// 64 lower-case hexadecimal digits: the form the keyring, the cache and SQLCipher get.
std::string sql_key_hex(const DatabaseKey& key);

// The keyring item of the history (account quarro.db): created or replaced; deleted, a
// missing item counting as deleted. Errors: "Keyring error: {}",
// "Failed to store the database key: {}", "Failed to delete the database key: {}".
std::expected<void, std::string> store_db_key(std::string_view key_hex);
std::expected<void, std::string> delete_db_key();
// Whether the keyring can keep the key now, a locked one asked to unlock first; the error as
// store_db_key would give it.
std::expected<void, std::string> check_db_key_storable();

// The process-wide slot for the key made by the latest prepare step; never written to disk.
// Putting replaces what was there; taking empties it. Error: "lock: {}".
std::expected<void, std::string> put_pending_recovery_key(const DatabaseKey& key);
std::expected<std::optional<DatabaseKey>, std::string> take_pending_recovery_key();

}  // namespace quarro::vault
