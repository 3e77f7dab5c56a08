#include "store/history_db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/data_folder.h"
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

// Closes the descriptor on every way out of is_db_encrypted.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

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

// The key statement itself never fails on a wrong key; the first page read does.
bool key_opens(const Connection& connection) {
  auto probe = connection.prepare("SELECT count(*) FROM sqlite_master");
  return probe && probe->step().has_value();
}

}  // namespace

std::expected<bool, std::string> is_db_encrypted(const std::filesystem::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    const int error = errno;
    if (error == ENOENT) return false;
    return read_failure(path, error);
  }
  std::array<char, 16> header{};
  std::size_t filled = 0;
  while (filled < header.size()) {
    ssize_t got = ::read(file.fd, header.data() + filled, header.size() - filled);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return read_failure(path, error);
    }
    if (got == 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return header != kPlainHeader;
}

std::expected<Connection, std::string> open_db_with_key(const std::filesystem::path& path,
                                                         std::optional<std::string_view> key) {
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
  int rc = sqlite3_open_v2(absolute.c_str(), &handle, kOpenFlags, nullptr);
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
  if (auto applied = apply_key(handle, *key); !applied) return std::unexpected(applied.error());

  if (!key_opens(connection)) return std::unexpected("quarro.db is encrypted and that key does not open it");
  return connection;
}

std::expected<Connection, std::string> open_history_db(const std::filesystem::path& path) {
  auto encrypted = is_db_encrypted(path);
  if (!encrypted) return std::unexpected(encrypted.error());
  if (!*encrypted) return open_db_with_key(path, std::nullopt);

  // A failed keyring read is reported like a missing key: either way the file stays locked.
  auto key = read_db_key();
  if (key && *key) return open_db_with_key(path, **key);
  return std::unexpected(
      fmt::format("quarro.db is encrypted and its key is not on {}", platform::wording::kThisComputer));
}

std::expected<Connection, std::string> open_database() {
  auto folder = platform::data_folder();
  if (!folder) return std::unexpected(folder.error());
  auto connection = open_history_db(*folder / kHistoryFileName);
  if (!connection) return connection;
  if (auto migrated = run_migrations(*connection); !migrated) return std::unexpected(migrated.error());
  return connection;
}

std::expected<SharedDb, std::string> open_database_shared() {
  auto connection = open_database();
  if (!connection) return std::unexpected(connection.error());
  return SharedDb(std::move(*connection));
}

}  // namespace quarro::store
