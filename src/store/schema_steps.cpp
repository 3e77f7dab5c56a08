#include "store/schema_steps.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <string_view>


namespace quarro::store {
namespace {

// The Moonshot API's former mainland-China address, which early kimi rows still carry, and the
// address step 27 moves them to: the built-in kimi endpoint's.
constexpr const char* kKimiFormerBaseUrl = "https://api.moonshot.cn/v1";
constexpr const char* kKimiBaseUrl = "https://api.moonshot.ai/v1";

// Each conversation's counts and totals as the summary query adds them up, kept beside the messages
// by triggers so that listing conversations reads one row each. A trigger adds a row only where the
// addition gives exactly what the summary query would (the row last in seq order, plain counts),
// and otherwise drops the conversation's row; a missing row is read whole and kept again by the
// store. Plain SQL only: any connection that writes messages, an older build's too, runs them.
std::string conversation_totals_step() {
  // NEW holds what the summary query adds up without complaint: counts as integers from zero.
  constexpr const char* kPlainNew =
      "(typeof(NEW.input_tokens) = 'integer' AND NEW.input_tokens >= 0 AND typeof(NEW.output_tokens) = 'integer' "
      "AND NEW.output_tokens >= 0 AND (NEW.cache_read_tokens IS NULL OR (typeof(NEW.cache_read_tokens) = 'integer' "
      "AND NEW.cache_read_tokens >= 0)) AND (NEW.cache_write_tokens IS NULL OR "
      "(typeof(NEW.cache_write_tokens) = 'integer' AND NEW.cache_write_tokens >= 0)) AND "
      "typeof(NEW.duration_ms) = 'integer' AND NEW.duration_ms >= 0 AND "
      "typeof(NEW.cost_total) IN ('null', 'integer', 'real'))";
  // NEW added after every earlier row; each count stops at SQLite's largest integer, as the query's do.
  constexpr const char* kAddNew =
      "UPDATE conversation_totals SET message_count = message_count + 1, "
      "unpriced_messages = unpriced_messages + (NEW.role = 'assistant' AND NEW.cost_total IS NULL), "
      "billed_cost = billed_cost + CASE WHEN NEW.cost_basis = 'billed' THEN COALESCE(NEW.cost_total, 0) ELSE 0 END, "
      "plan_cost = plan_cost + CASE WHEN NEW.cost_basis = 'api_equivalent' THEN COALESCE(NEW.cost_total, 0) ELSE 0 END, "
      "local_cost = local_cost + CASE WHEN NEW.cost_basis = 'own_hardware' THEN COALESCE(NEW.cost_total, 0) ELSE 0 END, "
      "unrecorded_cost = unrecorded_cost + CASE WHEN NEW.cost_basis IS NULL OR NEW.cost_basis = 'unrecorded' "
      "THEN COALESCE(NEW.cost_total, 0) ELSE 0 END, "
      "total_tokens = MIN(9223372036854775807, total_tokens + NEW.input_tokens + NEW.output_tokens + "
      "COALESCE(NEW.cache_read_tokens, 0) + COALESCE(NEW.cache_write_tokens, 0)), "
      "total_time_ms = MIN(9223372036854775807, total_time_ms + NEW.duration_ms), "
      "total_output_tokens = MIN(9223372036854775807, total_output_tokens + NEW.output_tokens) "
      "WHERE conversation_id = NEW.conversation_id;";
  return fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS conversation_totals (
  conversation_id TEXT PRIMARY KEY,
  message_count INTEGER NOT NULL DEFAULT 0,
  unpriced_messages INTEGER NOT NULL DEFAULT 0,
  billed_cost REAL NOT NULL DEFAULT 0,
  plan_cost REAL NOT NULL DEFAULT 0,
  local_cost REAL NOT NULL DEFAULT 0,
  unrecorded_cost REAL NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  total_time_ms INTEGER NOT NULL DEFAULT 0,
  total_output_tokens INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS conversation_totals_open AFTER INSERT ON conversations BEGIN
  DELETE FROM conversation_totals WHERE conversation_id = NEW.id;
  INSERT INTO conversation_totals (conversation_id) SELECT NEW.id
    WHERE NOT EXISTS (SELECT 1 FROM messages WHERE conversation_id = NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS conversation_totals_renamed AFTER UPDATE OF id ON conversations BEGIN
  DELETE FROM conversation_totals WHERE conversation_id IN (OLD.id, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS conversation_totals_close AFTER DELETE ON conversations BEGIN
  DELETE FROM conversation_totals WHERE conversation_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS conversation_totals_message_added AFTER INSERT ON messages BEGIN
  DELETE FROM conversation_totals WHERE conversation_id = NEW.conversation_id AND NOT ({plain_new} AND
    NOT EXISTS (SELECT 1 FROM messages WHERE conversation_id = NEW.conversation_id AND seq > NEW.seq));
  {add_new}
END;
CREATE TRIGGER IF NOT EXISTS conversation_totals_message_changed AFTER UPDATE OF conversation_id, seq, role,
    cost_total, cost_basis, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, duration_ms
    ON messages BEGIN
  DELETE FROM conversation_totals WHERE conversation_id IN (OLD.conversation_id, NEW.conversation_id) AND NOT (
    OLD.conversation_id = NEW.conversation_id AND OLD.seq = NEW.seq AND OLD.cost_total IS NULL AND
    OLD.input_tokens = 0 AND OLD.output_tokens = 0 AND COALESCE(OLD.cache_read_tokens, 0) = 0 AND
    COALESCE(OLD.cache_write_tokens, 0) = 0 AND OLD.duration_ms = 0 AND {plain_new} AND
    NOT EXISTS (SELECT 1 FROM messages WHERE conversation_id = NEW.conversation_id AND seq > NEW.seq));
  UPDATE conversation_totals SET message_count = message_count - 1,
    unpriced_messages = unpriced_messages - (OLD.role = 'assistant') WHERE conversation_id = NEW.conversation_id;
  {add_new}
END;
CREATE TRIGGER IF NOT EXISTS conversation_totals_message_removed AFTER DELETE ON messages BEGIN
  DELETE FROM conversation_totals WHERE conversation_id = OLD.conversation_id;
END;
)sql",
                     fmt::arg("plain_new", kPlainNew), fmt::arg("add_new", kAddNew));
}

// The conversations whose messages may have lost their conversation row, so that the check on every
// open looks at those alone instead of at every message. Only a write made without foreign keys (a
// schema step, an outside tool) can leave such a message, and any connection's writes run these
// triggers. The messages already orphaned are taken in here.
constexpr const char* kOrphanCandidates = R"sql(
CREATE TABLE IF NOT EXISTS orphan_candidates (conversation_id TEXT PRIMARY KEY) WITHOUT ROWID;
INSERT OR IGNORE INTO orphan_candidates SELECT DISTINCT m.conversation_id FROM messages AS m
  WHERE NOT EXISTS (SELECT 1 FROM conversations AS c WHERE c.id = m.conversation_id);
CREATE TRIGGER IF NOT EXISTS orphan_candidates_message_added AFTER INSERT ON messages
    WHEN NOT EXISTS (SELECT 1 FROM conversations WHERE id = NEW.conversation_id) BEGIN
  INSERT OR IGNORE INTO orphan_candidates VALUES (NEW.conversation_id);
END;
CREATE TRIGGER IF NOT EXISTS orphan_candidates_message_moved AFTER UPDATE OF conversation_id ON messages
    WHEN NOT EXISTS (SELECT 1 FROM conversations WHERE id = NEW.conversation_id) BEGIN
  INSERT OR IGNORE INTO orphan_candidates VALUES (NEW.conversation_id);
END;
CREATE TRIGGER IF NOT EXISTS orphan_candidates_conversation_removed AFTER DELETE ON conversations
    WHEN EXISTS (SELECT 1 FROM messages WHERE conversation_id = OLD.id) BEGIN
  INSERT OR IGNORE INTO orphan_candidates VALUES (OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS orphan_candidates_conversation_renamed AFTER UPDATE OF id ON conversations
    WHEN EXISTS (SELECT 1 FROM messages WHERE conversation_id = OLD.id) BEGIN
  INSERT OR IGNORE INTO orphan_candidates VALUES (OLD.id);
END;
)sql";

// An outside REPLACE deletes the row it replaces without running the delete triggers (unless that
// connection turned recursive triggers on), and the insert's trigger would then add the new row to
// totals that still hold the old one: a conversation whose row is about to be replaced loses its
// kept totals, to be read whole again.
constexpr const char* kReplacedMessage = R"sql(
CREATE TRIGGER IF NOT EXISTS conversation_totals_message_replaced BEFORE INSERT ON messages
    WHEN EXISTS (SELECT 1 FROM messages WHERE id = NEW.id) BEGIN
  DELETE FROM conversation_totals WHERE conversation_id IN
    (NEW.conversation_id, (SELECT conversation_id FROM messages WHERE id = NEW.id));
END;
)sql";

// "ALTER TABLE {table} ADD COLUMN {column};" for each column, a column given with its type.
std::string add_columns(std::string_view table, std::initializer_list<std::string_view> columns) {
  std::string sql;
  for (const auto column : columns) sql += fmt::format("ALTER TABLE {} ADD COLUMN {};\n", table, column);
  return sql;
}

// Steps are never edited once released: a file records only the number of the last step
// it has had, so a changed step would leave older files with a different schema.
std::array<std::string, kSchemaVersion> build_steps() {
  return {
      // 1: every CREATE carries IF NOT EXISTS so files from before versioning keep their tables.
      R"sql(
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  model TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  model TEXT,
  cost_total REAL NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL,
  FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
)sql",
      // 2: SQLite cannot relax NOT NULL in place, so messages is rebuilt. A stored cost of 0
      // stays 0; old assistant rows are told apart only by cost_source 'legacy'.
      R"sql(
CREATE TABLE messages_new (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  model TEXT,
  cost_total REAL,
  cost_source TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER,
  cache_write_tokens INTEGER,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL,
  FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
INSERT INTO messages_new (id, conversation_id, role, content, created_at, model, cost_total, cost_source,
                          input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, duration_ms, seq)
SELECT id, conversation_id, role, content, created_at, model, cost_total,
       CASE WHEN role = 'assistant' THEN 'legacy' ELSE NULL END,
       input_tokens, output_tokens, NULL, NULL, duration_ms, seq
FROM messages;
DROP TABLE messages;
ALTER TABLE messages_new RENAME TO messages;
CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (conversation_id, seq);
)sql",
      // 3
      R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  quarroprint_id TEXT NOT NULL,
  title TEXT NOT NULL,
  workspace TEXT NOT NULL,
  status TEXT NOT NULL,
  stop_summary TEXT,
  state_json TEXT NOT NULL,
  spent_usd REAL,
  unpriced_nodes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_runs_status ON runs (status, updated_at DESC);
)sql",
      // 4
      R"sql(
CREATE TABLE IF NOT EXISTS endpoints (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  protocol TEXT NOT NULL,
  base_url TEXT NOT NULL,
  auth_json TEXT NOT NULL,
  discovery TEXT NOT NULL,
  extra_headers_json TEXT NOT NULL DEFAULT '{}',
  is_local INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  input_per_m REAL,
  output_per_m REAL,
  created_at TEXT NOT NULL
);
)sql",
      // 5
      R"sql(
CREATE TABLE IF NOT EXISTS skill_prefs (
  name TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
)sql",
      // 6
      add_columns("messages", {"cost_basis TEXT"}),
      // 7
      R"sql(
CREATE TABLE IF NOT EXISTS mcp_servers (
  name TEXT PRIMARY KEY,
  config_json TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
)sql",
      // 8
      R"sql(
CREATE TABLE IF NOT EXISTS approvals (
  workspace TEXT NOT NULL,
  rule_key TEXT NOT NULL,
  risk TEXT NOT NULL,
  detail TEXT NOT NULL,
  decided_at TEXT NOT NULL,
  PRIMARY KEY (workspace, rule_key)
);
)sql",
      // 9
      R"sql(
