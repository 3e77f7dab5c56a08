/*
 * Creates, lists, reads, renames and deletes conversations in SQLite, and turns them and their
 * messages into JSON. A summary is read from the row kept in conversation_totals; where that row
 * is missing it is added up from the messages and kept, and where it can't be kept the totals come
 * straight from an aggregate query. Functions taking a SharedDb lock it themselves, while those
 * taking a Connection work under a lock the caller holds, so they can be combined without locking
 * twice. Rows are decoded by column number, which ties each select list to its reader. Failures
 * travel back as text in std::expected, mostly with a prefix naming the step.
 */
#include "store/conversations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/record_form.h"
#include "base/text.h"
#include "base/time.h"
#include "base/try.h"
#include "base/uuid.h"
#include "store/columns.h"

namespace quarro::store {
namespace {

using nlohmann::ordered_json;

// The position of a name here is the index read_json passes to the form: 0 model, 1 title, 2
// runner, 3 workspace. Reordering the names means renumbering the calls there.
const RecordShape kCreateShape{"CreateConversationRequest", {"model", "title", "runner", "workspace"}, {0}};

// The summary query's sums, in its column order from COUNT(m.id) on.
constexpr const char* kSummaryTotals =
    "COUNT(m.id), "
    "COALESCE(SUM(CASE WHEN m.cost_basis = 'billed' THEN m.cost_total ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN m.cost_basis = 'api_equivalent' THEN m.cost_total ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN m.cost_basis = 'own_hardware' THEN m.cost_total ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN m.cost_basis IS NULL OR m.cost_basis = 'unrecorded' THEN m.cost_total ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN m.role = 'assistant' AND m.cost_total IS NULL THEN 1 ELSE 0 END), 0), "
    "quarro_count_total(m.input_tokens, m.output_tokens, m.cache_read_tokens, m.cache_write_tokens), "
    "quarro_count_total(m.duration_ms), quarro_count_total(m.output_tokens)";

// The summary query's select list.
std::string summary_select() {
  // The totals fill columns 6 to 14 and the runner comes last at 15, which is the layout
  // read_summary_row decodes. kKeptSelect repeats the same order, so a column moved here has to
  // move in both other places.
  return fmt::format("c.id, c.title, c.model, c.created_at, c.updated_at, c.workspace, {}, c.runner", kSummaryTotals);
}

// quarro_count_total(a, ...): every argument of every row added with saturating_add (NULL as 0).
// SUM would fail the whole query with "integer overflow" once the counts the store accepts add up
// past SQLite's largest integer.
void count_total_step(sqlite3_context* context, int argc, sqlite3_value** argv) {
  // SQLite hands back the same block for each row of a group and zeroes it on the first call, so
  // the sum starts at 0 without any setup. A null pointer means the memory could not be had.
  auto* total = static_cast<std::uint64_t*>(sqlite3_aggregate_context(context, sizeof(std::uint64_t)));
  if (!total) return sqlite3_result_error_nomem(context);
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const sqlite3_int64 value = sqlite3_value_int64(argv[i]);
    // Cast to unsigned, a stored -1 would become 18446744073709551615 and swamp the sum, so a
    // negative count fails the query instead. keep_totals then fails as well, and no totals are
    // kept from such rows.
    if (value < 0) return sqlite3_result_error(context, "a stored count is below zero", -1);
    *total = saturating_add(*total, static_cast<std::uint64_t>(value));
  }
}

void count_total_final(sqlite3_context* context) {
  // Asking for 0 bytes allocates nothing: the pointer is null when the step function never ran, as
  // for a query without GROUP BY that matches no rows, and the result is then 0.
  const auto* total = static_cast<std::uint64_t*>(sqlite3_aggregate_context(context, 0));
  sqlite3_result_int64(context, total ? static_cast<sqlite3_int64>(*total) : 0);
}

// Prepares a summary query, making its functions known on the connection's first one.
std::expected<Statement, std::string> prepare_summary(const Connection& c, const std::string& sql) {
  // SQLite names an unknown function in its prepare error, so a message containing
  // quarro_count_total is taken to mean that this connection hasn't registered it yet. The
  // function is then registered and the SQL prepared once more. Any other error goes back to the
  // caller unchanged.
  auto st = c.prepare(sql);
  if (st || st.error().find("quarro_count_total") == std::string::npos) return st;
  QUARRO_TRY(register_summary_functions(c));
  return c.prepare(sql);
}

std::string single_summary_sql() {
  // The LEFT JOIN keeps a conversation without messages, with COUNT(m.id) at 0. GROUP BY matters
  // even for a single id: without it an aggregate query returns one row for an unknown id too, and
  // callers rely on no row meaning no conversation.
  return fmt::format(
      "SELECT {} FROM conversations c LEFT JOIN messages m ON m.conversation_id = c.id WHERE c.id=?1 GROUP BY c.id",
      summary_select());
}

// The summary from the totals kept beside the messages, in the summary query's columns; the last
// column is 1 where a conversation has no kept row, whose totals are then added up (keep_totals).
constexpr const char* kKeptSelect =
    "SELECT c.id, c.title, c.model, c.created_at, c.updated_at, c.workspace, t.message_count, t.billed_cost, "
    "t.plan_cost, t.local_cost, t.unrecorded_cost, t.unpriced_messages, t.total_tokens, t.total_time_ms, "
    "t.total_output_tokens, c.runner, t.conversation_id IS NULL "
    "FROM conversations c LEFT JOIN conversation_totals t ON t.conversation_id = c.id";
// Sixteen columns, 0 to 15, stand before the flag. It exists only in kKeptSelect, not in the list
// of summary_select.
constexpr int kMissingTotalsColumn = 16;

// Keeps the totals of the conversations without a kept row (of `id` alone when given), added up by
// the summary query in one statement, so that no write comes between the reading and the keeping.
std::expected<void, std::string> keep_totals(const Connection& c, std::optional<std::string_view> id) {
  // The inserted columns after conversation_id must follow the order of kSummaryTotals, since
  // INSERT ... SELECT matches by position. With an id the statement replaces a row that is already
  // there; without one it touches only conversations that have none.
  auto st = prepare_summary(
      c, fmt::format("INSERT OR REPLACE INTO conversation_totals (conversation_id, message_count, billed_cost, "
                     "plan_cost, local_cost, unrecorded_cost, unpriced_messages, total_tokens, total_time_ms, "
                     "total_output_tokens) SELECT c.id, {} FROM conversations c LEFT JOIN messages m "
                     "ON m.conversation_id = c.id WHERE {} GROUP BY c.id",
                     kSummaryTotals, id ? "c.id = ?1" : "NOT EXISTS (SELECT 1 FROM conversation_totals t WHERE t.conversation_id = c.id)"));
  if (!st) return std::unexpected(st.error());
  // Only the form with an id contains ?1. Binding in the other form would be refused as out of
  // range and stop the whole step.
  if (id) QUARRO_TRY(st->bind(1, *id));
  QUARRO_TRY(st->step());
  return {};
}

}  // namespace

