// Conversations: making, listing with totals, opening with messages, retitling, re-foldering and deleting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/shared_db.h"
#include "store/turn_model.h"

namespace quarro::store {

inline constexpr const char* kNewChatTitle = "New chat";

// The one argument of create_conversation: an object, or an array of one to four values.
struct CreateConversationRequest {
  std::string model;
  std::optional<std::string> title;
  std::optional<std::string> runner;
  std::optional<std::string> workspace;

  static std::expected<CreateConversationRequest, std::string> read_json(const nlohmann::json& value);
};

// One conversation with its totals over every message row.
struct ConversationSummary {
  std::optional<std::string> runner;
  std::string id;
  std::string title;
  std::string model;
  std::string created_at;
  std::string updated_at;
  std::uint64_t message_count = 0;
  std::uint64_t unpriced_messages = 0;
  double billed_cost = 0;
  double plan_cost = 0;
  double local_cost = 0;
  double unrecorded_cost = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t total_time_ms = 0;
  std::uint64_t total_output_tokens = 0;
  std::optional<std::string> workspace;
};

// One messages row; the front end receives its usage and cost members flat, beside the others.
struct StoredMessage {
  std::string id;
  std::string role;
  std::string content;
  std::string created_at;
  std::optional<std::string> model;
  std::optional<std::string> runner;
  Usage usage;  // reasoning_tokens is not stored
  MessageCost cost;
  std::optional<std::uint64_t> generating_ms;
  std::optional<std::uint64_t> generated_tokens;
  std::optional<std::string> cli_session_id;
  std::optional<std::string> cost_basis;
  std::uint64_t duration_ms = 0;
  std::optional<std::vector<TurnItem>> items;
  std::optional<std::vector<SubagentTranscript>> subagents;
  std::optional<std::string> status;
  std::optional<std::string> error;
};

struct ConversationDetail {
  ConversationSummary conversation;
  std::vector<StoredMessage> messages;  // ascending seq
};

// What the messages before a page add to the chat header's totals, so a page reader need not load
// them: counts of the rows a transcript shows (a running reply without content is not shown).
struct EarlierTotals {
  std::uint64_t messages = 0;
  std::uint64_t assistant_turns = 0;
  std::uint64_t tokens = 0;  // input + output + cache read + cache write
  std::uint64_t cache_read_tokens = 0;
  // Every earlier assistant row ran on the person's own hardware (true when there is none).
  bool own_hardware_only = true;
  // Sub-agents' money as the transcript sums it: billed, on a plan, and how many had no price.
  double subagent_billed = 0;
  double subagent_plan = 0;
  std::uint64_t subagent_unpriced = 0;
};

// The latest messages of a conversation before a point: what a transcript reads first, and as its
// reader scrolls back.
struct ConversationPage {
  ConversationSummary conversation;
  std::vector<StoredMessage> messages;  // ascending seq
  EarlierTotals earlier;                // of the messages before these
};

// A page holds at most this many messages, and stops adding them once its text passes the byte
// bound (it always holds one, however long).
inline constexpr std::size_t kMaxPageMessages = 500;
inline constexpr std::size_t kPageTextBytes = 4u << 20;

// What one message row adds to its conversation's totals.
struct MessageFigures {
  std::string_view role;
  std::optional<double> cost_total;
  std::optional<std::string_view> cost_basis;
  Usage usage;
  std::uint64_t duration_ms = 0;
};

// Adds one row to a summary's totals exactly as the summary query does: costs added in row order,
// counts with saturating_add.
void add_to_totals(ConversationSummary& summary, const MessageFigures& message);

nlohmann::ordered_json summary_to_json(const ConversationSummary& summary);
nlohmann::ordered_json stored_message_to_json(const StoredMessage& message);
nlohmann::ordered_json detail_to_json(const ConversationDetail& detail);
nlohmann::ordered_json page_to_json(const ConversationPage& page);

// Each takes the shared connection's lock for its own SQL only.
std::expected<ConversationSummary, std::string> create_conversation(const SharedDb& db,
                                                                    const CreateConversationRequest& request);
std::expected<std::vector<ConversationSummary>, std::string> list_conversations(const SharedDb& db);
// nullopt when there is no such conversation.
std::expected<std::optional<ConversationSummary>, std::string> load_conversation_summary(const SharedDb& db,
                                                                                         std::string_view id);
std::expected<std::optional<ConversationDetail>, std::string> load_conversation(const SharedDb& db,
                                                                                std::string_view id);
// At most `limit` (1 to kMaxPageMessages) of the latest messages before the message `before`, or
// the latest of all without it; nullopt when there is no such conversation. A `before` that is not a
// message of the conversation gives an empty page.
std::expected<std::optional<ConversationPage>, std::string> load_conversation_page(
    const SharedDb& db, std::string_view id, std::optional<std::string_view> before, std::size_t limit);
// False when the trimmed title is empty or no conversation has the id.
std::expected<bool, std::string> rename_conversation(const SharedDb& db, std::string_view id, std::string_view title);
// False when there was no such conversation.
std::expected<bool, std::string> delete_conversation(const SharedDb& db, std::string_view id);
// False when the trimmed path is empty or no conversation has the id; updated_at stays.
std::expected<bool, std::string> store_conversation_workspace(const SharedDb& db, std::string_view id,
                                                              std::string_view path);

// The conversation's own row with every total at zero; nullopt when there is no such conversation.
std::expected<std::optional<ConversationSummary>, std::string> read_conversation_row(const Connection& connection,
                                                                                     std::string_view id);

// The summary query over every conversation, most recently updated first.
std::string list_summary_sql();
// Makes the summary queries' SQL functions known to the connection (they are looked for on first use).
std::expected<void, std::string> register_summary_functions(const Connection& connection);
// One conversation's summary over a connection already held, inside or outside a transaction;
// nullopt when there is no such conversation.
std::expected<std::optional<ConversationSummary>, std::string> read_conversation_summary(const Connection& connection,
                                                                                         std::string_view id);

// One row of the summary query, columns in its select-list order.
std::expected<ConversationSummary, std::string> summary_from_row(const Statement& row);

}  // namespace quarro::store
