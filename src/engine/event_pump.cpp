/*
 * Carries a session's events from its runner to the front end in two stages. relay_events merges
 * text deltas, tells the change sweeper about tool results and turn ends, and hands the events on
 * through `pump`. pump_harness_events drains a channel, keeps the open question in the database,
 * follows the reply text and emits to the sink. StreamedReplies holds that text under a mutex;
 * once it is ended the pump emits nothing more, but still keeps the question rows up to date.
 */
#include "engine/event_pump.h"

#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "base/try.h"
#include "guard/risk.h"

namespace quarro::engine {

namespace {

// A conversation has at most one row. A newer question overwrites every other column, request_id
// included, so a later delete by the older id no longer finds it.
std::expected<void, std::string> write_question(const store::Connection& connection, std::string_view conversation_id,
                                                const std::optional<std::string>& cli_session_id,
                                                const guard::QuestionPrompt& prompt) {
  auto statement = QUARRO_TRY(connection.prepare(
      "INSERT INTO pending_questions\n"
      "                 (conversation_id, request_id, tool_use_id, runner, cli_session_id,\n"
      "                  questions, asked_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
      "             ON CONFLICT(conversation_id) DO UPDATE SET\n"
      "                 request_id     = excluded.request_id,\n"
      "                 tool_use_id    = excluded.tool_use_id,\n"
      "                 runner         = excluded.runner,\n"
      "                 cli_session_id = excluded.cli_session_id,\n"
      "                 questions      = excluded.questions,\n"
      "                 asked_at       = excluded.asked_at"));
  QUARRO_TRY(statement.bind(1, conversation_id));
  QUARRO_TRY(statement.bind(2, std::string_view(prompt.id)));
  if (prompt.tool_use_id) {
    QUARRO_TRY(statement.bind(3, std::string_view(*prompt.tool_use_id)));
  } else {
    QUARRO_TRY(statement.bind(3, nullptr));
  }
  QUARRO_TRY(statement.bind(4, std::string_view(prompt.runner)));
  if (cli_session_id) {
    QUARRO_TRY(statement.bind(5, std::string_view(*cli_session_id)));
  } else {
    QUARRO_TRY(statement.bind(5, nullptr));
  }
  // The whole prompt is stored as one JSON text, not just its questions.
  QUARRO_TRY(statement.bind(6, std::string_view(to_json_text(guard::question_prompt_to_json(prompt)))));
  QUARRO_TRY(statement.bind(7, std::string_view(now_rfc3339())));
  QUARRO_TRY(statement.step());
  return {};
}

// An id that was replaced or already deleted matches no row, which still counts as success.
std::expected<void, std::string> delete_question(const store::Connection& connection, std::string_view request_id) {
  auto statement = QUARRO_TRY(connection.prepare("DELETE FROM pending_questions WHERE request_id=?1"));
  QUARRO_TRY(statement.bind(1, request_id));
  QUARRO_TRY(statement.step());
  return {};
}

// A sub-agent's done carries the id of the tool call that started it and must not end the main
// turn.
bool is_main_done(const HarnessEvent& event) {
  const auto* done = std::get_if<guard::DoneEvent>(&event);
  return done && !done->parent_tool_use_id;
}

}  // namespace

std::expected<void, std::string> remember_question(const store::SharedDb& db, std::string_view conversation_id,
                                                   const std::optional<std::string>& cli_session_id,
                                                   const guard::QuestionPrompt& prompt) {
  // A failed lock returns its own text; the context is added only to errors of the write.
  auto connection = QUARRO_TRY(db.lock());
  return with_context(write_question(*connection, conversation_id, cli_session_id, prompt), "remember question");
}

std::expected<void, std::string> forget_question(const store::SharedDb& db, std::string_view request_id) {
  auto connection = QUARRO_TRY(db.lock());
  return with_context(delete_question(*connection, request_id), "forget question");
}

std::expected<nlohmann::ordered_json, std::string> read_pending_question(const store::SharedDb& db,
                                                                         std::string_view conversation_id) {
  auto connection = QUARRO_TRY(db.lock());
  auto read = [&]() -> std::expected<nlohmann::ordered_json, std::string> {
    auto statement = QUARRO_TRY(connection->prepare(
        "SELECT conversation_id, request_id, tool_use_id, runner, cli_session_id,\n"
        "                    questions, asked_at\n"
        "             FROM pending_questions WHERE conversation_id=?1"));
    QUARRO_TRY(statement.bind(1, conversation_id));
    // No pending question is a JSON null, not an error, so callers have to check for null before
    // reading fields.
    if (!QUARRO_TRY(statement.step())) return nlohmann::ordered_json();
    // Both SQL NULL and an empty string come out as JSON null.
    auto text_or_null = [&](int column) {
      auto text = statement.column_is_null(column) ? std::string() : statement.column_text(column);
      return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
    };
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["conversation_id"] = statement.column_text(0);
    row["request_id"] = statement.column_text(1);
    row["tool_use_id"] = text_or_null(2);
    row["runner"] = statement.column_text(3);
    row["cli_session_id"] = text_or_null(4);
    // Handed on as the stored JSON text, not parsed.
    row["questions"] = statement.column_text(5);
    row["asked_at"] = statement.column_text(6);
    return row;
  };
  auto row = read();
  if (!row) return std::unexpected(fmt::format("read pending question: {}", row.error()));
  return row;
}

// Compacts in place, with `kept` as the write position. Deltas "a" and "b", a tool call and a
// delta "c" become "ab", the call and "c": only neighbours with the same parent merge, so text
// never moves across another event or between agents.
void coalesce_deltas(std::vector<HarnessEvent>& events) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (kept > 0) {
      auto* last = std::get_if<guard::DeltaEvent>(&events[kept - 1]);
      const auto* next = std::get_if<guard::DeltaEvent>(&events[i]);
      if (last && next && last->parent_tool_use_id == next->parent_tool_use_id) {
        // `kept` stays where it is, so a third delta joins the same event.
        last->text += next->text;
        continue;
      }
    }
    // The test avoids moving an event onto itself, which could empty it.
    if (kept != i) events[kept] = std::move(events[i]);
    ++kept;
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
}