std::string list_summary_sql() {
  // Uses the same order as list_from_kept, latest update first, so a listing is sorted alike
  // whichever of the two queries supplies it.
  return fmt::format(
      "SELECT {} FROM conversations c LEFT JOIN messages m ON m.conversation_id = c.id GROUP BY c.id "
      "ORDER BY c.updated_at DESC",
      summary_select());
}

namespace {

// message_from_row reads these 27 columns by position, 0 to 26. A new one belongs at the end, and
// then kPageSeqColumn and kPageBytesColumn have to move up with it.
constexpr const char* kMessageColumns =
    "id, role, content, created_at, model, cost_total, input_tokens, output_tokens, cache_read_tokens, "
    "cache_write_tokens, cost_basis, duration_ms, items, subagents, status, error, cost_input, cost_output, "
    "cost_cache_read, cost_cache_write, runner, cache_write_5m_tokens, cache_write_1h_tokens, calls, "
    "generating_ms, generated_tokens, cli_session_id";

const std::string& message_select() {
  // Formatted on the first call and shared afterwards; the initialization of a function-local
  // static is thread-safe in C++.
  static const std::string sql =
      fmt::format("SELECT {} FROM messages WHERE conversation_id=?1 ORDER BY seq ASC", kMessageColumns);
  return sql;
}

// The latest rows before a seq, newest first, with each row's seq and the bytes of its texts.
const std::string& page_select() {
  // The cast to BLOB makes length() count bytes where it would count characters for text: "é" is 1
  // character but 2 bytes in UTF-8. The COALESCE calls keep a NULL items or subagents column from
  // turning the whole sum into NULL. The descending order lets LIMIT pick the latest rows, which
  // load_conversation_page later turns round.
  static const std::string sql = fmt::format(
      "SELECT {}, seq, length(CAST(content AS BLOB)) + COALESCE(length(CAST(items AS BLOB)), 0) + "
      "COALESCE(length(CAST(subagents AS BLOB)), 0) FROM messages WHERE conversation_id=?1 AND seq < ?2 "
      "ORDER BY seq DESC LIMIT ?3",
      kMessageColumns);
  return sql;
}
// page_select appends seq and the byte count after the columns of kMessageColumns, hence 27 and
// 28.
constexpr int kPageSeqColumn = 27;
constexpr int kPageBytesColumn = 28;

// A running reply without content is not a transcript row yet.
constexpr const char* kShownRow = "NOT (role = 'assistant' AND status = 'running' AND content = '')";

// Decodes one row laid out as kMessageColumns. A count column that can't be read fails the whole
// message, with the column's name passed along for the error, rather than yielding a partly filled
// one.
std::expected<StoredMessage, std::string> message_from_row(const Statement& row) {
  StoredMessage m;
  m.id = row.column_text(0);
  m.role = row.column_text(1);
  m.content = row.column_text(2);
  m.created_at = row.column_text(3);
  m.model = column_optional_text(row, 4);
  m.cost.total = column_optional_real(row, 5);
  m.usage.input_tokens = QUARRO_TRY(column_count_value(row, 6, "input_tokens"));
  m.usage.output_tokens = QUARRO_TRY(column_count_value(row, 7, "output_tokens"));
  m.usage.cache_read_tokens = QUARRO_TRY(column_optional_count(row, 8, "cache_read_tokens"));
  m.usage.cache_write_tokens = QUARRO_TRY(column_optional_count(row, 9, "cache_write_tokens"));
  m.cost_basis = column_optional_text(row, 10);
  m.duration_ms = QUARRO_TRY(column_count_value(row, 11, "duration_ms"));
  // A NULL column leaves the member unset, which stored_message_to_json writes as null rather than
  // as an empty list.
  if (auto items = column_optional_text(row, 12)) m.items = parse_items_column(*items);
  if (auto subagents = column_optional_text(row, 13)) m.subagents = parse_subagents_column(*subagents);
  m.status = column_optional_text(row, 14);
  m.error = column_optional_text(row, 15);
  m.cost.input = column_optional_real(row, 16);
  m.cost.output = column_optional_real(row, 17);
  m.cost.cache_read = column_optional_real(row, 18);
  m.cost.cache_write = column_optional_real(row, 19);
  m.runner = column_optional_text(row, 20);
  m.usage.cache_write_5m_tokens = QUARRO_TRY(column_optional_count(row, 21, "cache_write_5m_tokens"));
  m.usage.cache_write_1h_tokens = QUARRO_TRY(column_optional_count(row, 22, "cache_write_1h_tokens"));
  m.usage.calls = QUARRO_TRY(column_optional_count(row, 23, "calls"));
  m.generating_ms = QUARRO_TRY(column_optional_count(row, 24, "generating_ms"));
  m.generated_tokens = QUARRO_TRY(column_optional_count(row, 25, "generated_tokens"));
  m.cli_session_id = column_optional_text(row, 26);
  return m;
}

// The next message a statement over message rows gives, or none when it has no more rows; `first`
// says whether this is its first step, whose failure is the query's.
std::expected<std::optional<StoredMessage>, std::string> next_message(Statement& st, bool first) {
  // Three outcomes: an error, nullopt at the end of the rows, or a message. After a message the
  // statement still stands on its row, so load_conversation_page can read the two extra columns
  // before it steps again.
  auto stepped = st.step();
  if (!stepped) return std::unexpected(fmt::format("{}: {}", first ? "query messages" : "message row", stepped.error()));
  if (!*stepped) return std::nullopt;
  auto message = message_from_row(st);
  if (!message) return std::unexpected(fmt::format("message row: {}", message.error()));
  return std::move(*message);
}

MessageFigures figures_of(const StoredMessage& m) {
  return {m.role, m.cost.total, m.cost_basis, m.usage, m.duration_ms};
}

}  // namespace