CREATE TABLE IF NOT EXISTS watcher_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  min_risk TEXT NOT NULL DEFAULT 'Write'
);
CREATE TABLE IF NOT EXISTS watcher_reviews (
  id TEXT PRIMARY KEY,
  workspace TEXT NOT NULL,
  tool TEXT NOT NULL,
  detail TEXT NOT NULL,
  risk TEXT NOT NULL,
  verdict TEXT NOT NULL,
  reasoning TEXT NOT NULL,
  reviewed_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_reviews_time ON watcher_reviews (reviewed_at DESC);
)sql",
      // 10
      R"sql(
CREATE TABLE IF NOT EXISTS quarroprints (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql",
      // 11
      add_columns("messages", {"items TEXT", "subagents TEXT"}),
      // 12
      R"sql(
CREATE TABLE IF NOT EXISTS workspace_trust (
  workspace TEXT PRIMARY KEY,
  trust TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql",
      // 13: changes nothing; only the version stamp advances, and later steps keep their numbers.
      "",
      // 14
      add_columns("conversations", {"workspace TEXT"}),
      // 15
      add_columns("messages", {"status TEXT", "error TEXT"}),
      // 16
      R"sql(
CREATE TABLE IF NOT EXISTS rate_manifest_fetch (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  fetched_at TEXT NOT NULL
);
)sql",
      // 17
      add_columns("messages", {"cost_input REAL", "cost_output REAL", "cost_cache_read REAL", "cost_cache_write REAL"}),
      // 18
      add_columns("messages", {"runner TEXT"}),
      // 19
      add_columns("conversations", {"runner TEXT"}),
      // 20
      add_columns("messages", {"cache_write_5m_tokens INTEGER", "cache_write_1h_tokens INTEGER", "calls INTEGER"}),
      // 21
      add_columns("messages", {"generating_ms INTEGER"}),
      // 22
      add_columns("messages", {"generated_tokens INTEGER"}),
      // 23
      add_columns("messages", {"cli_session_id TEXT"}),
      // 24
      R"sql(
CREATE TABLE IF NOT EXISTS fold_model_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  model TEXT NOT NULL DEFAULT ''
);
)sql",
      // 25
      R"sql(
