// The events a session reports, one of thirteen kinds, and their JSON form for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "guard/approval_broker.h"
#include "store/turn_model.h"

namespace quarro::guard {

struct TurnSpeed {
  std::uint64_t tokens = 0;
  std::uint64_t ms = 0;
  std::optional<std::uint64_t> ttft_ms;
  bool operator==(const TurnSpeed&) const = default;
};

struct InitEvent {
  std::string model;
  std::vector<std::string> tools;
  std::optional<std::string> session_id;
  std::optional<std::string> parent_tool_use_id;
  std::vector<std::string> slash_commands;
  bool operator==(const InitEvent&) const = default;
};
struct TextEvent {
  std::string text;
  std::optional<std::string> parent_tool_use_id;
  bool operator==(const TextEvent&) const = default;
};
struct DeltaEvent {
  std::string text;
  std::optional<std::string> parent_tool_use_id;
  bool operator==(const DeltaEvent&) const = default;
};
struct ToolUseEvent {
  std::string id;
  std::string name;
  nlohmann::json input;
  std::optional<std::string> parent_tool_use_id;
  bool operator==(const ToolUseEvent&) const = default;
};
struct ToolResultEvent {
  std::string tool_use_id;
  bool is_error = false;
  std::string content;
  std::optional<std::string> parent_tool_use_id;
  bool operator==(const ToolResultEvent&) const = default;
};
struct DoneEvent {
  std::string result;
  bool is_error = false;
  store::Usage usage;
  std::optional<store::Cost> cost;
  store::CostBasis cost_basis = store::CostBasis::Unrecorded;
  std::uint32_t num_turns = 0;
  std::optional<TurnSpeed> speed;
  std::optional<store::FoldInfo> fold;
  std::optional<std::string> parent_tool_use_id;
  bool operator==(const DoneEvent&) const = default;
};
struct ApprovalNeededEvent {
  ApprovalRequest request;
  bool operator==(const ApprovalNeededEvent&) const = default;
};
struct QuestionAskedEvent {
  QuestionPrompt question;
  bool operator==(const QuestionAskedEvent&) const = default;
};
struct QuestionExpiredEvent {
  std::string id;
  bool operator==(const QuestionExpiredEvent&) const = default;
};
struct RunnerModeEvent {
  std::string mode;
  bool operator==(const RunnerModeEvent&) const = default;
};
struct ChangedEvent {
  std::uint32_t files = 0;
  bool operator==(const ChangedEvent&) const = default;
};
struct ErrorEvent {
  std::string message;
  // The runner goes on with the turn after telling of this (an answer that did not reach the agent):
  // the turn ends at its own done, not here. Never sent to the front end.
  bool leaves_turn_running = false;
  bool operator==(const ErrorEvent&) const = default;
};
// A sentence for the chat's runner note, about the session rather than one of its turns.
struct NoteEvent {
  std::string text;
  bool operator==(const NoteEvent&) const = default;
};

using HarnessEvent = std::variant<InitEvent, TextEvent, DeltaEvent, ToolUseEvent, ToolResultEvent, DoneEvent,
                                  ApprovalNeededEvent, QuestionAskedEvent, QuestionExpiredEvent, RunnerModeEvent,
                                  ChangedEvent, ErrorEvent, NoteEvent>;

// "init", "text", … "error", "note".
std::string_view harness_event_kind(const HarnessEvent& event);

// {"kind", members in declared order}; absent optionals are null except those left out when absent.
nlohmann::ordered_json harness_event_to_json(const HarnessEvent& event);

nlohmann::ordered_json approval_request_to_json(const ApprovalRequest& request);
nlohmann::ordered_json question_prompt_to_json(const QuestionPrompt& prompt);

}  // namespace quarro::guard