// Adds one message to running totals, the C++ counterpart of kSummaryTotals; a rule changed in one
// needs changing in the other. An assistant message without a cost raises message_count and
// unpriced_messages and leaves the four cost sums alone.
void add_to_totals(ConversationSummary& s, const MessageFigures& m) {
  s.message_count += 1;
  if (m.role == "assistant" && !m.cost_total) s.unpriced_messages += 1;
  if (m.cost_total) {
    const std::string_view basis = m.cost_basis.value_or("");
    // Each cost lands in exactly one sum. A missing basis, or one that is none of these three,
    // counts as unrecorded.
    if (basis == "billed") s.billed_cost += *m.cost_total;
    else if (basis == "api_equivalent") s.plan_cost += *m.cost_total;
    else if (basis == "own_hardware") s.local_cost += *m.cost_total;
    else s.unrecorded_cost += *m.cost_total;
  }
  const Usage& u = m.usage;
  // Absent cache counts add 0. With 100 input, 20 output, no cache read and 5 cache write tokens,
  // total_tokens grows by 125 and total_output_tokens by 20.
  std::uint64_t tokens = saturating_add(u.input_tokens, u.output_tokens);
  tokens = saturating_add(tokens, u.cache_read_tokens.value_or(0));
  tokens = saturating_add(tokens, u.cache_write_tokens.value_or(0));
  s.total_tokens = saturating_add(s.total_tokens, tokens);
  s.total_time_ms = saturating_add(s.total_time_ms, m.duration_ms);
  s.total_output_tokens = saturating_add(s.total_output_tokens, u.output_tokens);
}

