/*
 * Keeps the totals of conversations in a temp table, so that a repeated summary reads the
 * conversation's row and copies the totals in. Each kept row is stamped with SQLite's
 * data_version, and one whose stamp differs from the current number counts as absent. That number
 * does not move for commits made through the same connection, so code that changes messages there
 * has to report it through follow_kept_totals or forget_kept_totals, or stale totals would still
 * look fresh. A summary that finds nothing kept is read whole and then kept for the next call.
 */
#include "store/kept_totals.h"

#include <fmt/format.h>

#include "base/try.h"
#include "store/columns.h"

namespace quarro::store {
namespace {

template <class T>
using Result = std::expected<T, std::string>;

std::string kept_error(std::string_view step, const std::string& cause) {
  return fmt::format("kept totals: {}: {}", step, cause);
}

// A temp table belongs to one connection and vanishes with it, so the four public functions each
// run this before touching the table; IF NOT EXISTS makes the repeats harmless.
Result<void> ensure_table(const Connection& c) {
  auto made = c.exec(
      "CREATE TEMP TABLE IF NOT EXISTS quarro_kept_totals (conversation_id TEXT PRIMARY KEY, "
      "data_version INTEGER NOT NULL, message_count INTEGER NOT NULL, unpriced_messages INTEGER NOT NULL, "
      "billed_cost REAL NOT NULL, plan_cost REAL NOT NULL, local_cost REAL NOT NULL, unrecorded_cost REAL NOT NULL, "
      "total_tokens INTEGER NOT NULL, total_time_ms INTEGER NOT NULL, total_output_tokens INTEGER NOT NULL)");
  if (!made) return std::unexpected(kept_error("create", made.error()));
  return {};
}

// Changes whenever another connection commits to the file; the kept totals are only as fresh as it.
Result<std::int64_t> data_version(const Connection& c) {
  auto st = c.prepare("PRAGMA data_version");
  if (!st) return std::unexpected(kept_error("data version", st.error()));
  auto stepped = st->step();
  if (!stepped || !*stepped) return std::unexpected(kept_error("data version", stepped ? "no row" : stepped.error()));
  return st->column_int64(0);
}

// The kept totals (identity columns left empty) when they are as fresh as `version`.
Result<std::optional<ConversationSummary>> read_kept(const Connection& c, std::string_view id, std::int64_t version) {
  auto st = c.prepare(
      "SELECT data_version, message_count, unpriced_messages, billed_cost, plan_cost, local_cost, unrecorded_cost, "
      "total_tokens, total_time_ms, total_output_tokens FROM temp.quarro_kept_totals WHERE conversation_id=?1");
  if (!st) return std::unexpected(kept_error("read", st.error()));
  st->bind(1, id);
  auto stepped = st->step();
  if (!stepped) return std::unexpected(kept_error("read", stepped.error()));
  // A missing row and a stale one give the same empty answer. The stale row stays in the table
  // until it is replaced or forgotten.
  if (!*stepped || st->column_int64(0) != version) return std::optional<ConversationSummary>();
  ConversationSummary s;
  s.message_count = QUARRO_TRY(column_count_value(*st, 1, "message_count"));
  s.unpriced_messages = QUARRO_TRY(column_count_value(*st, 2, "unpriced_messages"));
  s.billed_cost = st->column_double(3);
  s.plan_cost = st->column_double(4);
  s.local_cost = st->column_double(5);
  s.unrecorded_cost = st->column_double(6);
  s.total_tokens = QUARRO_TRY(column_count_value(*st, 7, "total_tokens"));
  s.total_time_ms = QUARRO_TRY(column_count_value(*st, 8, "total_time_ms"));
  s.total_output_tokens = QUARRO_TRY(column_count_value(*st, 9, "total_output_tokens"));
  return s;
}

Result<void> keep(const Connection& c, std::string_view id, const ConversationSummary& s, std::int64_t version) {
  // conversation_id is the primary key, so OR REPLACE overwrites the conversation's earlier totals
  // together with their stamp.
  auto st = c.prepare(
      "INSERT OR REPLACE INTO temp.quarro_kept_totals (conversation_id, data_version, message_count, "
      "unpriced_messages, billed_cost, plan_cost, local_cost, unrecorded_cost, total_tokens, total_time_ms, "
      "total_output_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!st) return std::unexpected(kept_error("write", st.error()));
  st->bind(1, id);
  st->bind(2, version);
  st->bind(3, s.message_count);
  st->bind(4, s.unpriced_messages);
  st->bind(5, s.billed_cost);
  st->bind(6, s.plan_cost);
  st->bind(7, s.local_cost);
  st->bind(8, s.unrecorded_cost);
  st->bind(9, s.total_tokens);
  st->bind(10, s.total_time_ms);
  st->bind(11, s.total_output_tokens);
  if (auto stepped = st->step(); !stepped) return std::unexpected(kept_error("write", stepped.error()));
  return {};
}

// Leaves the other fields of `to` as they were. A total added to the summary must be copied here
// too, and be in the table, read_kept and keep, or it is lost on a kept read.
void copy_totals(ConversationSummary& to, const ConversationSummary& from) {
  to.message_count = from.message_count;
  to.unpriced_messages = from.unpriced_messages;
  to.billed_cost = from.billed_cost;
  to.plan_cost = from.plan_cost;
  to.local_cost = from.local_cost;
  to.unrecorded_cost = from.unrecorded_cost;
  to.total_tokens = from.total_tokens;
  to.total_time_ms = from.total_time_ms;
  to.total_output_tokens = from.total_output_tokens;
}

}  // namespace

// Succeeds as well when nothing was kept; the next kept_summary then reads the totals whole.
std::expected<void, std::string> forget_kept_totals(const Connection& c, std::string_view id) {
  QUARRO_TRY(ensure_table(c));
  auto st = c.prepare("DELETE FROM temp.quarro_kept_totals WHERE conversation_id=?1");
  if (!st) return std::unexpected(kept_error("forget", st.error()));
  st->bind(1, id);
  if (auto stepped = st->step(); !stepped) return std::unexpected(kept_error("forget", stepped.error()));
  return {};
}

std::expected<void, std::string> follow_kept_totals(const Connection& c, std::string_view id,
                                                    const TotalsChange& change) {
  QUARRO_TRY(ensure_table(c));
  const auto version = QUARRO_TRY(data_version(c));
  auto kept = QUARRO_TRY(read_kept(c, id, version));
  // Without fresh totals there is nothing to add the change to; forgetting also clears out a stale
  // row.
  if (!kept) return forget_kept_totals(c, id);
  if (change.running_reply_filled) {
    // The reply counted as one unpriced message with nothing else; its filled form is in `added`.
    if (kept->message_count == 0 || kept->unpriced_messages == 0) return forget_kept_totals(c, id);
    // The check above means neither count can drop below zero. With 5 messages kept, 1 of them
    // unpriced, this leaves 4 and 0 before the filled reply is added back below.
    kept->message_count -= 1;
    kept->unpriced_messages -= 1;
  }
  // Added after every earlier row, as the summary query adds them in order of seq.
  for (const auto& row : change.added) add_to_totals(*kept, row);
  return keep(c, id, *kept, version);
}

std::expected<std::optional<ConversationSummary>, std::string> kept_summary(const Connection& c,
                                                                            std::string_view id) {
  QUARRO_TRY(ensure_table(c));
  // Read before the totals: if another connection commits in between, they are kept under the
  // older number, say 7 when it is now 8, and the next call reads them afresh.
  const auto version = QUARRO_TRY(data_version(c));
  if (auto kept = QUARRO_TRY(read_kept(c, id, version))) {
    auto row = QUARRO_TRY(read_conversation_row(c, id));
    if (row) copy_totals(*row, *kept);
    return row;
  }
  auto whole = QUARRO_TRY(read_conversation_summary(c, id));
  if (whole) QUARRO_TRY(keep(c, id, *whole, version));
  return whole;
}

// An empty answer means the count is not known, not that it is zero; nothing is counted or kept
// here, so the caller needs another way to get it.
std::expected<std::optional<std::uint64_t>, std::string> kept_message_count(const Connection& c,
                                                                             std::string_view id) {
  QUARRO_TRY(ensure_table(c));
  const auto version = QUARRO_TRY(data_version(c));
  auto kept = QUARRO_TRY(read_kept(c, id, version));
  if (!kept) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(kept->message_count);
}

}  // namespace quarro::store