CREATE TABLE IF NOT EXISTS skill_approvals (
  path TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  name TEXT NOT NULL,
  source TEXT NOT NULL,
  approved_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS skill_approval_baseline (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  done_at TEXT NOT NULL
);
)sql",
      // 26
      R"sql(
CREATE TABLE IF NOT EXISTS runner_modes (
  workspace TEXT NOT NULL,
  runner TEXT NOT NULL,
  mode TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (workspace, runner)
);
)sql",
      // 27: only the exact former address moves; a kimi row the person edited is theirs.
      fmt::format("UPDATE endpoints SET base_url = '{}' WHERE id = 'kimi' AND base_url = '{}';", kKimiBaseUrl,
                  kKimiFormerBaseUrl),
      // 28
      R"sql(
CREATE TABLE IF NOT EXISTS plans (
  id TEXT PRIMARY KEY,
  runner TEXT NOT NULL,
  label TEXT NOT NULL,
  monthly_price REAL NOT NULL,
  currency TEXT NOT NULL DEFAULT 'USD',
  started_at TEXT NOT NULL,
  ended_at TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_plans_runner ON plans (runner, started_at);
)sql",
      // 29: stable views for outside readers; the tables behind them may grow.
      R"sql(
CREATE VIEW IF NOT EXISTS quarro_v1_conversations AS
SELECT id, title, model, runner, workspace, created_at, updated_at
FROM conversations;
CREATE VIEW IF NOT EXISTS quarro_v1_messages AS
SELECT id, conversation_id, seq, role, content, created_at, model, runner, status, error,
       duration_ms, generating_ms, generated_tokens, input_tokens, output_tokens,
       cache_read_tokens, cache_write_tokens, cache_write_5m_tokens, cache_write_1h_tokens, calls,
       cost_total, cost_input, cost_output, cost_cache_read, cost_cache_write, cost_basis
