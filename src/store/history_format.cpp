#include "store/history_format.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/try.h"
#include "store/migrations.h"
#include "store/schema_steps.h"

namespace quarro::store {
namespace {

// A file's schema is read whole into memory: past these it is no history of ours.
constexpr std::size_t kMostTables = 512;
constexpr std::size_t kMostDefinitionBytes = 1 << 20;

using Columns = std::map<std::string, std::set<std::string>>;

std::expected<Connection, std::string> open_memory() {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Connection connection(handle);
  if (rc != SQLITE_OK) return std::unexpected(fmt::format("open a database in memory: {}", sqlite3_errstr(rc)));
  return connection;
}

std::expected<std::int64_t, std::string> user_version(const Connection& connection) {
  auto statement = QUARRO_TRY(connection.prepare("PRAGMA user_version"));
  if (!QUARRO_TRY(statement.step())) return std::unexpected(std::string("no user_version"));
  return statement.column_int64(0);
}

// Every table of the main schema with its column names, SQLite's own left out.
std::expected<Columns, std::string> table_columns(const Connection& connection) {
  auto tables = QUARRO_TRY(
      connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
  auto columns = QUARRO_TRY(connection.prepare("SELECT name FROM pragma_table_info(?1)"));
  Columns out;
  while (QUARRO_TRY(tables.step())) {
    std::string table = tables.column_text(0);
    auto& names = out[table];
    columns.reset();
    QUARRO_TRY(columns.bind(1, std::string_view(table)));
    while (QUARRO_TRY(columns.step())) names.insert(columns.column_text(0));
  }
  return out;
}

// The tables and columns a history has once every step has run.
std::expected<Columns, std::string> current_format() {
  auto memory = QUARRO_TRY(open_memory());
  QUARRO_TRY(run_migrations(memory));
  return table_columns(memory);
}

// The file's table definitions, bounded; a virtual table needs its module and is no history's.
std::expected<std::vector<std::string>, std::string> table_definitions(const Connection& file) {
  auto statement = QUARRO_TRY(
      file.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
  std::vector<std::string> definitions;
  std::size_t bytes = 0;
  while (QUARRO_TRY(statement.step())) {
    std::string sql = statement.column_text(1);
    bytes += sql.size();
    if (definitions.size() >= kMostTables || bytes > kMostDefinitionBytes)
      return std::unexpected(std::string("more tables than a history has"));
    // SQLite keeps every table's text beginning this way; anything else was written past it.
    if (!sql.starts_with("CREATE TABLE "))
      return std::unexpected(fmt::format("table {} is not a plain table", statement.column_text(0)));
    definitions.push_back(std::move(sql));
  }
  return definitions;
}

}  // namespace

std::expected<void, std::string> check_history_format(const Connection& file) {
  const std::int64_t version = QUARRO_TRY(user_version(file));
  if (version < 0 || version > kSchemaVersion)
    return std::unexpected(fmt::format("schema v{} is not one this build knows", version));
  const auto definitions = QUARRO_TRY(table_definitions(file));

  // The file's tables, empty, brought up to date the way start-up would bring the file.
  auto trial = QUARRO_TRY(open_memory());
  for (const auto& sql : definitions) {
    // One statement only: whatever a changed schema text holds after the first is never run.
    auto statement = trial.prepare(sql);
    if (!statement) return std::unexpected(fmt::format("a table cannot be made: {}", statement.error()));
    if (auto made = statement->step(); !made) return std::unexpected(fmt::format("a table cannot be made: {}", made.error()));
  }
  QUARRO_TRY(set_user_version(trial, static_cast<int>(version)));
  if (auto migrated = run_migrations(trial); !migrated)
    return std::unexpected(fmt::format("the schema steps do not apply: {}", migrated.error()));

  static const auto current = current_format();
  if (!current) return std::unexpected(current.error());
  const auto found = QUARRO_TRY(table_columns(trial));
  for (const auto& [table, names] : *current) {
    const auto there = found.find(table);
    if (there == found.end()) return std::unexpected(fmt::format("no table {}", table));
    for (const auto& name : names)
      if (!there->second.contains(name)) return std::unexpected(fmt::format("no column {}.{}", table, name));
  }
  return {};
}

}  // namespace quarro::store
