// The turn lifecycle: opening a turn with its staged images, linking an outside session, finishing
// it, and finding and closing turns still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/attachments.h"
#include "store/conversations.h"
#include "store/shared_db.h"
#include "store/turn_model.h"

namespace quarro::store {

// Only the first this-many attachment ids of a message are looked at.
inline constexpr std::size_t kImagesPerMessage = 10;

struct BeginTurnArgs {
  std::string conversation_id;
  std::string user_content;
  std::string model;
  std::optional<std::string> runner;
  std::vector<std::string> attachment_ids;
};

struct BeginTurnReply {
  std::string reply_id;
  std::string user_message_id;
};
nlohmann::ordered_json begin_turn_reply_to_json(const BeginTurnReply& reply);

// Stores the user row with its images and a running assistant row in one transaction. Images it
// took go back to staging when it fails.
std::expected<BeginTurnReply, std::string> begin_turn(const SharedDb& db, StagingMap& staging,
                                                      const BeginTurnArgs& args);

// How long a turn's save goes on trying while another program holds the history's write lock; each
// try itself waits the connection's busy timeout.
inline constexpr std::chrono::milliseconds kBusySaveWindow = std::chrono::minutes(1);
// At most this many finished turns are kept in memory while the history cannot take them.
inline constexpr std::size_t kMaxUnsavedTurns = 64;
// While any turn is kept, the kept turns are tried again this often.
inline constexpr std::chrono::milliseconds kKeptRetryEvery = std::chrono::seconds(5);

using AppendTurnResult = std::expected<std::optional<ConversationSummary>, std::string>;

// Fills the assistant row (or stores a whole turn without turn_id), then logs the line in the data
// folder's activity log. While the history is busy it tries again, for up to `busy_window`, with the
// shared connection released in between. Once the transaction has committed the answer is success:
// the fresh summary, or nullopt (with a warning on standard error) when it could not be read.
AppendTurnResult append_turn(const SharedDb& db, const std::filesystem::path& data_folder,
                             const AppendTurnRequest& request, std::chrono::milliseconds busy_window = kBusySaveWindow);

// The saves of finished turns, so that an answered reply is not lost while the history cannot take it
// (busy past the window, a full disk, a failing one): such a turn is kept here, its save answered with
// the failure, and saved before any later turn is saved or opened, in the order they came. A failure
// of the request itself (an unknown conversation or turn) is answered and not kept. While any are
// kept they are tried again every `retry_every` on a thread of their own, and once more at the
// program's end (save_at_end).
class UnsavedTurns {
 public:
  explicit UnsavedTurns(std::chrono::milliseconds busy_window = kBusySaveWindow,
                        std::chrono::milliseconds retry_every = kKeptRetryEvery)
      : busy_window_(busy_window), retry_every_(retry_every) {}
  UnsavedTurns(const UnsavedTurns&) = delete;
  UnsavedTurns& operator=(const UnsavedTurns&) = delete;

  // append_turn after the turns kept before it.
  AppendTurnResult save(const SharedDb& db, const std::filesystem::path& data_folder, const AppendTurnRequest& request);
  // Tries each kept turn once, unless a save is under way (which saves them itself); answers how
  // many are still kept.
  std::size_t save_kept(const SharedDb& db, const std::filesystem::path& data_folder);
  std::size_t kept() const;
  // Saves under way stop waiting for a busy history (they answer and keep their turn as above), and
  // later ones try once: for the program's end.
  void stop_waiting() { stop_.request_stop(); }
  // For the program's end: ends the retries, tries each kept turn once more, and reports each one
  // still refused on standard error by conversation and turn. Answers how many are left unsaved.
  std::size_t save_at_end(const SharedDb& db, const std::filesystem::path& data_folder);

 private:
  // Saves kept turns in order until one fails for the history's sake; answers that failure.
  std::optional<std::string> drain(const SharedDb& db, const std::filesystem::path& data_folder,
                                   std::chrono::steady_clock::time_point deadline);
  // Keeps a turn the history refused, and starts the retries if none run.
  void keep(const SharedDb& db, const std::filesystem::path& data_folder, const AppendTurnRequest& request);
  void retry_while_kept(std::stop_token stop, SharedDb db, std::filesystem::path data_folder);

  const std::chrono::milliseconds busy_window_;
  const std::chrono::milliseconds retry_every_;
  std::stop_source stop_;
  std::mutex saving_;  // held through a save, so that turns reach the history in the order kept
  mutable std::mutex kept_mutex_;
  std::deque<AppendTurnRequest> kept_;
  bool retrying_ = false;  // under kept_mutex_: the retry thread runs and will look at kept_ again
  std::condition_variable_any retry_wake_;
  std::mutex retries_mutex_;  // guards retries_ itself
  std::jthread retries_;      // last: stopped and joined before the rest goes
};

// True when a running assistant row took the session id; every failure is false.
bool attach_cli_session(const SharedDb& db, std::string_view turn_id, std::string_view session_id);

// Marks the conversation's running reply interrupted; answers the rows changed.
std::expected<std::uint64_t, std::string> close_open_turn(const SharedDb& db, std::string_view conversation_id);
// The same for a turn the program ends: the reply keeps the text it streamed, and its cost, which
// nothing reported, is "unrecorded", as a turn the person stops is saved.
std::expected<std::uint64_t, std::string> keep_open_turn_interrupted(const SharedDb& db,
                                                                     std::string_view conversation_id,
                                                                     std::string_view streamed);
// Conversations with a running assistant row, newest first.
std::expected<std::vector<std::string>, std::string> running_conversation_ids(const SharedDb& db);
// Every running row becomes interrupted; answers the rows changed. For the start-up sweep.
std::expected<std::uint64_t, std::string> interrupt_all_running_turns(const SharedDb& db);

// A conversation still called "New chat" takes its name from the first line of the message.
std::string derive_title(std::string_view text);

}  // namespace quarro::store
