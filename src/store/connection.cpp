#include "store/connection.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"

namespace quarro::store {
namespace {

// Files SQLite has called damaged in this process. Once a file is in here no statement that
// writes runs against it, from any connection: writing into damaged pages spreads the damage.
struct DamagedFiles {
  std::atomic<bool> any{false};
  std::mutex mutex;
  std::set<std::string> names;
};

DamagedFiles& damaged_files() {
  static DamagedFiles files;
  return files;
}

std::string file_name_of(sqlite3* db) {
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  return name ? name : "";
}

// Whether the file behind the connection starts with the plain SQLite header. Read through the
// connection's own file handle: a descriptor of our own would drop this process's locks on close.
bool starts_plain(sqlite3* db) {
  static constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                            'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    return false;
  char header[16] = {};
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return false;
  return std::memcmp(header, kPlainHeader, sizeof header) == 0;
}

bool is_damage(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT) return true;
  // "Not a database" from a file without the plain header is an encrypted file read without its
  // key or with a wrong one: locked, not damaged, and a key check must leave it writable.
  return primary == SQLITE_NOTADB && starts_plain(db);
}

// Remembers the file when rc is SQLite's answer for damaged pages or a plain file that is no database.
void note_damage(sqlite3* db, int rc) {
  if (!db || !is_damage(db, rc)) return;
  std::string name = file_name_of(db);
  if (name.empty()) return;  // an in-memory or temporary database
  auto& files = damaged_files();
  std::lock_guard lock(files.mutex);
  files.names.insert(std::move(name));
  files.any.store(true, std::memory_order_release);
}

std::optional<std::string> write_refusal(sqlite3* db) {
  auto& files = damaged_files();
  if (!files.any.load(std::memory_order_acquire)) return std::nullopt;
  std::string name = file_name_of(db);
  std::lock_guard lock(files.mutex);
  if (!files.names.contains(name)) return std::nullopt;
  return fmt::format("{} is damaged, so nothing more is written to it (writing would spread the damage); "
                     "quit and restore or repair that file",
                     name);
}

}  // namespace


Connection::~Connection() {
  if (handle_) sqlite3_close_v2(handle_);
}

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::string Connection::error_message() const { return sqlite3_errmsg(handle_); }

std::expected<void, std::string> Connection::exec(std::string_view sql) const {
  if (write_refusal(handle_)) {
    // One statement at a time, so the ones that write meet the refusal in Statement::step.
    while (!sql.empty()) {
      const char* tail = nullptr;
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
      Statement statement(raw, handle_);
      if (rc != SQLITE_OK) return std::unexpected(error_message());
      sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
      if (!raw) continue;  // blank text or a comment
      while (QUARRO_TRY(statement.step())) {
      }
    }
    return {};
  }
  // sqlite3_exec wants a terminated string; a view may not be one.
  std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  note_damage(handle_, rc);
  std::string error = message ? message : error_message();
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* statement = nullptr;
  if (const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
      rc != SQLITE_OK) {
    note_damage(handle_, rc);
    sqlite3_finalize(statement);
    return std::unexpected(error_message());
  }
  return Statement(statement, handle_);
}

bool Connection::in_transaction() const noexcept { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

std::expected<void, std::string> Connection::commit() const {
  auto committed = exec("COMMIT");
  rollback_if_open();
  return committed;
}

void Connection::rollback_if_open() const noexcept {
  if (in_transaction()) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

std::expected<void, std::string> Statement::checked(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(statement_, index, value));
}

std::expected<void, std::string> Statement::bind(int index, double value) {
  return checked(sqlite3_bind_double(statement_, index, value));
}

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty text (std::string_view{} has no pointer) must stay text.
  const char* data = text.data() == nullptr ? "" : text.data();
  return checked(sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> Statement::bind(int index, std::nullptr_t) {
  return checked(sqlite3_bind_null(statement_, index));
}

std::expected<void, std::string> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A null pointer would bind NULL; an empty blob must stay a blob.
  static const std::byte empty{};
  const void* data = bytes.empty() ? &empty : bytes.data();
  return checked(sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

std::expected<bool, std::string> Statement::step() {
  if (!sqlite3_stmt_readonly(statement_))
    if (auto refused = write_refusal(db_)) return std::unexpected(std::move(*refused));
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  note_damage(db_, rc);
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

void Statement::reset() noexcept { sqlite3_reset(statement_); }


int Statement::column_type(int column) const noexcept { return sqlite3_column_type(statement_, column); }

bool Statement::column_is_null(int column) const noexcept {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const noexcept { return sqlite3_column_int64(statement_, column); }

double Statement::column_double(int column) const noexcept { return sqlite3_column_double(statement_, column); }

std::string Statement::column_text(int column) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string_view Statement::column_text_view(int column) const noexcept {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (!text) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::vector<std::byte> Statement::column_blob(int column) const {
  auto* data = static_cast<const std::byte*>(sqlite3_column_blob(statement_, column));
  if (!data) return {};
  return std::vector<std::byte>(data, data + sqlite3_column_bytes(statement_, column));
}

}  // namespace quarro::store
