#include "store/migrations.h"

#include <optional>
#include <string_view>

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

namespace {

// The same count by a plain query, for ids that are not text: SQLite orders such values its own way.
std::expected<std::int64_t, std::string> orphan_count_by_query(const Connection& connection) {
  return query_int(connection,
                   "SELECT count(*) FROM messages AS m LEFT JOIN conversations AS c ON c.id = m.conversation_id"
                   " WHERE c.id IS NULL");
}

// A conversation's run of messages longer than this is passed over by one seek instead of stepped through.
constexpr int kStepsBeforeSeek = 8;

}  // namespace

std::expected<std::int64_t, std::string> orphaned_message_count(const Connection& connection) {
  // Both tables' ids are walked once, side by side, in the order of their
  // indexes: the conversations' keys step by step, and the messages' conversation ids step by step
  // while a conversation's messages are few and by a seek past them once they are many. Both orders
  // are the bytes' order (text ids under the binary collation), so equal ids meet.
  auto first = QUARRO_TRY(connection.prepare("SELECT conversation_id FROM messages ORDER BY conversation_id"));
  auto past = QUARRO_TRY(
      connection.prepare("SELECT conversation_id FROM messages WHERE conversation_id > ?1 ORDER BY conversation_id"));
  auto count_of = QUARRO_TRY(connection.prepare("SELECT count(*) FROM messages WHERE conversation_id = ?1"));
  auto conversations = QUARRO_TRY(connection.prepare("SELECT id FROM conversations ORDER BY id"));

  bool conversation_row = QUARRO_TRY(conversations.step());
  std::int64_t orphans = 0;
  // Moves the conversations' cursor to the first id not below `id`; true when it is `id` itself.
  const auto conversation_exists = [&](std::string_view id) -> std::expected<bool, std::string> {
    while (conversation_row) {
      if (conversations.column_type(0) != SQLITE_TEXT) return std::unexpected(std::string());
      const auto found = conversations.column_text_view(0);
      if (found >= id) return found == id;
      conversation_row = QUARRO_TRY(conversations.step());
    }
    return false;
  };

  Statement* messages = &first;
  std::optional<std::string> current;  // the conversation id of the messages in hand
  int run = 0;
  for (bool row = QUARRO_TRY(messages->step()); row;) {
    if (messages->column_type(0) != SQLITE_TEXT) return orphan_count_by_query(connection);
    const auto id = messages->column_text_view(0);
    if (current && id == *current) {
      if (++run < kStepsBeforeSeek) {
        row = QUARRO_TRY(messages->step());
        continue;
      }
      messages->reset();
      messages = &past;
      messages->reset();
      QUARRO_TRY(messages->bind(1, std::string_view(*current)));
      run = 0;
      row = QUARRO_TRY(messages->step());
      continue;
    }
    current.emplace(id);
    run = 0;
    auto exists = conversation_exists(*current);
    if (!exists) {
      if (exists.error().empty()) return orphan_count_by_query(connection);
      return std::unexpected(std::move(exists.error()));
    }
    if (!*exists) {
      count_of.reset();
      QUARRO_TRY(count_of.bind(1, std::string_view(*current)));
      if (!QUARRO_TRY(count_of.step())) return std::unexpected(std::string("no row from the orphan count"));
      orphans += count_of.column_int64(0);
    }
    row = QUARRO_TRY(messages->step());
  }
  return orphans;
}

std::expected<std::int64_t, std::string> candidate_orphan_count(const Connection& connection) {
  // The candidates drive the join (CROSS JOIN keeps them the outer loop): each is one seek into the
  // messages' conversation index, however many messages the history holds.
  auto counted = query_int(connection,
                           "SELECT count(*) FROM orphan_candidates AS s CROSS JOIN messages AS m"
                           " ON m.conversation_id = s.conversation_id"
                           " WHERE NOT EXISTS (SELECT 1 FROM conversations AS c WHERE c.id = m.conversation_id)");
  // A file without the candidates (or with them damaged) is counted the long way.
  if (!counted) return orphaned_message_count(connection);
  return counted;
}

namespace {

// Whether every table and trigger kept by triggers is in the file, on its own table.
std::expected<bool, std::string> kept_by_triggers_present(const Connection& connection) {
  auto statement = QUARRO_TRY(connection.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'trigger') AND name = ?1 AND tbl_name = ?2"));
  for (const auto& object : kept_by_triggers()) {
    statement.reset();
    QUARRO_TRY(statement.bind(1, object.name));
    QUARRO_TRY(statement.bind(2, object.table));
    if (!QUARRO_TRY(statement.step()) || statement.column_int64(0) == 0) return false;
  }
  return true;
}

// Puts back what a table rebuild (or an older file) lacks, in one transaction. False when the file
// could not take it: the candidates are then not to be trusted.
bool restore_kept_by_triggers(const Connection& connection) {
  if (!connection.exec("BEGIN IMMEDIATE")) return false;
  if (connection.exec(restore_kept_by_triggers_sql()) && connection.commit()) return true;
  connection.rollback_if_open();
  return false;
}

// The schema check's refusal of a file with orphaned messages; an unreadable count is no evidence of any.
// The candidates are counted only while every trigger that keeps them is in place; a file that lost
// one (a table rebuilt by another program) has them put back and the candidates taken in again.
std::expected<void, std::string> refuse_orphans(const Connection& connection) {
  const bool kept = kept_by_triggers_present(connection).value_or(false) || restore_kept_by_triggers(connection);
  const std::int64_t orphans =
      (kept ? candidate_orphan_count(connection) : orphaned_message_count(connection)).value_or(0);
  if (orphans > 0) return std::unexpected(fmt::format("migration left {} orphaned messages", orphans));
  return {};
}

}  // namespace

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

  QUARRO_TRY(refuse_orphans(connection));

  if (auto on = set_foreign_keys(connection, true); !on) {
    return std::unexpected(fmt::format("enable foreign_keys: {}", on.error()));
  }
  return {};
}

}  // namespace quarro::store
