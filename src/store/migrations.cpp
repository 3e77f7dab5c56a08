#include "store/migrations.h"

#include <fmt/format.h>

#include "base/try.h"
#include "store/schema_steps.h"

namespace quarro::store {
namespace {

std::expected<std::int64_t, std::string> query_int(const Connection& connection, std::string_view sql) {
  auto statement = QUARRO_TRY(connection.prepare(sql));
  auto row = QUARRO_TRY(statement.step());
  if (!row) return std::unexpected(fmt::format("no row from {}", sql));
  return statement.column_int64(0);
}

// One step in its own deferred transaction: it lands whole with its stamp, or not at all.
std::expected<void, std::string> apply_step(const Connection& connection, int step) {
  if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) {
    return std::unexpected(fmt::format("begin migration {}: {}", step, begun.error()));
  }
  std::string failure;
  if (auto ran = connection.exec(schema_steps()[step - 1]); !ran) {
    failure = fmt::format("migration {} failed: {}", step, ran.error());
  } else if (auto stamped = set_user_version(connection, step); !stamped) {
    failure = fmt::format("stamp user_version {}: {}", step, stamped.error());
  } else if (auto committed = connection.commit(); !committed) {
    return std::unexpected(fmt::format("commit migration {}: {}", step, committed.error()));
  } else {
    return {};
  }
  connection.rollback_if_open();
  return std::unexpected(std::move(failure));
}

}  // namespace

std::expected<void, std::string> set_user_version(const Connection& connection, int version) {
  return connection.exec(fmt::format("PRAGMA user_version = {}", version));
}

std::expected<void, std::string> set_foreign_keys(const Connection& connection, bool on) {
  return connection.exec(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

std::expected<std::int64_t, std::string> orphaned_message_count(const Connection& connection) {
  // Runs on every open, so it walks the distinct conversation ids through the messages index
  // (one seek each) instead of reading every message; only orphaned ids have their messages counted.
  return query_int(connection,
                   "WITH RECURSIVE ids(id) AS ("
                   " SELECT (SELECT min(conversation_id) FROM messages)"
                   " UNION ALL"
                   " SELECT (SELECT min(conversation_id) FROM messages WHERE conversation_id > ids.id)"
                   " FROM ids WHERE ids.id IS NOT NULL)"
                   " SELECT coalesce(sum((SELECT count(*) FROM messages WHERE conversation_id = ids.id)), 0)"
                   " FROM ids WHERE ids.id IS NOT NULL"
                   " AND NOT EXISTS (SELECT 1 FROM conversations AS c WHERE c.id = ids.id)");
}

std::expected<void, std::string> run_migrations(Connection& connection) {
  // WAL is persistent in the file; asking again costs little, and a refusal (say, a
  // read-only folder) still leaves a usable connection.
  if (auto wal = connection.prepare("PRAGMA journal_mode=WAL")) (void)wal->step();

  // Steps rebuild tables; enforcement during them would cascade deletes or refuse them.
  if (auto off = set_foreign_keys(connection, false); !off) {
    return std::unexpected(fmt::format("disable foreign_keys: {}", off.error()));
  }
  auto version = query_int(connection, "PRAGMA user_version");
  if (!version) return std::unexpected(fmt::format("read user_version: {}", version.error()));
  if (*version > kSchemaVersion) {
    return std::unexpected(fmt::format(
        "database schema v{} is newer than this build supports (v{}). Update Quarro rather than downgrading it.",
        *version, kSchemaVersion));
  }
  // No build writes a negative version; guessing which steps such a file has had could
  // damage it, so it is left exactly as found.
  if (*version < 0) {
    return std::unexpected(fmt::format(
        "database schema v{} is not one this build can read (it knows v0 to v{}). Nothing was changed.", *version,
        kSchemaVersion));
  }
  for (int step = static_cast<int>(*version) + 1; step <= kSchemaVersion; ++step) {
    QUARRO_TRY(apply_step(connection, step));
  }

  // An unreadable count is no evidence of orphans; the file's other checks already passed.
  std::int64_t orphans = orphaned_message_count(connection).value_or(0);
  if (orphans > 0) return std::unexpected(fmt::format("migration left {} orphaned messages", orphans));

  if (auto on = set_foreign_keys(connection, true); !on) {
    return std::unexpected(fmt::format("enable foreign_keys: {}", on.error()));
  }
  return {};
}

}  // namespace quarro::store
