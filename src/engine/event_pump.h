// Carries a session's events to the front end: the relay keeps the change sweeper informed and its
// final count ahead of each turn's `done`; the pump keeps the waiting question stored, follows what
// each open turn streamed, and emits.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/change_sweeper.h"
#include "engine/event_sink.h"
#include "engine/session.h"
#include "store/shared_db.h"

namespace quarro::engine {

inline constexpr std::string_view kStreamEventName = "harness-stream-event";

// Upserts the conversation's waiting question. Errors: "db lock: {}", "remember question: {}".
std::expected<void, std::string> remember_question(const store::SharedDb& db, std::string_view conversation_id,
                                                   const std::optional<std::string>& cli_session_id,
                                                   const guard::QuestionPrompt& prompt);

// Deletes the stored question with this request id. Errors: "db lock: {}", "forget question: {}".
std::expected<void, std::string> forget_question(const store::SharedDb& db, std::string_view request_id);

// The stored question of a conversation as the `pending_question` command answers it, or null.
// Errors: "db lock: {}", "read pending question: {}".
std::expected<nlohmann::ordered_json, std::string> read_pending_question(const store::SharedDb& db,
                                                                         std::string_view conversation_id);

// Joins each run of consecutive deltas of the same agent into one delta, in place; the text and the
// order of everything else stay as they were.
void coalesce_deltas(std::vector<HarnessEvent>& events);

// Which turns end with a sweep. Every tool of quarro's own runner is seen by the relay; an outside
// agent program can also change files where no tool event shows it (its hooks, its own files).
enum class SweepAfter { ToolsThatCanChangeFiles, EveryTurn };

// Forwards every event in order, consecutive deltas joined. Only a tool that can change files nudges
// the sweeper; a result whose call went unseen counts as one. A turn's end (the main agent's `done`,
// or an error that ends a running turn without one; an error the runner goes on after is no end)
// waits for the final count when such a tool ran in its turn, or after every turn with
// SweepAfter::EveryTurn. Ends when the runner's stream closes or the pump has gone; closes the sweeper.
void relay_events(EventChannel& runner_events, changes::ChangeSweeperLink sweeper, EventSender pump,
                  std::stop_token stop = {}, SweepAfter sweep_after = SweepAfter::ToolsThatCanChangeFiles);

// What the open turn of each conversation has streamed of its main reply, as the chat page shows it:
// its text pieces, then the text streamed since the last. The program's end keeps it with the turn,
// since the page that would have saved it is going away.
class StreamedReplies {
 public:
  // Follows one event of the conversation; a turn's end (its main `done`, an error that ends it)
  // forgets its text. Nothing changes once the program ends.
  void follow(const std::string& conversation_id, const HarnessEvent& event);
  // A new turn of the conversation starts from nothing.
  void turn_begins(const std::string& conversation_id);
  // The program is ending: every text stays as it is now, and no event is to reach the page any
  // more, so that no turn the end stops is saved by the page as well.
  void end();
  bool ended() const;
  std::string text_of(const std::string& conversation_id) const;

 private:
  struct Reply {
    std::string shown;      // the text pieces so far
    std::string streaming;  // streamed since the last piece
  };
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::map<std::string, Reply, std::less<>> replies_;
};

// Where the pump finds the front end at the moment of each emit; null drops the event.
using SinkSource = std::function<EventSink*()>;

// Emits {"id", "event"} for every event until the stream closes, consecutive deltas that piled up
// while the sink was busy joined into one. A `question_asked` is stored before
// its emit and its row deleted on `question_expired`; at the end, the rows it stored still standing
// are deleted. Database failures are ignored. `replies` (when given) follows every event, and once
// it has ended nothing more is emitted.
void pump_harness_events(const SinkSource& sink, std::string conversation_id,
                         std::optional<std::string> cli_session_id, EventChannel& events, store::SharedDb db,
                         std::stop_token stop = {}, std::shared_ptr<StreamedReplies> replies = nullptr);

}  // namespace quarro::engine