std::expected<void, std::string> register_summary_functions(const Connection& c) {
  // The -1 accepts any number of arguments, needed because the queries call it with one column and
  // with four. Leaving the scalar callback null and giving a step and a final callback makes it an
  // aggregate. SQLite keeps functions per connection, so each connection needs its own
  // registration.
  const int rc = sqlite3_create_function_v2(c.get(), "quarro_count_total", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                            nullptr, nullptr, count_total_step, count_total_final, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(fmt::format("register summary functions: {}", c.error_message()));
  return {};
}

std::expected<CreateConversationRequest, std::string> CreateConversationRequest::read_json(
    const nlohmann::json& value) {
  // The indexes passed below are positions in kCreateShape. Only the model is required; the other
  // three stay unset when absent, and create_conversation then supplies a title or stores NULL.
  auto form = QUARRO_TRY(RecordForm::of(value, kCreateShape));
  auto text = [](const nlohmann::json& v) { return read_value<std::string>(v); };
  CreateConversationRequest r;
  r.model = QUARRO_TRY(form.required<std::string>(0, text));
  r.title = QUARRO_TRY(form.optional<std::string>(1, text));
  r.runner = QUARRO_TRY(form.optional<std::string>(2, text));
  r.workspace = QUARRO_TRY(form.optional<std::string>(3, text));
  // Comes after all four fields have been read and can still reject the request.
  QUARRO_TRY(form.finish());
  return r;
}

// ordered_json keeps keys in the order they are inserted, so the order of these lines is the order
// in the output. The optional fields keep their key even when they hold no value.
ordered_json summary_to_json(const ConversationSummary& s) {
  ordered_json out = ordered_json::object();
  out["runner"] = nullable(s.runner);
  out["id"] = s.id;
  out["title"] = s.title;
  out["model"] = s.model;
  out["created_at"] = s.created_at;
  out["updated_at"] = s.updated_at;
  out["message_count"] = s.message_count;
  out["unpriced_messages"] = s.unpriced_messages;
  out["billed_cost"] = s.billed_cost;
  out["plan_cost"] = s.plan_cost;
  out["local_cost"] = s.local_cost;
  out["unrecorded_cost"] = s.unrecorded_cost;
  out["total_tokens"] = s.total_tokens;
  out["total_time_ms"] = s.total_time_ms;
  out["total_output_tokens"] = s.total_output_tokens;
  out["workspace"] = nullable(s.workspace);
  return out;
}

// Writes the same set of keys for each message, whatever its role, so a reader can tell an unset
// value from a missing field.
ordered_json stored_message_to_json(const StoredMessage& m) {
  ordered_json out = ordered_json::object();
  out["id"] = m.id;
  out["role"] = m.role;
  out["content"] = m.content;
  out["created_at"] = m.created_at;
  out["model"] = nullable(m.model);
  out["runner"] = nullable(m.runner);
  out["cost_total"] = nullable(m.cost.total);
  out["input_tokens"] = m.usage.input_tokens;
  out["output_tokens"] = m.usage.output_tokens;
  out["cache_read_tokens"] = nullable(m.usage.cache_read_tokens);
  out["cache_write_tokens"] = nullable(m.usage.cache_write_tokens);
  out["cache_write_5m_tokens"] = nullable(m.usage.cache_write_5m_tokens);
  out["cache_write_1h_tokens"] = nullable(m.usage.cache_write_1h_tokens);
  out["calls"] = nullable(m.usage.calls);
  out["generating_ms"] = nullable(m.generating_ms);
  out["generated_tokens"] = nullable(m.generated_tokens);
  out["cli_session_id"] = nullable(m.cli_session_id);
  out["cost_basis"] = nullable(m.cost_basis);
  out["cost_input"] = nullable(m.cost.input);
  out["cost_output"] = nullable(m.cost.output);
  out["cost_cache_read"] = nullable(m.cost.cache_read);
  out["cost_cache_write"] = nullable(m.cost.cache_write);
  out["duration_ms"] = m.duration_ms;
  // An unset list becomes null, while a list that is set but empty still goes through its
  // converter, which keeps the two cases apart.
  out["items"] = m.items ? turn_items_to_json(*m.items) : ordered_json(nullptr);
  out["subagents"] = m.subagents ? subagents_to_json(*m.subagents) : ordered_json(nullptr);
  out["status"] = nullable(m.status);
  out["error"] = nullable(m.error);
  return out;
}

ordered_json detail_to_json(const ConversationDetail& detail) {
  ordered_json messages = ordered_json::array();
  for (const auto& m : detail.messages) messages.push_back(stored_message_to_json(m));
  ordered_json out = ordered_json::object();
  out["conversation"] = summary_to_json(detail.conversation);
  out["messages"] = std::move(messages);
  return out;
}

// Has the shape of detail_to_json plus "earlier", the sums over the messages that precede the page
// and are not part of it.
ordered_json page_to_json(const ConversationPage& page) {
  ordered_json messages = ordered_json::array();
  for (const auto& m : page.messages) messages.push_back(stored_message_to_json(m));
  const EarlierTotals& e = page.earlier;
  ordered_json earlier = ordered_json::object();
  earlier["messages"] = e.messages;
  earlier["assistant_turns"] = e.assistant_turns;
  earlier["tokens"] = e.tokens;
  earlier["cache_read_tokens"] = e.cache_read_tokens;
  earlier["own_hardware_only"] = e.own_hardware_only;
  earlier["subagent_billed"] = e.subagent_billed;
  earlier["subagent_plan"] = e.subagent_plan;
  earlier["subagent_unpriced"] = e.subagent_unpriced;
  ordered_json out = ordered_json::object();
  out["conversation"] = summary_to_json(page.conversation);
  out["messages"] = std::move(messages);
  out["earlier"] = std::move(earlier);
  return out;
}

// Decodes a row from either summary_select or kKeptSelect, which share columns 0 to 15. On a count
// that can't be read it returns with `s` partly filled, so the record is usable only after
// success.
std::expected<void, std::string> read_summary_row(const Statement& row, ConversationSummary& s) {
  // Assigned from views into the row: a listing fills each record where it stands, with no
  // temporary strings between the row and the record.
  const auto text = [&](int column, std::string& into) { into.assign(row.column_text_view(column)); };
  // A NULL clears whatever the target held, so a record that is filled again can't keep an old
  // value.
  const auto optional_text = [&](int column, std::optional<std::string>& into) {
    if (row.column_is_null(column))
      into.reset();
    else
      text(column, into.emplace());
  };
  text(0, s.id);
  text(1, s.title);
  text(2, s.model);
  text(3, s.created_at);
  text(4, s.updated_at);
  optional_text(5, s.workspace);
  s.message_count = QUARRO_TRY(column_count_value(row, 6, "message_count"));
  s.billed_cost = row.column_double(7);
  s.plan_cost = row.column_double(8);
  s.local_cost = row.column_double(9);
  s.unrecorded_cost = row.column_double(10);
  s.unpriced_messages = QUARRO_TRY(column_count_value(row, 11, "unpriced_messages"));
  s.total_tokens = QUARRO_TRY(column_count_value(row, 12, "total_tokens"));
  s.total_time_ms = QUARRO_TRY(column_count_value(row, 13, "total_time_ms"));
  s.total_output_tokens = QUARRO_TRY(column_count_value(row, 14, "total_output_tokens"));
  optional_text(15, s.runner);
  return {};
}

std::expected<ConversationSummary, std::string> summary_from_row(const Statement& row) {
  ConversationSummary s;
  QUARRO_TRY(read_summary_row(row, s));
  return s;
}

std::expected<ConversationSummary, std::string> create_conversation(const SharedDb& db,
                                                                    const CreateConversationRequest& request) {
  std::string id;
  {
    // The inner block releases the lock before load_conversation_summary below takes it again;
    // holding it across that call would have one thread lock the same database twice.
    auto connection = QUARRO_TRY(db.lock());
    id = new_uuid_v4();
    const std::string now = now_rfc3339();
    // A missing title and one made only of whitespace both end as kNewChatTitle, while "  Notes "
    // is stored as "Notes".
    std::string_view trimmed = request.title ? trim_unicode(*request.title) : std::string_view();
    const std::string title = trimmed.empty() ? std::string(kNewChatTitle) : std::string(trimmed);
    // Running the insert in a lambda lets QUARRO_TRY leave it early from any step, with the common
    // "insert conversation" prefix added in one place. Both timestamps come from the same `now`,
    // so a new conversation starts with created_at equal to updated_at.
    auto inserted = [&]() -> std::expected<void, std::string> {
      auto st = QUARRO_TRY(connection->prepare(
          "INSERT INTO conversations (id, title, model, created_at, updated_at, runner, workspace) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
      st.bind(1, id);
      st.bind(2, title);
      st.bind(3, request.model);
      st.bind(4, now);
      st.bind(5, now);
      request.runner ? st.bind(6, *request.runner) : st.bind(6, nullptr);
      request.workspace ? st.bind(7, *request.workspace) : st.bind(7, nullptr);
      QUARRO_TRY(st.step());
      return {};
    }();
    if (!inserted) return std::unexpected(fmt::format("insert conversation: {}", inserted.error()));
  }
  // Reading the row back returns what was really stored, and this first read also tries to keep a
  // totals row if there is none yet. The lock was free in between, so the row can be gone by now,
  // which is reported as an error.
  auto summary = QUARRO_TRY(load_conversation_summary(db, id));
  if (!summary) return std::unexpected("conversation vanished after insert");
  return std::move(*summary);
}

namespace {

// Reads every row of a summary statement into `out`; false when a row had no kept totals.
std::expected<bool, std::string> read_summary_rows(Statement& st, std::vector<ConversationSummary>& out,
                                                   bool kept) {
  for (bool first = true;; first = false) {
    auto stepped = st.step();
    if (!stepped) return std::unexpected(fmt::format("{}: {}", first ? "query list" : "list row", stepped.error()));
    if (!*stepped) return true;
    // The flag is tested only for kept rows, because the summary query has no column 16. After
    // false, `out` may already hold the rows read before the gap, so the caller has to discard it.
    if (kept && st.column_int64(kMissingTotalsColumn) != 0) return false;
    if (auto read = read_summary_row(st, out.emplace_back()); !read)
      return std::unexpected(fmt::format("list row: {}", read.error()));
  }
}

// The list from the kept totals, keeping those of conversations that had none first; nullopt when
// they cannot be kept (a file this connection may not write, counts the summary query refuses).
std::expected<std::optional<std::vector<ConversationSummary>>, std::string> list_from_kept(const Connection& c,
                                                                                          std::size_t expected) {
  // A failed prepare, for example because the totals table doesn't exist, is answered with nullopt
  // so that list_conversations can add the totals up itself. A failure while stepping through rows
  // is returned as an error instead.
  auto st = c.prepare(fmt::format("{} ORDER BY c.updated_at DESC", kKeptSelect));
  if (!st) return std::optional<std::vector<ConversationSummary>>();
  // The first pass either succeeds or meets a conversation without totals; those are then kept and
  // the second pass starts over with an empty vector. If totals are still missing after that, the
  // kept path is given up rather than tried without end.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<ConversationSummary> out;
    out.reserve(expected);
    if (QUARRO_TRY(read_summary_rows(*st, out, true))) return std::optional(std::move(out));
    // Ends the read before keep_totals writes, and puts the statement back at its first row for
    // the second pass.
    st->reset();
    if (attempt > 0 || !keep_totals(c, std::nullopt)) break;
  }
  return std::optional<std::vector<ConversationSummary>>();
}

}  // namespace

std::expected<std::vector<ConversationSummary>, std::string> list_conversations(const SharedDb& db) {
  auto connection = QUARRO_TRY(db.lock());
  // Sized by the conversations counted first, so the rows are built where they stay.
  std::size_t expected = 0;
  // The count is only a hint for reserve. If the query fails, `expected` stays 0 and the listing
  // goes on, with the vector growing as needed.
  if (auto count = connection->prepare("SELECT COUNT(*) FROM conversations"); count && count->step().value_or(false))
    expected = static_cast<std::size_t>(std::max<std::int64_t>(count->column_int64(0), 0));
  if (auto kept = QUARRO_TRY(list_from_kept(*connection, expected))) return std::move(*kept);
  // Reached only when the kept totals were no use. It joins all messages, so it costs far more
  // than reading one kept row per conversation, but it needs no write.
  auto st = prepare_summary(*connection, list_summary_sql());
  if (!st) return std::unexpected(fmt::format("prepare list: {}", st.error()));
  std::vector<ConversationSummary> out;
  out.reserve(expected);
  QUARRO_TRY(read_summary_rows(*st, out, false));
  return out;
}

std::expected<std::optional<ConversationSummary>, std::string> load_conversation_summary(const SharedDb& db,
                                                                                         std::string_view id) {
  auto connection = QUARRO_TRY(db.lock());
  return read_conversation_summary(*connection, id);
}

std::expected<std::optional<ConversationSummary>, std::string> read_conversation_summary(const Connection& c,
                                                                                         std::string_view id) {
  // From the kept totals when they are there or can be kept now; otherwise added up here.
  if (auto kept = c.prepare(fmt::format("{} WHERE c.id=?1", kKeptSelect))) {
    // The same two passes as in list_from_kept, for one id. Only a failed prepare or totals that
    // can't be kept lead to the query at the end; a failed step or an unreadable row is returned
    // as an error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // SQLite refuses a bind on a statement that has been stepped and not reset. On the first
      // pass this changes nothing.
      kept->reset();
      kept->bind(1, id);
      auto stepped = kept->step();
      if (!stepped) return std::unexpected(fmt::format("query summary: {}", stepped.error()));
      // The LEFT JOIN yields a row even when the totals are missing, so no row at all means that
      // the conversation itself doesn't exist.
      if (!*stepped) return std::optional<ConversationSummary>();
      if (kept->column_int64(kMissingTotalsColumn) == 0) {
        auto summary = summary_from_row(*kept);
        if (!summary) return std::unexpected(fmt::format("query summary: {}", summary.error()));
        return std::optional<ConversationSummary>(std::move(*summary));
      }
      kept->reset();
      // Keeps the totals of this conversation alone, so a single lookup doesn't pay for adding up
      // all the others.
      if (attempt > 0 || !keep_totals(c, id)) break;
    }
  }
  auto st = prepare_summary(c, single_summary_sql());
  if (!st) return std::unexpected(fmt::format("query summary: {}", st.error()));
  st->bind(1, id);
  auto stepped = st->step();
  if (!stepped) return std::unexpected(fmt::format("query summary: {}", stepped.error()));
  if (!*stepped) return std::optional<ConversationSummary>();
  auto summary = summary_from_row(*st);
  if (!summary) return std::unexpected(fmt::format("query summary: {}", summary.error()));
  return std::optional<ConversationSummary>(std::move(*summary));
}

std::expected<std::optional<ConversationSummary>, std::string> read_conversation_row(const Connection& c,
                                                                                     std::string_view id) {
  // Leaves the totals out, because load_conversation adds them up from the messages it reads
  // anyway. The runner is column 6 here and not 15, so read_summary_row can't decode this row.
  auto st = c.prepare("SELECT id, title, model, created_at, updated_at, workspace, runner FROM conversations WHERE id=?1");
  if (!st) return std::unexpected(fmt::format("query conversation: {}", st.error()));
  st->bind(1, id);
  auto stepped = st->step();
  if (!stepped) return std::unexpected(fmt::format("query conversation: {}", stepped.error()));
  if (!*stepped) return std::optional<ConversationSummary>();
  ConversationSummary s;
  s.id = st->column_text(0);
  s.title = st->column_text(1);
  s.model = st->column_text(2);
  s.created_at = st->column_text(3);
  s.updated_at = st->column_text(4);
  s.workspace = column_optional_text(*st, 5);
  s.runner = column_optional_text(*st, 6);
  return s;
}

std::expected<std::optional<ConversationDetail>, std::string> load_conversation(const SharedDb& db,
                                                                                std::string_view id) {
  // One lock covers the conversation row and its messages, so no other user of this SharedDb can
  // change them between the two reads.
  auto connection = QUARRO_TRY(db.lock());
  auto conversation = QUARRO_TRY(read_conversation_row(*connection, id));
  if (!conversation) return std::optional<ConversationDetail>();
  ConversationDetail detail;
  detail.conversation = std::move(*conversation);
  auto st = connection->prepare(message_select());
  if (!st) return std::unexpected(fmt::format("prepare messages: {}", st.error()));
  st->bind(1, id);
  for (bool first = true;; first = false) {
    auto message = QUARRO_TRY(next_message(*st, first));
    if (!message) break;
    // Has to come before the push_back below, which moves the message's strings and lists away.
    // The totals thus cover exactly the messages returned.
    add_to_totals(detail.conversation, figures_of(*message));
    detail.messages.push_back(std::move(*message));
  }
  return std::optional<ConversationDetail>(std::move(detail));
}

namespace {

// Adds one sub-agent's (or its fold's) cost as the transcript does: unpriced without a total.
void add_subagent_cost(EarlierTotals& totals, const std::optional<Cost>& cost, CostBasis basis) {
  // An infinite or NaN total counts as unpriced, since a single NaN added to a sum would make the
  // sum NaN for good.
  if (!cost || !std::isfinite(cost->total)) {
    totals.subagent_unpriced = saturating_add(totals.subagent_unpriced, std::uint64_t{1});
    return;
  }
  // A priced cost on any other basis changes neither the sums nor the unpriced count.
  if (basis == CostBasis::Billed) totals.subagent_billed += cost->total;
  else if (basis == CostBasis::ApiEquivalent) totals.subagent_plan += cost->total;
}

std::expected<EarlierTotals, std::string> read_earlier_totals(const Connection& c, std::string_view id,
                                                              std::int64_t before_seq) {
  EarlierTotals totals;
  // SUM over a comparison counts the rows where it holds, and COALESCE turns the NULL of an empty
  // range into 0. IS NOT is used because a plain <> against a NULL basis gives NULL, and an
  // assistant reply without a basis would then go uncounted.
  auto counts = prepare_summary(
      c, fmt::format("SELECT COUNT(*), COALESCE(SUM(role = 'assistant'), 0), "
                     "quarro_count_total(input_tokens, output_tokens, cache_read_tokens, cache_write_tokens), "
                     "quarro_count_total(cache_read_tokens), "
                     "COALESCE(SUM(role = 'assistant' AND cost_basis IS NOT 'own_hardware'), 0) "
                     "FROM messages WHERE conversation_id=?1 AND seq < ?2 AND {}",
                     kShownRow));
  if (!counts) return std::unexpected(fmt::format("query earlier totals: {}", counts.error()));
  counts->bind(1, id);
  counts->bind(2, before_seq);
  // An aggregate query without GROUP BY returns one row even when nothing matches, so only a
  // failure needs checking here.
  auto stepped = counts->step();
  if (!stepped) return std::unexpected(fmt::format("query earlier totals: {}", stepped.error()));
  totals.messages = QUARRO_TRY(column_count_value(*counts, 0, "messages"));
  totals.assistant_turns = QUARRO_TRY(column_count_value(*counts, 1, "assistant_turns"));
  totals.tokens = QUARRO_TRY(column_count_value(*counts, 2, "tokens"));
  totals.cache_read_tokens = QUARRO_TRY(column_count_value(*counts, 3, "cache_read_tokens"));
  // Column 4 counts assistant replies on any other basis. Two on own_hardware and one without a
  // basis give 1, hence false; no assistant replies at all give 0, hence true.
  totals.own_hardware_only = counts->column_int64(4) == 0;

  // Sub-agent costs sit inside the text of the subagents column, which is parsed here and not in
  // SQL, so they need a second pass over the same range of rows.
  auto agents = c.prepare(fmt::format(
      "SELECT subagents FROM messages WHERE conversation_id=?1 AND seq < ?2 AND subagents IS NOT NULL AND {}",
      kShownRow));
  if (!agents) return std::unexpected(fmt::format("query earlier totals: {}", agents.error()));
  agents->bind(1, id);
  agents->bind(2, before_seq);
  for (;;) {
    auto row = agents->step();
    if (!row) return std::unexpected(fmt::format("query earlier totals: {}", row.error()));
    if (!*row) break;
    // A list the transcript could not read counts nothing there either.
    for (const auto& transcript : parse_subagents_column(agents->column_text(0)).value_or(std::vector<SubagentTranscript>{})) {
      add_subagent_cost(totals, transcript.cost, transcript.cost_basis);
      // The fold's cost is counted on top of the transcript's own, so one entry can raise
      // subagent_unpriced by 2.
      if (transcript.fold) add_subagent_cost(totals, transcript.fold->cost, transcript.fold->cost_basis);
    }
  }
  return totals;
}

}  // namespace

std::expected<std::optional<ConversationPage>, std::string> load_conversation_page(
    const SharedDb& db, std::string_view id, std::optional<std::string_view> before, std::size_t limit) {
  auto connection = QUARRO_TRY(db.lock());
  auto summary = QUARRO_TRY(read_conversation_summary(*connection, id));
  if (!summary) return std::optional<ConversationPage>();
  ConversationPage page;
  page.conversation = std::move(*summary);
  // Without `before`, the largest integer as an exclusive bound lets the page start at the latest
  // message.
  std::int64_t bound = std::numeric_limits<std::int64_t>::max();
  if (before) {
    // Turns the message id into its seq. Matching the conversation as well keeps an id from
    // another conversation from setting the bound.
    auto at = connection->prepare("SELECT seq FROM messages WHERE id=?1 AND conversation_id=?2");
    if (!at) return std::unexpected(fmt::format("query messages: {}", at.error()));
    at->bind(1, *before);
    at->bind(2, id);
    auto found = at->step();
    if (!found) return std::unexpected(fmt::format("query messages: {}", found.error()));
    // An unknown `before` is not an error: the page comes back with the summary, no messages and
    // `earlier` untouched.
    if (!*found) return std::optional<ConversationPage>(std::move(page));
    bound = at->column_int64(0);
  }
  auto st = connection->prepare(page_select());
  if (!st) return std::unexpected(fmt::format("prepare messages: {}", st.error()));
  st->bind(1, id);
  st->bind(2, bound);
  // A limit of 0 is raised to 1 and one above kMaxPageMessages is lowered to it, so the query
  // returns at least one row when one exists.
  st->bind(3, static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, kMaxPageMessages)));
  std::size_t bytes = 0;
  // If no message lies before the bound, first_seq keeps this value and the earlier totals are
  // taken over the same empty range.
  std::int64_t first_seq = bound;
  // The size is tested before each read, so the first message is taken however large it is, and
  // the one that crosses kPageTextBytes is still included. With messages of 60% of that size each,
  // the second brings the sum to 120% and the page ends with two.
  for (bool first = true; page.messages.empty() || bytes < kPageTextBytes; first = false) {
    auto message = QUARRO_TRY(next_message(*st, first));
    if (!message) break;
    // Rows come newest first, so the last value stored is the seq of the oldest message on the
    // page. It must be read before the next step moves the statement on.
    first_seq = st->column_int64(kPageSeqColumn);
    bytes += static_cast<std::size_t>(std::max<std::int64_t>(0, st->column_int64(kPageBytesColumn)));
    page.messages.push_back(std::move(*message));
  }
  // Puts the messages back in transcript order, oldest first.
  std::ranges::reverse(page.messages);
  // Counts rows with a seq below that of the oldest message on the page, so no message is both on
  // the page and in the earlier totals.
  page.earlier = QUARRO_TRY(read_earlier_totals(*connection, id, first_seq));
  return std::optional<ConversationPage>(std::move(page));
}