FROM messages;
CREATE VIEW IF NOT EXISTS quarro_v1_tool_calls AS
SELECT m.id AS message_id,
       m.conversation_id AS conversation_id,
       m.seq AS seq,
       m.created_at AS created_at,
       json_extract(item.value, '$.kind') AS kind,
       json_extract(item.value, '$.name') AS name,
       json_extract(item.value, '$.id') AS tool_id,
       json_extract(item.value, '$.tool_use_id') AS tool_use_id,
       json_extract(item.value, '$.input') AS input,
       json_extract(item.value, '$.is_error') AS is_error,
       json_extract(item.value, '$.content') AS content
FROM messages AS m, json_each(m.items) AS item
WHERE m.items IS NOT NULL AND json_valid(m.items);
CREATE VIEW IF NOT EXISTS quarro_v1_runs AS
SELECT id, quarroprint_id, title, workspace, status, stop_summary, spent_usd, unpriced_nodes,
       created_at, updated_at
FROM runs;
CREATE VIEW IF NOT EXISTS quarro_v1_plans AS
SELECT id, runner, label, monthly_price, currency, started_at, ended_at, created_at
FROM plans;
)sql",
      // 30
      R"sql(
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  media_type TEXT NOT NULL,
  name TEXT,
  width INTEGER,
  height INTEGER,
  byte_len INTEGER NOT NULL,
  data BLOB NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments (message_id, seq);
