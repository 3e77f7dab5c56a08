// An owned SQLite connection and prepared statement, with SQLite's errors as text.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::store {

class Statement;

// Owns one sqlite3 handle and closes it with sqlite3_close_v2, so a statement still
// alive somewhere keeps the handle usable until it is finalized.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) noexcept : handle_(handle) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // sqlite3_errmsg of the last failed call.
  std::string error_message() const;

  // Runs a batch of statements, discarding any rows.
  std::expected<void, std::string> exec(std::string_view sql) const;
  std::expected<Statement, std::string> prepare(std::string_view sql) const;

  // True between BEGIN and the end of the transaction.
  bool in_transaction() const noexcept;
  // Ends a transaction the house way: COMMIT, then a ROLLBACK (outcome ignored) when the
  // connection is still inside the transaction, so a failed commit never leaves it open.
  // The commit's own failure is what is reported.
  std::expected<void, std::string> commit() const;
  // Rolls back when a transaction is open; used on paths that already have an error to report.
  void rollback_if_open() const noexcept;

 private:
  sqlite3* handle_ = nullptr;
};

// One prepared statement; binds are 1-based as in SQLite, columns 0-based.
class Statement {
 public:
  Statement(sqlite3_stmt* statement, sqlite3* db) noexcept : statement_(statement), db_(db) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  std::expected<void, std::string> bind(int index, std::int64_t value);
  template <std::integral T>
  std::expected<void, std::string> bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  std::expected<void, std::string> bind(int index, double value);
  std::expected<void, std::string> bind(int index, std::string_view text);
  std::expected<void, std::string> bind(int index, std::nullptr_t);
  std::expected<void, std::string> bind_blob(int index, std::span<const std::byte> bytes);

  // True when a row is ready, false when the statement has finished.
  std::expected<bool, std::string> step();
  // Makes the statement ready to run again; binds stay.
  void reset() noexcept;

  bool column_is_null(int column) const noexcept;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const noexcept;
  std::int64_t column_int64(int column) const noexcept;
  double column_double(int column) const noexcept;
  std::string column_text(int column) const;
  // The text without a copy, valid until the statement steps or resets.
  std::string_view column_text_view(int column) const noexcept;
  std::vector<std::byte> column_blob(int column) const;

 private:
  std::expected<void, std::string> checked(int rc) const;

  sqlite3_stmt* statement_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace quarro::store