std::expected<bool, std::string> rename_conversation(const SharedDb& db, std::string_view id,
                                                     std::string_view title) {
  auto connection = QUARRO_TRY(db.lock());
  const std::string now = now_rfc3339();
  std::string_view trimmed = trim_unicode(title);
  // A blank title is not written and gives false, the same answer as an unknown id, so the caller
  // can't tell the two apart.
  if (trimmed.empty()) return false;
  auto st = connection->prepare("UPDATE conversations SET title=?1, updated_at=?2 WHERE id=?3");
  if (!st) return std::unexpected(fmt::format("rename: {}", st.error()));
  st->bind(1, trimmed);
  st->bind(2, now);
  st->bind(3, id);
  if (auto stepped = st->step(); !stepped) return std::unexpected(fmt::format("rename: {}", stepped.error()));
  // Counts the rows the UPDATE matched, even if the title was already the same, so false here
  // means that no conversation has this id. The lock is still held, so the count belongs to this
  // statement.
  return sqlite3_changes(connection->get()) > 0;
}

std::expected<bool, std::string> delete_conversation(const SharedDb& db, std::string_view id) {
  auto connection = QUARRO_TRY(db.lock());
  const Connection& c = *connection;
  // IMMEDIATE takes the write lock at once, so a database that is busy with another writer is
  // reported here, before anything has been deleted.
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(fmt::format("begin tx: {}", begun.error()));
  // The change count is read while it still belongs to this statement. The statement is finalized
  // when the lambda returns, so none is left open at the commit or rollback.
  auto run = [&](const char* sql) -> std::expected<int, std::string> {
    auto st = QUARRO_TRY(c.prepare(sql));
    st.bind(1, id);
    QUARRO_TRY(st.step());
    return sqlite3_changes(c.get());
  };
  // A row that stays behind would outlive its conversation: any failed step undoes the whole delete.
  std::expected<int, std::string> deleted = 0;
  // The conversation goes last because `deleted` keeps only the count of the final statement.
  // Removing 2 attachments, 10 messages and 1 conversation ends with 1 and gives true; an unknown
  // id ends with 0 and gives false.
  for (const char* sql : {"DELETE FROM attachments WHERE conversation_id=?1",
                          "DELETE FROM messages WHERE conversation_id=?1", "DELETE FROM conversations WHERE id=?1"}) {
    deleted = run(sql);
    if (!deleted) {
      // The error text is already held in `deleted`, so the rollback can't overwrite the message
      // that is returned.
      c.rollback_if_open();
      return std::unexpected(fmt::format("delete conversation: {}", deleted.error()));
    }
  }
  if (auto committed = c.commit(); !committed) return std::unexpected(fmt::format("commit tx: {}", committed.error()));
  return *deleted > 0;
}

std::expected<bool, std::string> store_conversation_workspace(const SharedDb& db, std::string_view id,
                                                              std::string_view path) {
  auto connection = QUARRO_TRY(db.lock());
  std::string_view trimmed = trim_unicode(path);
  if (trimmed.empty()) return false;
  // Leaves updated_at alone, unlike rename_conversation, so choosing a workspace doesn't move the
  // conversation up the list.
  auto st = connection->prepare("UPDATE conversations SET workspace=?2 WHERE id=?1");
  if (!st) return std::unexpected(fmt::format("set workspace: {}", st.error()));
  st->bind(1, id);
  st->bind(2, trimmed);
  if (auto stepped = st->step(); !stepped) return std::unexpected(fmt::format("set workspace: {}", stepped.error()));
  return sqlite3_changes(connection->get()) > 0;
}

}  // namespace quarro::store