CREATE VIEW IF NOT EXISTS quarro_v1_attachments AS
SELECT id, conversation_id, message_id, seq, kind, media_type, name, width, height, byte_len,
       data, created_at
FROM attachments;
)sql",
      // 31
      R"sql(
CREATE TABLE IF NOT EXISTS pending_questions (
  conversation_id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL,
  tool_use_id TEXT,
  runner TEXT NOT NULL,
  cli_session_id TEXT,
  questions TEXT NOT NULL,
  asked_at TEXT NOT NULL,
  FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
)sql",
      // 32
      conversation_totals_step(),
      // 33: running replies are few, and the start's sweep, the close guard and every turn look for
      // them; without an index each look reads every message.
      R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_running ON messages (conversation_id) WHERE status = 'running';
)sql",
      // 34
      kOrphanCandidates,
  };
}

}  // namespace

std::span<const KeptObject> kept_by_triggers() {
  static constexpr std::array<KeptObject, 13> objects = {{
      {"conversation_totals", "conversation_totals"},
      {"conversation_totals_open", "conversations"},
      {"conversation_totals_renamed", "conversations"},
      {"conversation_totals_close", "conversations"},
      {"conversation_totals_message_added", "messages"},
      {"conversation_totals_message_changed", "messages"},
      {"conversation_totals_message_removed", "messages"},
      {"conversation_totals_message_replaced", "messages"},
      {"orphan_candidates", "orphan_candidates"},
      {"orphan_candidates_message_added", "messages"},
      {"orphan_candidates_message_moved", "messages"},
      {"orphan_candidates_conversation_removed", "conversations"},
      {"orphan_candidates_conversation_renamed", "conversations"},
  }};
  return objects;
}

const std::string& restore_kept_by_triggers_sql() {
  static const std::string sql =
      conversation_totals_step() + kReplacedMessage + "DELETE FROM conversation_totals;\n" + kOrphanCandidates;
  return sql;
}

std::span<const std::string> schema_steps() {
  static const std::array<std::string, kSchemaVersion> steps = build_steps();
  return steps;
}

}  // namespace quarro::store
