// Opening the history database: plain or keyed, and the connections handed out for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.h"
#include "store/history_gate.h"
#include "store/migrations.h"
#include "store/shared_db.h"

namespace quarro::store {

inline constexpr const char* kHistoryFileName = "quarro.db";

// READWRITE | CREATE | URI | NOMUTEX: the owners of a connection serialise its use.
inline constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kBusyTimeoutMs = 5000;

// True when the first 16 bytes are not the SQLite header; false for a plain, short or
// missing file. The bytes are read through SQLite's own file layer, so the check is safe
// while this process holds connections to the file. Error: "read {}: {}".
std::expected<bool, std::string> is_db_encrypted(const std::filesystem::path& path);

// How a file is opened: the history and its copies are written (and made when missing); a file
// the person picked is only read, and a vanished one is an error rather than a new empty history.
enum class OpenMode { ReadWrite, ReadOnly };

// Opens (creating when missing, unless read-only) with the house settings, keyed when a key is given; the
// key is probed before the connection is handed out. Errors: "open {}: {}",
// "set busy timeout: {}", "that is not a database key", "apply the database key: {}",
// "quarro.db is encrypted and that key does not open it".
std::expected<Connection, std::string> open_db_with_key(const std::filesystem::path& path,
                                                         std::optional<std::string_view> key,
                                                         OpenMode mode = OpenMode::ReadWrite);

// The one source of connections to a history file. Whether the file is keyed, and its key,
// are settled once when the factory is made; every connection after that opens with them
// and without the schema steps, which start-up runs once. Copies share one open count.
class ConnectionFactory {
 public:
  // A factory with no file: every open fails with "the history is not open".
  ConnectionFactory() = default;

  // Settles plain or keyed (the key from read_db_key). Errors: is_db_encrypted's, and
  // "quarro.db is encrypted and its key is not on {this computer}".
  static std::expected<ConnectionFactory, std::string> for_file(const std::filesystem::path& path);

  std::expected<Connection, std::string> open() const;
  std::filesystem::path path() const;
  // How many connections this factory (and its copies) has opened.
  std::size_t opened() const;

 private:
  struct Settled;
  std::shared_ptr<Settled> settled_;
};

// Opens the file plain, or keyed with the key from read_db_key when it is encrypted.
std::expected<Connection, std::string> open_history_db(const std::filesystem::path& path);

// A connection from the factory with the schema brought up to date: start-up's one open.
std::expected<Connection, std::string> open_current_history(const ConnectionFactory& factory);

// PRAGMA quick_check; the error is SQLite's first finding (or the error that stopped the check).
// The check turns off the connection's checkpoint on close, so a failed check leaves file and log as found.
std::expected<void, std::string> quick_check(const Connection& connection);

}  // namespace quarro::store
