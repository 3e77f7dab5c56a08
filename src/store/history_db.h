// Opening the history database: plain or keyed, and the connections handed out for it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.h"
#include "store/shared_db.h"

namespace quarro::store {

inline constexpr const char* kHistoryFileName = "quarro.db";

// READWRITE | CREATE | URI | NOMUTEX: the owners of a connection serialise its use.
inline constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kBusyTimeoutMs = 5000;

// True when the first 16 bytes are not the SQLite header; false for a plain, short or
// missing file. Error: "read {}: {}".
std::expected<bool, std::string> is_db_encrypted(const std::filesystem::path& path);

// Opens (creating when missing) with the house settings, keyed when a key is given; the
// key is probed before the connection is handed out. Errors: "open {}: {}",
// "set busy timeout: {}", "that is not a database key", "apply the database key: {}",
// "quarro.db is encrypted and that key does not open it".
std::expected<Connection, std::string> open_db_with_key(const std::filesystem::path& path,
                                                         std::optional<std::string_view> key);

// Opens the file plain, or keyed with the key from read_db_key when it is encrypted.
std::expected<Connection, std::string> open_history_db(const std::filesystem::path& path);

// A fresh connection to quarro.db in the data folder with its schema brought up to date.
std::expected<Connection, std::string> open_database();
// The same, as a new SharedDb independent of every other.
std::expected<SharedDb, std::string> open_database_shared();

}  // namespace quarro::store
