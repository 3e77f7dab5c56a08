// Each conversation's totals kept beside the history connection, so storing a turn answers the
// conversation's summary without re-reading every one of its messages.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/conversations.h"

namespace quarro::store {

// Rows one transaction wrote to a conversation, for the kept totals to follow.
struct TotalsChange {
  std::vector<MessageFigures> added;
  // A running reply (no cost, no counts) that the transaction filled in; counted among `added` again.
  bool running_reply_filled = false;
};

// The kept totals are a temporary table of the connection, so they end with it and go back with a
// rolled-back transaction. Every writer of a message row's role, cost or counts keeps them in step
// through these calls inside its own transaction; a write by another connection makes them stale,
// and they are then read whole again.

// Follows the change when totals are kept for the conversation; otherwise leaves it to the next read.
std::expected<void, std::string> follow_kept_totals(const Connection& connection, std::string_view conversation_id,
                                                    const TotalsChange& change);
// Drops the conversation's kept totals, for a change they cannot follow.
std::expected<void, std::string> forget_kept_totals(const Connection& connection, std::string_view conversation_id);
// The summary from the kept totals, or read whole and then kept; nullopt for an unknown conversation.
std::expected<std::optional<ConversationSummary>, std::string> kept_summary(const Connection& connection,
                                                                            std::string_view conversation_id);
// The conversation's message count when its totals are kept and fresh.
std::expected<std::optional<std::uint64_t>, std::string> kept_message_count(const Connection& connection,
                                                                             std::string_view conversation_id);

}  // namespace quarro::store