// Runs until the channel yields nothing more or `stop` is requested, and closes the sweeper on
// both ways out. The pointers taken from an event are used only before it is moved into `pump`.
void relay_events(EventChannel& runner_events, changes::ChangeSweeperLink sweeper, EventSender pump,
                  std::stop_token stop, SweepAfter sweep_after) {
  // Calls seen whose tool only reads: their results need no sweep.
  std::unordered_set<std::string> reading_calls;
  bool files_may_have_changed = false;
  // The turn has just been counted ended, and nothing of a turn came since.
  bool just_ended = false;
  std::vector<HarnessEvent> ready;
  while (runner_events.recv_ready(ready, stop)) {
    coalesce_deltas(ready);
    for (auto& event : ready) {
      const auto* error_event = std::get_if<guard::ErrorEvent>(&event);
      const bool error = error_event != nullptr;
      // An error after which the runner goes on with the turn does not end it: the agent's later
      // changes are still its own.
      const bool ending_error = error && !error_event->leaves_turn_running;
      // Notes, mode changes, errors and a main done leave the flag set. So after an ending error,
      // a note and then a done, the done does not end the turn a second time.
      if (!error && !is_main_done(event) && !std::holds_alternative<guard::NoteEvent>(event) &&
          !std::holds_alternative<guard::RunnerModeEvent>(event))
        just_ended = false;
      if (const auto* use = std::get_if<guard::ToolUseEvent>(&event)) {
        // Remembered by id because the result event is matched to its call only through that id.
        if (guard::tool_risk(use->name, use->input) == guard::Risk::Read) reading_calls.insert(use->id);
      } else if (const auto* result = std::get_if<guard::ToolResultEvent>(&event)) {
        // Erasing returns 0 for an id not in the set, so a result whose call was not seen as
        // reading counts as a possible change.
        if (reading_calls.erase(result->tool_use_id) == 0) {
          files_may_have_changed = true;
          sweeper.nudge();
        }
      } else if ((is_main_done(event) || (ending_error && sweeper.turn_running())) && !just_ended) {
        // A turn ends at the main agent's done, or at an error that comes without one (a runner that
        // lost its program or its stream), as the front end ends it; a done right after that error
        // ends the same turn. The sweeper sends its last "changed" before it answers, so that count
        // reaches the front end first.
        if (files_may_have_changed || sweep_after == SweepAfter::EveryTurn)
          sweeper.final_count(changes::kFinalCountLimit, stop);
        // Both are per turn: a reading call that never got its result must not linger into the
        // next one.
        files_may_have_changed = false;
        reading_calls.clear();
        sweeper.turn_ended();
        just_ended = true;
      }
      // Comes after the sweeper's work, so a turn's last count is sent before the event that ends
      // it. When the receiving end is gone there is no one left to count for.
      if (!pump.send(std::move(event), stop)) {
        sweeper.close();
        return;
      }
    }
    ready.clear();
  }
  sweeper.close();
}

