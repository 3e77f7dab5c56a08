// The records that describe a finished turn (items, sub-agent transcripts, usage, cost and its basis,
// fold information, the append request), with their lenient readers and fixed writers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarro::store {

// One step of a turn's transcript. The readers take any kind and any mix of members.
struct TurnItem {
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<nlohmann::json> input;  // a JSON null reads as absent
  std::optional<std::string> tool_use_id;
  std::optional<bool> is_error;
  std::optional<std::string> content;

  static std::expected<TurnItem, std::string> read_json(const nlohmann::json& value);
  bool operator==(const TurnItem&) const = default;
};

// Token counts of one model call or of several added up.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_tokens{};
  std::optional<std::uint64_t> cache_write_tokens{};
  std::optional<std::uint64_t> cache_write_5m_tokens{};
  std::optional<std::uint64_t> cache_write_1h_tokens{};
  std::optional<std::uint64_t> calls{};
  std::optional<std::uint64_t> reasoning_tokens{};

  static std::expected<Usage, std::string> read_json(const nlohmann::json& value);
  bool operator==(const Usage&) const = default;
};

// The price of a usage record in US dollars. A whole Cost is absent when no price is known; 0 means free.
struct Cost {
  double input_cost = 0;
  double output_cost = 0;
  std::optional<double> cache_read_cost;
  std::optional<double> cache_write_cost;
  double total = 0;

  static std::expected<Cost, std::string> read_json(const nlohmann::json& value);
  bool operator==(const Cost&) const = default;
};

// The cost figures of one turn as a message row keeps them: unlike a Cost, each may be missing on
// its own. Written and read flat, as cost_total, cost_input, cost_output, cost_cache_read and
// cost_cache_write.
struct MessageCost {
  std::optional<double> total;
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cache_read;
  std::optional<double> cache_write;

  bool operator==(const MessageCost&) const = default;
};

// How a cost was arrived at; written everywhere as its name.
enum class CostBasis { Billed, ApiEquivalent, OwnHardware, Unrecorded };

std::string_view cost_basis_name(CostBasis basis);
// From a JSON name, or an object with one such member whose value is null.
std::expected<CostBasis, std::string> read_cost_basis(const nlohmann::json& value);

// The fold model's summary call for a sub-agent's report.
struct FoldInfo {
  std::string model;
  Usage usage;
  std::optional<Cost> cost;
  CostBasis cost_basis = CostBasis::Unrecorded;

  static std::expected<FoldInfo, std::string> read_json(const nlohmann::json& value);
  bool operator==(const FoldInfo&) const = default;
};

// What one sub-agent started by a tool call of the turn said and did.
struct SubagentTranscript {
  std::string agent_tool_use_id;
  std::string name;
  std::string content;
  std::vector<TurnItem> items;
  std::optional<std::string> model;
  std::optional<Usage> usage;
  std::optional<Cost> cost;
  CostBasis cost_basis = CostBasis::Unrecorded;
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<FoldInfo> fold;

  static std::expected<SubagentTranscript, std::string> read_json(const nlohmann::json& value);
  bool operator==(const SubagentTranscript&) const = default;
};

// One finished turn as the front end hands it to append_turn; only ever read. Its usage and cost
// members arrive flat, beside the others.
struct AppendTurnRequest {
  std::string conversation_id;
  std::string user_content;
  std::string assistant_content;
  std::string model;
  Usage usage;
  MessageCost cost;
  std::optional<std::uint64_t> generating_ms;
  std::optional<std::uint64_t> generated_tokens;
  std::optional<std::string> turn_id;
  std::optional<std::string> cli_session_id;
  CostBasis cost_basis = CostBasis::Unrecorded;
  std::uint64_t duration_ms = 0;
  std::optional<std::vector<TurnItem>> items;
  std::optional<std::vector<SubagentTranscript>> subagents;
  std::optional<std::string> runner;
  std::optional<std::string> status;
  std::optional<std::string> error;

  static std::expected<AppendTurnRequest, std::string> read_json(const nlohmann::json& value);
};

// Counts are stored in SQLite's signed integers, so a reader refuses any above this.
inline constexpr std::uint64_t kLargestCount = 9223372036854775807ULL;

// A count member: a JSON integer from 0 to kLargestCount.
std::expected<std::uint64_t, std::string> read_count(const nlohmann::json& value);

// A stored column's text; nullopt for anything that does not read whole (never reported).
std::optional<std::vector<TurnItem>> parse_items_column(std::string_view text);
std::optional<std::vector<SubagentTranscript>> parse_subagents_column(std::string_view text);

// Writers: members in declared order; see each record for which are left out or written as null.
nlohmann::ordered_json turn_item_to_json(const TurnItem& item);
nlohmann::ordered_json turn_items_to_json(const std::vector<TurnItem>& items);
nlohmann::ordered_json usage_to_json(const Usage& usage);
nlohmann::ordered_json cost_to_json(const std::optional<Cost>& cost);
nlohmann::ordered_json fold_info_to_json(const FoldInfo& fold);
nlohmann::ordered_json subagent_to_json(const SubagentTranscript& transcript);
nlohmann::ordered_json subagents_to_json(const std::vector<SubagentTranscript>& transcripts);
// Adds the member "cost_basis" with the basis's name to an object being written.
void write_cost_basis_entry(nlohmann::ordered_json& object, CostBasis basis);

// Compact JSON text of the item and transcript lists, as the columns hold them.
std::expected<std::string, std::string> serialize_turn_items(const std::vector<TurnItem>& items);
std::expected<std::string, std::string> serialize_subagent_transcripts(const std::vector<SubagentTranscript>& transcripts);

}  // namespace quarro::store
