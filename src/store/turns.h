// The turn lifecycle: opening a turn with its staged images, linking an outside session, finishing
// it, and finding and closing turns still running.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Fills the assistant row (or stores a whole turn without turn_id), then logs the line in the data
// folder's activity log. Once the transaction has committed the answer is success: the fresh summary,
// or nullopt (with a warning on standard error) when it could not be read.
std::expected<std::optional<ConversationSummary>, std::string> append_turn(const SharedDb& db,
                                                                           const std::filesystem::path& data_folder,
                                                                           const AppendTurnRequest& request);

// True when a running assistant row took the session id; every failure is false.
bool attach_cli_session(const SharedDb& db, std::string_view turn_id, std::string_view session_id);

// Marks the conversation's running reply interrupted; answers the rows changed.
std::expected<std::uint64_t, std::string> close_open_turn(const SharedDb& db, std::string_view conversation_id);
// Conversations with a running assistant row, newest first.
std::expected<std::vector<std::string>, std::string> running_conversation_ids(const SharedDb& db);
// Every running row becomes interrupted; answers the rows changed. For the start-up sweep.
std::expected<std::uint64_t, std::string> interrupt_all_running_turns(const SharedDb& db);

// A conversation still called "New chat" takes its name from the first line of the message.
std::string derive_title(std::string_view text);

}  // namespace quarro::store
