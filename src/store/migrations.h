// The schema check every history connection runs after opening: WAL, pending steps, foreign keys.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "store/connection.h"

namespace quarro::store {

// Whether run_migrations counts orphaned messages itself or its caller does so later (refuse_orphans).
enum class OrphanCheck { Now, ByCaller };

// Applies the steps the file has not had, each in its own transaction stamped with its
// number, refuses a file from a newer build or with orphaned messages, and leaves foreign
// keys enforced. On failure foreign keys stay off and the caller discards the connection.
std::expected<void, std::string> run_migrations(Connection& connection, OrphanCheck orphans = OrphanCheck::Now);
// The schema check's refusal of a file with orphaned messages; an unreadable count is no evidence of any.
std::expected<void, std::string> refuse_orphans(const Connection& connection);

// PRAGMA user_version = version; SQLite's error text on failure.
std::expected<void, std::string> set_user_version(const Connection& connection, int version);
// PRAGMA foreign_keys = ON/OFF; SQLite's error text on failure.
std::expected<void, std::string> set_foreign_keys(const Connection& connection, bool on);
// Messages whose conversation row is missing.
std::expected<std::int64_t, std::string> orphaned_message_count(const Connection& connection);

}  // namespace quarro::store
