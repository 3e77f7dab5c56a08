#include "store/history_db.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/try.h"
#include "platform/wording.h"
#include "store/db_key.h"
#include "store/migrations.h"

namespace quarro::store {
namespace {

constexpr std::array<char, 16> kPlainHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                              'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::unexpected<std::string> read_failure(const std::filesystem::path& path, int error) {
  return std::unexpected(fmt::format("read {}: {}", path.string(), std::system_category().message(error)));
}

// Runs the key statement; the statement text holds the key, so it is wiped afterwards.
std::expected<void, std::string> apply_key(sqlite3* db, std::string_view key) {
  constexpr std::string_view head = "PRAGMA key = \"x'";
  constexpr std::string_view tail = "'\";";
  std::string pragma;
  // Reserved up front so appending never leaves a copy of the key in a freed buffer.
  pragma.reserve(head.size() + key.size() + tail.size());
  pragma.append(head).append(key).append(tail);
  char* message = nullptr;
  int rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, &message);
  OPENSSL_cleanse(pragma.data(), pragma.size());
  if (rc == SQLITE_OK) return {};
  std::string error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return std::unexpected(fmt::format("apply the database key: {}", error));
}

// The key statement itself never fails on a wrong key; the first page read does. Raw calls:
// a wrong key answers "not a database", which must not mark the file as damaged.
bool key_opens(const Connection& connection) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection.get(), "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return false;
  }
  const int rc = sqlite3_step(raw);
  sqlite3_finalize(raw);
  return rc == SQLITE_ROW;
}

}  // namespace

std::expected<bool, std::string> is_db_encrypted(const std::filesystem::path& path) {
  // Never a descriptor of our own: closing one would drop every POSIX lock this process
  // holds on the file, SQLite's included. SQLite's file layer keeps such a descriptor open
  // until the last lock is gone.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT) return false;
    return read_failure(path, error);
  }
  if (S_ISDIR(info.st_mode)) return read_failure(path, EISDIR);
  std::error_code absolute_error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, absolute_error);
  if (absolute_error) return read_failure(path, absolute_error.value());

  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(absolute.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection connection(handle);
  if (rc != SQLITE_OK) {
    const int error = handle ? sqlite3_system_errno(handle) : 0;
    if (error == ENOENT) return false;
    if (error != 0) return read_failure(path, error);
    return std::unexpected(fmt::format("read {}: {}", path.string(), handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    return std::unexpected(fmt::format("read {}: {}", path.string(), "the file layer gave no file"));
  std::array<char, 16> header{};
  const int read = file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0);
  if (read == SQLITE_IOERR_SHORT_READ) return false;
  if (read != SQLITE_OK) {
    const int error = sqlite3_system_errno(handle);
    if (error != 0) return read_failure(path, error);
    return std::unexpected(fmt::format("read {}: {}", path.string(), sqlite3_errstr(read)));
  }
  return header != kPlainHeader;
}

std::expected<Connection, std::string> open_db_with_key(const std::filesystem::path& path,
                                                         std::optional<std::string_view> key, OpenMode mode) {
  const std::string shown = path.string();
  if (shown.find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("open {}: {}", shown, "the path holds a zero byte"));
  }
  // SQLite reads a name that starts with "file:" as a URI with parameters (vfs, key, mode…);
  // an absolute path starts with "/" and so is always just a file.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::unexpected(fmt::format("open {}: {}", shown, error.message()));

  sqlite3* handle = nullptr;
  const int flags = mode == OpenMode::ReadOnly
                        ? (kOpenFlags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY
                        : kOpenFlags;
  int rc = sqlite3_open_v2(absolute.c_str(), &handle, flags, nullptr);
  Connection connection(handle);
  if (rc != SQLITE_OK) {
    return std::unexpected(fmt::format("open {}: {}", shown, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(handle, 1);
  if (sqlite3_busy_timeout(handle, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(fmt::format("set busy timeout: {}", connection.error_message()));
  }
  // Without a key no page has been read yet: an encrypted file fails at its first statement.
  if (!key) return connection;

  if (!is_database_key_text(*key)) return std::unexpected("that is not a database key");
  QUARRO_TRY(apply_key(handle, *key));

  if (!key_opens(connection)) return std::unexpected("quarro.db is encrypted and that key does not open it");
  return connection;
}

struct ConnectionFactory::Settled {
  std::filesystem::path path;
  std::optional<std::string> key;
  mutable std::atomic<std::size_t> opened{0};

  ~Settled() {
    if (key && !key->empty()) OPENSSL_cleanse(key->data(), key->size());
  }
};

std::expected<ConnectionFactory, std::string> ConnectionFactory::for_file(const std::filesystem::path& path) {
  ConnectionFactory factory;
  factory.settled_ = std::make_shared<Settled>();
  factory.settled_->path = path;
  if (!QUARRO_TRY(is_db_encrypted(path))) return factory;
  // A failed keyring read is reported like a missing key: either way the file stays locked.
  auto key = read_db_key();
  if (!key || !*key)
    return std::unexpected(
        fmt::format("quarro.db is encrypted and its key is not on {}", platform::wording::kThisComputer));
  factory.settled_->key = std::move(**key);
  return factory;
}

std::expected<Connection, std::string> ConnectionFactory::open() const {
  if (!settled_) return std::unexpected(std::string("the history is not open"));
  HistoryGate::pass();
  settled_->opened.fetch_add(1, std::memory_order_relaxed);
  if (!settled_->key) return open_db_with_key(settled_->path, std::nullopt);
  return open_db_with_key(settled_->path, std::string_view(*settled_->key));
}

std::filesystem::path ConnectionFactory::path() const { return settled_ ? settled_->path : std::filesystem::path(); }

std::size_t ConnectionFactory::opened() const { return settled_ ? settled_->opened.load(std::memory_order_relaxed) : 0; }

std::expected<Connection, std::string> open_history_db(const std::filesystem::path& path) {
  return QUARRO_TRY(ConnectionFactory::for_file(path)).open();
}

std::expected<Connection, std::string> open_current_history(const ConnectionFactory& factory) {
  auto connection = QUARRO_TRY(factory.open());
  QUARRO_TRY(run_migrations(connection));
  // Every start marks the turns the last run left running; this small partial index lets that
  // sweep (and the running-turn queries) skip the rest of the history. It is no numbered step, so
  // builds that know only this schema version open the file as before.
  if (auto indexed = connection.exec(
          "CREATE INDEX IF NOT EXISTS idx_messages_running ON messages (conversation_id) WHERE status = 'running'");
      !indexed)
    return std::unexpected(fmt::format("index running turns: {}", indexed.error()));
  return connection;
}

std::expected<void, std::string> quick_check(const Connection& connection) {
  // A connection that closes last would copy the log into the file: the file stays as found.
  sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto statement = QUARRO_TRY(connection.prepare("PRAGMA quick_check"));
  if (!QUARRO_TRY(statement.step())) return std::unexpected(std::string("the check gave no answer"));
  std::string first = statement.column_text(0);
  if (first == "ok") return {};
  return std::unexpected(std::move(first));
}

}  // namespace quarro::store
