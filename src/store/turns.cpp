/*
 * Stores conversation turns in SQLite and keeps trying those the history could not take. A turn
 * normally takes two steps: begin_turn writes the user's message and an empty assistant row marked
 * running, and a later append fills that row, or inserts both messages when the request names no
 * turn. A save prepares its values once, runs the transaction again while the database is busy,
 * then writes the activity log and answers the conversation's summary. UnsavedTurns queues
 * requests refused because of the history's condition and saves them oldest first, from the next
 * save, a retry thread or the final attempt at the program's end.
 */
#include "store/turns.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "base/try.h"
#include "base/uuid.h"
#include "store/activity_log.h"
#include "store/transcript_caps.h"

namespace quarro::store {
namespace {

using nlohmann::ordered_json;

// Counted in characters; the ellipsis after a shortened title comes on top of these.
constexpr std::size_t kTitleChars = 80;

template <class T>
using Result = std::expected<T, std::string>;

void warn(const std::string& line) {
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

// Runs one statement with its values bound in order; answers the rows it changed.
struct Value {
  // The kind tells which of the fields below counts; Blob shares the text field with Text. That
  // field is only a view, so the string behind it must live until run() has returned.
  enum class Kind { Null, Int, Real, Text, Blob } kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;
};
Value null_value() { return {}; }
Value int_value(std::int64_t v) { return {Value::Kind::Int, v, 0, {}}; }
Value text_value(std::string_view v) { return {Value::Kind::Text, 0, 0, v}; }
Value blob_value(std::string_view v) { return {Value::Kind::Blob, 0, 0, v}; }
// A missing value becomes SQL NULL, here and in the two helpers below.
Value opt_text(const std::optional<std::string>& v) { return v ? text_value(*v) : null_value(); }
// The cast keeps the value because read_count refuses anything above the largest signed 64-bit
// integer.
Value opt_count(const std::optional<std::uint64_t>& v) {
  return v ? int_value(static_cast<std::int64_t>(*v)) : null_value();
}
Value opt_real(const std::optional<double>& v) { return v ? Value{Value::Kind::Real, 0, *v, {}} : null_value(); }

// Values go to parameters ?1, ?2 and so on in list order, so the list must match the SQL's
// numbering. The answer is SQLite's change count, which leaves out rows changed by triggers and
// means something only after an INSERT, UPDATE or DELETE.
Result<int> run(const Connection& c, std::string_view sql, std::initializer_list<Value> values) {
  auto st = QUARRO_TRY(c.prepare(sql));
  int index = 1;
  for (const auto& v : values) {
    std::expected<void, std::string> bound;
    switch (v.kind) {
      case Value::Kind::Null: bound = st.bind(index, nullptr); break;
      case Value::Kind::Int: bound = st.bind(index, v.integer); break;
      case Value::Kind::Real: bound = st.bind(index, v.real); break;
      case Value::Kind::Text: bound = st.bind(index, v.text); break;
      case Value::Kind::Blob:
        bound = st.bind_blob(index, std::as_bytes(std::span(v.text.data(), v.text.size())));
        break;
    }
    // A value that cannot be bound ends the call before the statement has run.
    QUARRO_TRY(std::move(bound));
    ++index;
  }
  QUARRO_TRY(st.step());
  return sqlite3_changes(c.get());
}

// Run first in both transactions, so that an unknown id gives this message before anything has
// been written.
Result<void> require_conversation(const Connection& c, std::string_view id) {
  auto st = QUARRO_TRY(with_context(c.prepare("SELECT 1 FROM conversations WHERE id=?1"), "lookup conversation"));
  st.bind(1, id);
  if (!QUARRO_TRY(with_context(st.step(), "lookup conversation")))
    return std::unexpected(fmt::format("conversation not found: {}", id));
  return {};
}

// A count that cannot be read fails the turn: guessing 0 would give two rows the same place.
Result<std::int64_t> count_messages(const Connection& c, std::string_view id) {
  // The kept count first: one row instead of every message.
  auto kept = QUARRO_TRY(
      with_context(c.prepare("SELECT message_count FROM conversation_totals WHERE conversation_id=?1"), "count messages"));
  kept.bind(1, id);
  // A conversation without a kept total is not an error; its messages are counted one by one
  // instead.
  if (QUARRO_TRY(with_context(kept.step(), "count messages"))) return kept.column_int64(0);
  auto st =
      QUARRO_TRY(with_context(c.prepare("SELECT COUNT(*) FROM messages WHERE conversation_id=?1"), "count messages"));
  st.bind(1, id);
  if (!QUARRO_TRY(with_context(st.step(), "count messages"))) return std::unexpected(std::string("count messages: no row"));
  return st.column_int64(0);
}

// The caller supplies seq, the row's place in the conversation. Model and cost stay NULL and the
// counts are 0, so the row adds nothing to summed usage.
Result<void> insert_user_row(const Connection& c, std::string_view id, std::string_view conversation_id,
                             std::string_view content, std::string_view at, std::int64_t seq) {
  QUARRO_TRY(with_context(
      run(c,
          "INSERT INTO messages (id, conversation_id, role, content, created_at, model, cost_total, cost_source, "
          "input_tokens, output_tokens, duration_ms, seq) VALUES (?1, ?2, 'user', ?3, ?4, NULL, NULL, NULL, 0, 0, 0, ?5)",
          {text_value(id), text_value(conversation_id), text_value(content), text_value(at), int_value(seq)}),
      "insert user message"));
  return {};
}

// The place of an image is its index in the list, which keeps the order in which the images were
// handed over. The user's row must be written before this, as each attachment names it; a failure
// partway leaves it to the caller's rollback to remove the images already inserted.
Result<void> insert_attachments(const Connection& c, std::string_view conversation_id, std::string_view message_id,
                                const std::vector<StagedAttachment>& images) {
  const std::string at = now_rfc3339();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    QUARRO_TRY(with_context(
        run(c,
            "INSERT INTO attachments (id, conversation_id, message_id, seq, kind, media_type, name, width, "
            "height, byte_len, data, created_at) VALUES (?1, ?2, ?3, ?4, 'image', ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
            {text_value(image.id), text_value(conversation_id), text_value(message_id),
             int_value(static_cast<std::int64_t>(i)), text_value(image.media_type), opt_text(image.name),
             int_value(image.width), int_value(image.height), int_value(static_cast<std::int64_t>(image.data.size())),
             blob_value(image.data), text_value(at)}),
        "save attachment"));
  }
  return {};
}

std::string conversation_title(const Connection& c, std::string_view id) {
  auto st = c.prepare("SELECT title FROM conversations WHERE id=?1");
  if (!st) return kNewChatTitle;
  st->bind(1, id);
  auto stepped = st->step();
  if (!stepped || !*stepped) return kNewChatTitle;
  return st->column_text(0);
}

// A title other than the placeholder is kept. Otherwise the first line of the message is used,
// then the first image's name, then a count: a blank message with three images, the first unnamed,
// gives "3 images". If the placeholder is all that comes out, the next turn gets another chance to
// name the conversation.
std::string title_for_turn(const Connection& c, std::string_view id, std::string_view content,
                           const std::vector<StagedAttachment>& images) {
  std::string title = conversation_title(c, id);
  if (title != kNewChatTitle) return title;
  title = derive_title(content);
  if (title != kNewChatTitle || images.empty()) return title;
  if (images.front().name && !images.front().name->empty()) return derive_title(*images.front().name);
  return images.size() == 1 ? std::string("Image") : fmt::format("{} images", images.size());
}

// The runner is written even when absent, so a turn without one clears what the previous turn left
// there.
Result<void> update_conversation(const Connection& c, std::string_view id, std::string_view title,
                                 std::string_view model, std::string_view at, const std::optional<std::string>& runner) {
  QUARRO_TRY(with_context(run(c, "UPDATE conversations SET title=?1, model=?2, updated_at=?3, runner=?4 WHERE id=?5",
                              {text_value(title), text_value(model), text_value(at), opt_text(runner), text_value(id)}),
                          "update conversation"));
  return {};
}

// The context text is more than wording: judge_failure recognises a failed commit by it, so the
// two have to change together.
Result<void> commit_or_rollback(const Connection& c) { return with_context(c.commit(), "commit tx"); }

// The statements of begin_turn between BEGIN and COMMIT.
Result<void> open_turn(const Connection& c, const BeginTurnArgs& args, const BeginTurnReply& ids, std::string_view at,
                       const std::vector<StagedAttachment>& images) {
  QUARRO_TRY(require_conversation(c, args.conversation_id));
  // Has to come before the new assistant row is inserted, or it would mark that one interrupted
  // too. It leaves the conversation with one running row at most.
  QUARRO_TRY(with_context(run(c, "UPDATE messages SET status='interrupted' WHERE conversation_id=?1 AND status='running'",
                              {text_value(args.conversation_id)}),
                          "close previous open turn"));
  // The count is the next free place: after 6 messages, numbered 0 to 5, the user's row gets 6 and
  // the assistant's 7.
  auto n = QUARRO_TRY(count_messages(c, args.conversation_id));
  QUARRO_TRY(insert_user_row(c, ids.user_message_id, args.conversation_id, args.user_content, at, n));
  QUARRO_TRY(insert_attachments(c, args.conversation_id, ids.user_message_id, images));
  // The reply starts as an empty row marked running, which append_turn later finds by reply_id.
  // Its session id is NULL until attach_cli_session or the final fill sets it.
  QUARRO_TRY(with_context(run(c,
                              "INSERT INTO messages (id, conversation_id, role, content, created_at, model, input_tokens, "
                              "output_tokens, duration_ms, seq, status, runner, cli_session_id) "
                              "VALUES (?1, ?2, 'assistant', '', ?3, ?4, 0, 0, 0, ?5, 'running', ?6, ?7)",
                              {text_value(ids.reply_id), text_value(args.conversation_id), text_value(at),
                               text_value(args.model), int_value(n + 1), opt_text(args.runner), null_value()}),
                          "open assistant message"));
  const std::string title = title_for_turn(c, args.conversation_id, args.user_content, images);
  QUARRO_TRY(update_conversation(c, args.conversation_id, title, args.model, at, args.runner));
  return commit_or_rollback(c);
}

// Takes parameters 1 to 26, in the order of the values in fill_assistant_row; the WHERE clause
// behind it continues with 27 and 28. A column added here needs its value at the same position
// there and moves those two numbers. The row's created_at is replaced as well, so a finished reply
// carries the time it was stored, not the time its turn began.
constexpr const char* kFillAssignments =
    "content=?1, created_at=?2, model=?3, cost_total=?4, cost_source=?5, input_tokens=?6, output_tokens=?7, "
    "cache_read_tokens=?8, cache_write_tokens=?9, cost_basis=?10, duration_ms=?11, items=?12, subagents=?13, "
    "status=?14, error=?15, cost_input=?16, cost_output=?17, cost_cache_read=?18, cost_cache_write=?19, runner=?20, "
    "cache_write_5m_tokens=?21, cache_write_1h_tokens=?22, calls=?23, generating_ms=?24, generated_tokens=?25, "
    "cli_session_id=?26";

// What append_turn writes besides the request's own values.
struct PreparedTurn {
  // Each is nullopt where the column is to become NULL; for the status that means the turn ended
  // normally.
  std::optional<std::string> items;
  std::optional<std::string> subagents;
  std::optional<std::string> status;
  std::optional<std::string> error;
};

// Needs no database, so the capping and the JSON text are done before the connection is locked,
// and one result serves every try.
Result<PreparedTurn> prepare_turn(const AppendTurnRequest& r) {
  PreparedTurn p;
  if (r.items) {
    p.items = QUARRO_TRY(with_context(serialize_turn_items(cap_transcript_items(*r.items)), "serialize turn items"));
  }
  // An empty list of sub-agents is stored as NULL, unlike an empty list of items.
  if (r.subagents && !r.subagents->empty()) {
    p.subagents = QUARRO_TRY(with_context(serialize_subagent_transcripts(cap_subagent_transcripts(*r.subagents)),
                                          "serialize subagent transcripts"));
  }
  // Any other status, "running" included, becomes NULL. Filling a row therefore always takes it
  // out of the running state.
  if (r.status == "failed" || r.status == "interrupted") p.status = r.status;
  // An error text is kept only beside one of those two statuses, and it is capped like a long tool
  // result.
  if (p.status && r.error) p.error = cap_transcript_text(*r.error);
  return p;
}

// The caller's WHERE clause takes the row id as ?27 and the conversation as ?28. The answer is the
// number of rows filled, and 0 means that no row matched both.
Result<int> fill_assistant_row(const Connection& c, const AppendTurnRequest& r, const PreparedTurn& p,
                               std::string_view at, std::string_view sql_tail, std::string_view row_id) {
  const std::string sql = fmt::format("UPDATE messages SET {} {}", kFillAssignments, sql_tail);
  // The fifth value is derived: cost_source is "verified" when the request gives a total and NULL
  // when it gives none.
  return run(c, sql,
             {text_value(r.assistant_content), text_value(at), text_value(r.model), opt_real(r.cost.total),
              r.cost.total ? text_value("verified") : null_value(),
              int_value(static_cast<std::int64_t>(r.usage.input_tokens)),
              int_value(static_cast<std::int64_t>(r.usage.output_tokens)), opt_count(r.usage.cache_read_tokens),
              opt_count(r.usage.cache_write_tokens), text_value(cost_basis_name(r.cost_basis)),
              int_value(static_cast<std::int64_t>(r.duration_ms)), opt_text(p.items), opt_text(p.subagents),
              opt_text(p.status), opt_text(p.error), opt_real(r.cost.input), opt_real(r.cost.output),
              opt_real(r.cost.cache_read), opt_real(r.cost.cache_write), opt_text(r.runner),
              opt_count(r.usage.cache_write_5m_tokens), opt_count(r.usage.cache_write_1h_tokens), opt_count(r.usage.calls),
              opt_count(r.generating_ms), opt_count(r.generated_tokens), opt_text(r.cli_session_id),
              text_value(row_id), text_value(r.conversation_id)});
}

// The statements of append_turn between BEGIN and COMMIT. The summary it answers is nullopt when
// it could not be read; the turn is stored all the same.
Result<std::optional<ConversationSummary>> store_turn(const Connection& c, const AppendTurnRequest& r,
                                                      const PreparedTurn& p, std::string_view at) {
  QUARRO_TRY(require_conversation(c, r.conversation_id));
  auto n = QUARRO_TRY(count_messages(c, r.conversation_id));
  // The user's message was stored by begin_turn, so only the assistant row is written. It is found
  // by id and conversation, whatever its status: a reply that arrives after its row was marked
  // interrupted still lands in it.
  if (r.turn_id) {
    const int filled = QUARRO_TRY(with_context(
        fill_assistant_row(c, r, p, at, "WHERE id=?27 AND conversation_id=?28", *r.turn_id), "finish assistant message"));
    if (filled == 0) return std::unexpected(fmt::format("no open turn {} to finish", *r.turn_id));
  } else {
    // No row was opened beforehand, so both messages are added now. The assistant row goes in bare
    // and is then filled by the same UPDATE as an opened one, which leaves a single list of
    // columns to maintain.
    const std::string user_id = new_uuid_v4();
    const std::string reply_id = new_uuid_v4();
    QUARRO_TRY(insert_user_row(c, user_id, r.conversation_id, r.user_content, at, n));
    QUARRO_TRY(with_context(run(c,
                                "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) "
                                "VALUES (?1, ?2, 'assistant', '', ?3, ?4)",
                                {text_value(reply_id), text_value(r.conversation_id), text_value(at), int_value(n + 1)}),
                            "insert assistant message"));
    QUARRO_TRY(with_context(fill_assistant_row(c, r, p, at, "WHERE id=?27 AND conversation_id=?28", reply_id),
                            "fill assistant message"));
  }
  // No images are passed here, as those of an opened turn had their say in begin_turn.
  const std::string title = title_for_turn(c, r.conversation_id, r.user_content, {});
  QUARRO_TRY(update_conversation(c, r.conversation_id, title, r.model, at, r.runner));
  // The triggers have kept the totals in step with the rows just written.
  auto summary = read_conversation_summary(c, r.conversation_id);
  // The summary is a convenience for the caller, so failing to read it costs a warning and not the
  // turn.
  if (!summary) warn(fmt::format("could not read the conversation's totals: {}", summary.error()));
  // Commits after the summary was read, so the figures come from the same transaction as the rows
  // they describe.
  QUARRO_TRY(commit_or_rollback(c));
  return summary ? std::move(*summary) : std::optional<ConversationSummary>();
}

}  // namespace

ordered_json begin_turn_reply_to_json(const BeginTurnReply& reply) {
  ordered_json out = ordered_json::object();
  out["reply_id"] = reply.reply_id;
  out["user_message_id"] = reply.user_message_id;
  return out;
}

// Only the first line counts: "Fix login\r\nthanks" becomes "Fix login", while "\nHello" has an
// empty first line and gives the placeholder. A carriage return is dropped as part of the line
// ending, then surrounding white space is trimmed. A line of 100 characters ends as 80 and an
// ellipsis.
std::string derive_title(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (text.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  line = trim_unicode(line);
  if (line.empty()) return kNewChatTitle;
  if (count_chars(line) > kTitleChars) return std::string(cut_chars(line, kTitleChars)) + "…";
  return std::string(line);
}

std::expected<BeginTurnReply, std::string> begin_turn(const SharedDb& db, StagingMap& staging,
                                                      const BeginTurnArgs& args) {
  // The staging lock is taken and released here, before the db lock: the two are never held together.
  std::vector<StagedAttachment> images = staging.take(args.attachment_ids, kImagesPerMessage);
  // Wrapped in a lambda so that every early exit, a failed lock included, reaches the restore
  // below. The connection's guard ends with the lambda, so the staging area is touched again only
  // once the connection is free.
  auto opened = [&]() -> Result<BeginTurnReply> {
    auto connection = QUARRO_TRY(db.lock());
    const Connection& c = *connection;
    const std::string at = now_rfc3339();
    BeginTurnReply ids;
    ids.user_message_id = new_uuid_v4();
    ids.reply_id = new_uuid_v4();
    // Takes SQLite's write lock at the start, so no other connection can add a message between
    // counting the rows and inserting the new ones.
    QUARRO_TRY(with_context(c.exec("BEGIN IMMEDIATE"), "begin tx"));
    if (auto done = open_turn(c, args, ids, at, images); !done) {
      c.rollback_if_open();
      return std::unexpected(done.error());
    }
    return ids;
  }();
  // open_turn only reads the images, so they go back whole and the user can send the message
  // again.
  if (!opened) staging.restore(std::move(images));
  return opened;
}

namespace {

// Why one try of a save failed, and whether the history's condition (not the request) was the cause.
struct SaveFailure {
  std::string text;
  bool busy = false;      // another connection holds the write lock: worth trying again soon
  bool keepable = false;  // the history could not take the turn now (busy, full, failing disk)
};

// Judged by SQLite's primary result code where the failure happened; a failed COMMIT has rolled back
// since, so its message, which is SQLite's own text, tells.
SaveFailure judge_failure(std::string text, int code) {
  // A failed commit reads, for example, "commit tx: database is locked". The part after the prefix
  // equals SQLite's text for SQLITE_BUSY, so that code replaces the one passed in, and the failure
  // counts as both busy and keepable.
  constexpr std::string_view kCommit = "commit tx: ";
  if (std::string_view(text).starts_with(kCommit)) {
    const std::string_view cause = std::string_view(text).substr(kCommit.size());
    for (int known : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_FULL, SQLITE_IOERR, SQLITE_CANTOPEN})
      if (cause == sqlite3_errstr(known)) code = known;
  }
  // The text is moved only now because the comparison above looks at it through views.
  SaveFailure failure{std::move(text)};
  failure.busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  // A full disk is keepable but not busy: the turn may be queued for later, but the short retry
  // loop does not go round again for it.
  failure.keepable = failure.busy || code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_CANTOPEN;
  return failure;
}

// One try of append_turn's transaction.
std::expected<std::optional<ConversationSummary>, SaveFailure> store_once(const SharedDb& db,
                                                                          const AppendTurnRequest& request,
                                                                          const PreparedTurn& prepared) {
  auto connection = db.lock();
  // Neither flag is set, so a connection that cannot be locked is reported at once, without
  // another try and without queueing the turn.
  if (!connection) return std::unexpected(SaveFailure{connection.error()});
  const Connection& c = **connection;
  // Taken anew for each try, so a turn saved late carries the time of the try that succeeded.
  const std::string at = now_rfc3339();
  // The mask reduces an extended result code to its primary one: SQLITE_BUSY_SNAPSHOT, 517,
  // becomes 5, which is SQLITE_BUSY.
  if (auto begun = with_context(c.exec("BEGIN IMMEDIATE"), "begin tx"); !begun)
    return std::unexpected(judge_failure(begun.error(), sqlite3_errcode(c.get()) & 0xff));
  auto stored = store_turn(c, request, prepared, at);
  if (!stored) {
    const int code = sqlite3_errcode(c.get()) & 0xff;  // before the rollback answers for itself
    c.rollback_if_open();
    return std::unexpected(judge_failure(stored.error(), code));
  }
  return std::move(*stored);
}

// Tries the save again while the history is busy, until the deadline; the shared connection is free
// between tries.
std::expected<std::optional<ConversationSummary>, SaveFailure> store_until(
    const SharedDb& db, const AppendTurnRequest& request, const PreparedTurn& prepared,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  constexpr auto kPause = std::chrono::milliseconds(50);
  while (true) {
    auto stored = store_once(db, request, prepared);
    // Deadline and stop request are looked at only after a try, so even a deadline already past
    // allows exactly one. The callers that must not wait rely on this by passing the current time.
    if (stored || !stored.error().busy || std::chrono::steady_clock::now() >= deadline || stop.stop_requested())
      return stored;
    std::this_thread::sleep_for(kPause);
  }
}

// After the commit: the activity log's line and the summary.
AppendTurnResult finish_stored(const SharedDb& db, const std::filesystem::path& data_folder,
                               const AppendTurnRequest& request, const PreparedTurn& prepared,
                               std::optional<ConversationSummary> kept) {
  // Committed: from here on nothing may turn the answer into a failure, or a retry would store the turn twice.
  if (auto logged = append_turn_record(data_folder, request, prepared.status.value_or("ok"), prepared.error); !logged)
    warn(fmt::format("could not write the activity log line: {}", logged.error()));
  // The summary read inside the transaction is preferred. Without one it is read again through the
  // shared connection, which is possible because store_once has let go of its lock by now.
  if (kept) return kept;
  auto summary = load_conversation_summary(db, request.conversation_id);
  if (!summary) {
    warn(fmt::format("stored the turn but could not read the conversation summary: {}", summary.error()));
    return std::optional<ConversationSummary>();
  }
  // A missing summary still answers success, as an empty optional; callers have to expect that.
  if (!*summary) warn("stored the turn but could not read the conversation summary: conversation missing after append");
  return std::move(*summary);
}

// A whole save: the request's values, the tries, what follows the commit.
std::expected<std::optional<ConversationSummary>, SaveFailure> save_turn(const SharedDb& db,
                                                                         const std::filesystem::path& data_folder,
                                                                         const AppendTurnRequest& request,
                                                                         std::chrono::steady_clock::time_point deadline,
                                                                         std::stop_token stop = {}) {
  // A request that cannot be turned into column texts fails with both flags unset, so it is
  // neither tried again nor queued.
  auto prepared = prepare_turn(request);
  if (!prepared) return std::unexpected(SaveFailure{prepared.error()});
  auto stored = store_until(db, request, *prepared, deadline, stop);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto finished = finish_stored(db, data_folder, request, *prepared, std::move(*stored));
  if (!finished) return std::unexpected(SaveFailure{finished.error()});
  return std::move(*finished);
}

}  // namespace

// Waits out a busy database for up to busy_window and then fails with the text alone. Nothing is
// queued here; that is what UnsavedTurns::save adds.
AppendTurnResult append_turn(const SharedDb& db, const std::filesystem::path& data_folder,
                             const AppendTurnRequest& request, std::chrono::milliseconds busy_window) {
  auto saved = save_turn(db, data_folder, request, std::chrono::steady_clock::now() + busy_window);
  if (!saved) return std::unexpected(std::move(saved.error().text));
  return std::move(*saved);
}

// Saves the queued turns oldest first. It answers nullopt once the queue is empty, or the failure
// of the turn at which it had to stop. The caller must hold saving_: the front is copied here and
// popped only after its save, and no second drain may take it in between. The queue's own mutex is
// released during the save, so kept() need not wait for the database.
std::optional<std::string> UnsavedTurns::drain(const SharedDb& db, const std::filesystem::path& data_folder,
                                               std::chrono::steady_clock::time_point deadline) {
  while (true) {
    std::optional<AppendTurnRequest> next;
    {
      std::lock_guard lock(kept_mutex_);
      if (kept_.empty()) return std::nullopt;
      next = kept_.front();
    }
    auto saved = save_turn(db, data_folder, *next, deadline, stop_.get_token());
    // The turn stays at the front, so those behind it cannot overtake it.
    if (!saved && saved.error().keepable) return std::move(saved.error().text);
    // A failure caused by the turn itself would come back on every try and block the rest, so the
    // turn is dropped with a warning.
    if (!saved)
      warn(fmt::format("dropped a reply kept for saving in conversation {}: {}", next->conversation_id,
                       saved.error().text));
    // Reached by saved and dropped turns alike.
    std::lock_guard lock(kept_mutex_);
    kept_.pop_front();
  }
}

void UnsavedTurns::keep(const SharedDb& db, const std::filesystem::path& data_folder, const AppendTurnRequest& request) {
  {
    // Queueing and the check of retrying_ share one lock, the same under which the retry thread
    // sees an empty queue and clears the flag. So a new turn is either seen by the running thread
    // or finds the flag cleared and starts another one.
    std::lock_guard lock(kept_mutex_);
    if (kept_.size() < kMaxUnsavedTurns) kept_.push_back(request);
    else warn(fmt::format("could not keep a reply for saving in conversation {}: {} are kept already",
                          request.conversation_id, kMaxUnsavedTurns));
    if (retrying_) return;
    retrying_ = true;
  }
  // A retry thread that found nothing kept has ended or is ending: taking its place joins it at once.
  std::lock_guard lock(retries_mutex_);
  try {
    // The thread gets its own copies of the connection handle and the folder, because the
    // references passed in may end with the caller.
    retries_ = std::jthread(
        [this, db, folder = data_folder](std::stop_token stop) { retry_while_kept(stop, db, folder); });
  } catch (const std::system_error&) {
    // No thread to be had: the next turn, or the program's end, tries again.
    std::lock_guard kept_lock(kept_mutex_);
    retrying_ = false;
  }
}

// Pauses, tries the whole queue, and ends once nothing is kept or a stop is requested.
void UnsavedTurns::retry_while_kept(std::stop_token stop, SharedDb db, std::filesystem::path data_folder) {
  while (true) {
    {
      std::unique_lock lock(kept_mutex_);
      // The condition never holds, so only the end of the interval or a stop request ends the
      // wait; a spurious wake-up does not cut it short.
      retry_wake_.wait_for(lock, stop, retry_every_, [] { return false; });
      if (stop.stop_requested()) {
        // Turns still in the queue stay there for save_at_end.
        retrying_ = false;
        return;
      }
    }
    // Called without kept_mutex_ held, since the drain inside takes that mutex itself.
    save_kept(db, data_folder);
    std::lock_guard lock(kept_mutex_);
    if (kept_.empty()) {
      retrying_ = false;
      return;
    }
  }
}

AppendTurnResult UnsavedTurns::save(const SharedDb& db, const std::filesystem::path& data_folder,
                                    const AppendTurnRequest& request) {
  // One save at a time, from the drain to the queueing, which keeps replies in the order in which
  // their saves got in.
  std::lock_guard saving(saving_);
  // One deadline covers the older turns as well as this one, so a long queue does not multiply the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + busy_window_;
  // The caller hears of the failure even though the turn is now queued and may still be stored
  // later.
  const auto refused = [&](std::string failure) -> AppendTurnResult {
    keep(db, data_folder, request);
    return std::unexpected(std::move(failure));
  };
  // Turns kept earlier go first; while the history refuses them, this one waits behind them.
  if (auto failure = drain(db, data_folder, deadline)) return refused(std::move(*failure));
  auto saved = save_turn(db, data_folder, request, deadline, stop_.get_token());
  if (saved) return std::move(*saved);
  if (saved.error().keepable) return refused(std::move(saved.error().text));
  // Not queued: the cause lies outside the conditions expected to pass with time.
  return std::unexpected(std::move(saved.error().text));
}

// The last attempt. It ends the retry thread first, then tries the queue once without waiting, and
// answers how many turns are lost.
std::size_t UnsavedTurns::save_at_end(const SharedDb& db, const std::filesystem::path& data_folder) {
  stop_waiting();
  {
    // This lock must be released before saving_ is taken. save() takes them the other way round,
    // holding saving_ while keep() locks retries_mutex_, so holding both here could leave each
    // waiting for the other.
    std::lock_guard lock(retries_mutex_);
    // Joining a jthread does not ask it to stop; without this request the join would wait until
    // the queue ran empty.
    retries_.request_stop();
    if (retries_.joinable()) retries_.join();
  }
  std::lock_guard saving(saving_);
  const auto failure = drain(db, data_folder, std::chrono::steady_clock::now());
  // What is left is the turn the drain stopped at and everything queued behind it, so all of them
  // are reported with that one failure.
  std::lock_guard lock(kept_mutex_);
  for (const auto& turn : kept_)
    warn(fmt::format("a reply could not be saved before quitting and is lost: conversation {}, turn {}: {}",
                     turn.conversation_id, turn.turn_id.value_or("(stored whole, no open row)"),
                     failure.value_or("the history refused it")));
  return kept_.size();
}

// Never waits for another save: if one is under way, that save drains the queue itself. Any
// failure text is ignored, because the turns concerned are still queued and show in the count
// returned.
std::size_t UnsavedTurns::save_kept(const SharedDb& db, const std::filesystem::path& data_folder) {
  std::unique_lock saving(saving_, std::try_to_lock);
  if (saving.owns_lock() && kept() > 0) drain(db, data_folder, std::chrono::steady_clock::now());
  return kept();
}

std::size_t UnsavedTurns::kept() const {
  std::lock_guard lock(kept_mutex_);
  return kept_.size();
}

// Answers false when the turn is no longer running, and just the same when the lock or the
// statement fails. The value stands until the row is filled, which writes the session id of its
// own request.
bool attach_cli_session(const SharedDb& db, std::string_view turn_id, std::string_view session_id) {
  auto connection = db.lock();
  if (!connection) return false;
  auto changed = run(**connection, "UPDATE messages SET cli_session_id=?1 WHERE id=?2 AND status='running'",
                     {text_value(session_id), text_value(turn_id)});
  return changed && *changed > 0;
}

// Finding no running turn is a success that answers 0. Content already in the row is left alone.
std::expected<std::uint64_t, std::string> close_open_turn(const SharedDb& db, std::string_view conversation_id) {
  auto connection = QUARRO_TRY(db.lock());
  const int changed = QUARRO_TRY(
      with_context(run(*connection, "UPDATE messages SET status='interrupted' WHERE conversation_id=?1 AND status='running'",
                       {text_value(conversation_id)}),
                   "close open turn"));
  return static_cast<std::uint64_t>(changed);
}

// Like close_open_turn, but the text streamed so far replaces the row's content. The basis is
// written as a literal and must stay equal to cost_basis_name(CostBasis::Unrecorded).
std::expected<std::uint64_t, std::string> keep_open_turn_interrupted(const SharedDb& db,
                                                                     std::string_view conversation_id,
                                                                     std::string_view streamed) {
  auto connection = QUARRO_TRY(db.lock());
  const int changed = QUARRO_TRY(with_context(
      run(*connection,
          "UPDATE messages SET status='interrupted', content=?2, cost_basis='unrecorded' "
          "WHERE conversation_id=?1 AND status='running'",
          {text_value(conversation_id), text_value(streamed)}),
      "close open turn"));
  return static_cast<std::uint64_t>(changed);
}

std::expected<std::vector<std::string>, std::string> running_conversation_ids(const SharedDb& db) {
  auto connection = QUARRO_TRY(db.lock());
  auto st = QUARRO_TRY(with_context(
      connection->prepare("SELECT DISTINCT conversation_id FROM messages WHERE status='running' ORDER BY created_at DESC"),
      "prepare running"));
  std::vector<std::string> ids;
  for (bool first = true;; first = false) {
    auto stepped = st.step();
    if (!stepped) {
      // Failing before the first row is an error; a failure later on ends the list, and the ids
      // read until then are returned.
      if (first) return std::unexpected(fmt::format("query running: {}", stepped.error()));
      break;
    }
    if (!*stepped) break;
    if (!st.column_is_null(0)) ids.push_back(st.column_text(0));
  }
  return ids;
}

// Spares no conversation, so it belongs at a moment when no turn is in progress; a reply still
// streaming would be marked as well.
std::expected<std::uint64_t, std::string> interrupt_all_running_turns(const SharedDb& db) {
  auto connection = QUARRO_TRY(db.lock());
  const int changed = QUARRO_TRY(with_context(
      run(*connection, "UPDATE messages SET status='interrupted' WHERE status='running'", {}), "sweep interrupted turns"));
  return static_cast<std::uint64_t>(changed);
}

}  // namespace quarro::store
