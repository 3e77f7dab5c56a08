// The schema check every history connection runs after opening: WAL, pending steps, foreign keys.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "store/connection.h"

namespace quarro::store {

// Applies the steps the file has not had, each in its own transaction stamped with its
// number, refuses a file from a newer build or with orphaned messages, and leaves foreign
// keys enforced. On failure foreign keys stay off and the caller discards the connection.
std::expected<void, std::string> run_migrations(Connection& connection);

// PRAGMA user_version = version; SQLite's error text on failure.
std::expected<void, std::string> set_user_version(const Connection& connection, int version);
// PRAGMA foreign_keys = ON/OFF; SQLite's error text on failure.
std::expected<void, std::string> set_foreign_keys(const Connection& connection, bool on);
// Messages whose conversation row is missing, counted over every message.
std::expected<std::int64_t, std::string> orphaned_message_count(const Connection& connection);
// The same count over the conversations that orphan_candidates names, the only ones a write could
// have orphaned since the file had that table; the whole count where the table cannot be read.
std::expected<std::int64_t, std::string> candidate_orphan_count(const Connection& connection);

}  // namespace quarro::store
