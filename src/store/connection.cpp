#include "store/connection.h"

#include <utility>

namespace quarro::store {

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
  // sqlite3_exec wants a terminated string; a view may not be one.
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message ? message : error_message();
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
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
  return checked(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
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
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

void Statement::reset() noexcept { sqlite3_reset(statement_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(statement_); }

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

std::vector<std::byte> Statement::column_blob(int column) const {
  auto* data = static_cast<const std::byte*>(sqlite3_column_blob(statement_, column));
  if (!data) return {};
  return std::vector<std::byte>(data, data + sqlite3_column_bytes(statement_, column));
}

}  // namespace quarro::store