// `streaming` holds the deltas since the last full text and `shown` the finished texts. Deltas
// "Hel" and "lo" followed by the text "Hello" leave "Hello" in `shown` and nothing in `streaming`;
// keeping both would double it. Sub-agents' text is left out.
void StreamedReplies::follow(const std::string& conversation_id, const HarnessEvent& event) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  if (const auto* delta = std::get_if<guard::DeltaEvent>(&event)) {
    if (!delta->parent_tool_use_id) replies_[conversation_id].streaming += delta->text;
  } else if (const auto* text = std::get_if<guard::TextEvent>(&event)) {
    if (text->parent_tool_use_id) return;
    auto& reply = replies_[conversation_id];
    reply.shown += text->text;
    reply.streaming.clear();
  } else if (const auto* error = std::get_if<guard::ErrorEvent>(&event)) {
    if (!error->leaves_turn_running) replies_.erase(conversation_id);
  } else if (is_main_done(event)) {
    replies_.erase(conversation_id);
  }
}

// Drops text left by a turn that stopped without a done or an ending error, which would otherwise
// run into the new reply.
void StreamedReplies::turn_begins(const std::string& conversation_id) {
  std::lock_guard lock(mutex_);
  if (!ended_) replies_.erase(conversation_id);
}

// Freezes the texts instead of clearing them, so text_of still answers with what had arrived by
// then.
void StreamedReplies::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

bool StreamedReplies::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string StreamedReplies::text_of(const std::string& conversation_id) const {
  std::lock_guard lock(mutex_);
  const auto it = replies_.find(conversation_id);
  return it == replies_.end() ? std::string() : it->second.shown + it->second.streaming;
}

// Without `replies` each event is emitted; with it, only those handled before its end.
void pump_harness_events(const SinkSource& sink, std::string conversation_id,
                         std::optional<std::string> cli_session_id, EventChannel& events, store::SharedDb db,
                         std::stop_token stop, std::shared_ptr<StreamedReplies> replies) {
  // Only rows this pump wrote are its to clear at the end; another session may own a newer one.
  std::set<std::string> stored;
  std::vector<HarnessEvent> ready;
  while (events.recv_ready(ready, stop)) {
    coalesce_deltas(ready);
    for (const auto& event : ready) {
      if (const auto* asked = std::get_if<guard::QuestionAskedEvent>(&event)) {
        // A failed write is passed over: the question still reaches the front end, and its id is
        // not put among those to clear.
        if (remember_question(db, conversation_id, cli_session_id, asked->question)) stored.insert(asked->question.id);
      } else if (const auto* expired = std::get_if<guard::QuestionExpiredEvent>(&event)) {
        (void)forget_question(db, expired->id);
        stored.erase(expired->id);
      }
      if (replies) {
        // Placed after the question handling so that rows are still written and removed once the
        // replies have ended.
        if (replies->ended()) continue;
        replies->follow(conversation_id, event);
      }
      // The sink is asked for again at each event, since it may be absent at one and present at
      // the next; without one the event is not emitted.
      if (EventSink* target = sink ? sink() : nullptr) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["id"] = conversation_id;
        payload["event"] = guard::harness_event_to_json(event);
        try {
          target->emit(kStreamEventName, payload);
        } catch (...) {
          // A window that cannot take the event does not stop the session's stream.
        }
      }
    }
    ready.clear();
  }
  // Deleting by request id leaves alone a newer row that another session has written for the same
  // conversation.
  for (const auto& id : stored) (void)forget_question(db, id);
}

}  // namespace quarro::engine
