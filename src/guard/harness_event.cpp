/*
 * Turns a harness event into one flat JSON object: its kind first, then the members of that kind.
 * harness_event_to_json creates the object and Writer, visited with the variant, fills it in
 * place. Approval and question events nest objects made by the two public converters, which also
 * work on their own. Members keep the order they are written in, because the JSON type is the
 * ordered one.
 */
#include "guard/harness_event.h"

#include <iterator>
#include <utility>

#include "base/json.h"

namespace quarro::guard {

namespace {

using Json = nlohmann::ordered_json;

Json approval_action_to_json(const ApprovalAction& action) {
  Json out = Json::object();
  out["id"] = action.id;
  out["tool"] = action.tool;
  out["detail"] = action.detail;
  out["risk"] = risk_display(action.risk);
  out["reason"] = action.reason;
  // The key is left out when there is no document, so a reader must test for it.
  if (action.document) out["document"] = *action.document;
  return out;
}

Json question_to_json(const Question& question) {
  Json out = Json::object();
  out["question"] = question.question;
  out["header"] = question.header;
  // Set before the loop, so a question without options still has an empty array.
  out["options"] = Json::array();
  for (const auto& option : question.options) {
    Json item = Json::object();
    item["label"] = option.label;
    item["description"] = option.description;
    if (option.preview) item["preview"] = *option.preview;
    out["options"].push_back(std::move(item));
  }
  out["multi_select"] = question.multi_select;
  out["allows_other"] = question.allows_other;
  out["allows_notes"] = question.allows_notes;
  return out;
}

Json speed_to_json(const TurnSpeed& speed) {
  Json out = Json::object();
  out["tokens"] = speed.tokens;
  out["ms"] = speed.ms;
  // Unlike the optional members that are left out, this key stays and holds null when no time was
  // measured.
  out["ttft_ms"] = speed.ttft_ms ? Json(*speed.ttft_ms) : Json();
  return out;
}

// Has one overload per event type; a new alternative in HarnessEvent needs its own here, and a
// name in harness_event_kind. The members are const, yet can write, because `out` is a reference
// to the caller's object, which must outlive the visit.
struct Writer {
  Json& out;
  void operator()(const InitEvent& e) const {
    out["model"] = e.model;
    out["tools"] = e.tools;
    out["session_id"] = nullable(e.session_id);
    // Left out when absent, while the events below that carry this id write the key every time.
    if (e.parent_tool_use_id) out["parent_tool_use_id"] = *e.parent_tool_use_id;
    out["slash_commands"] = e.slash_commands;
  }
  void operator()(const TextEvent& e) const {
    out["text"] = e.text;
    out["parent_tool_use_id"] = nullable(e.parent_tool_use_id);
  }
  // Same members as a text event, so a reader tells the two apart by "kind" alone.
  void operator()(const DeltaEvent& e) const {
    out["text"] = e.text;
    out["parent_tool_use_id"] = nullable(e.parent_tool_use_id);
  }
  void operator()(const ToolUseEvent& e) const {
    out["id"] = e.id;
    out["name"] = e.name;
    out["input"] = Json(e.input);
    out["parent_tool_use_id"] = nullable(e.parent_tool_use_id);
  }
  void operator()(const ToolResultEvent& e) const {
    out["tool_use_id"] = e.tool_use_id;
    out["is_error"] = e.is_error;
    out["content"] = e.content;
    out["parent_tool_use_id"] = nullable(e.parent_tool_use_id);
  }
  void operator()(const DoneEvent& e) const {
    out["result"] = e.result;
    out["is_error"] = e.is_error;
    out["usage"] = store::usage_to_json(e.usage);
    out["cost"] = store::cost_to_json(e.cost);
    out["cost_basis"] = store::cost_basis_name(e.cost_basis);
    out["num_turns"] = e.num_turns;
    // Speed and fold appear only when the event has them; the other members of a done event are
    // written every time.
    if (e.speed) out["speed"] = speed_to_json(*e.speed);
    if (e.fold) out["fold"] = store::fold_info_to_json(*e.fold);
    out["parent_tool_use_id"] = nullable(e.parent_tool_use_id);
  }
  void operator()(const ApprovalNeededEvent& e) const { out["request"] = approval_request_to_json(e.request); }
  void operator()(const QuestionAskedEvent& e) const { out["question"] = question_prompt_to_json(e.question); }
  void operator()(const QuestionExpiredEvent& e) const { out["id"] = e.id; }
  void operator()(const RunnerModeEvent& e) const { out["mode"] = e.mode; }
  void operator()(const ChangedEvent& e) const { out["files"] = e.files; }
  void operator()(const ErrorEvent& e) const { out["message"] = e.message; }
  void operator()(const NoteEvent& e) const { out["text"] = e.text; }
};

}  // namespace

std::string_view harness_event_kind(const HarnessEvent& event) {
  // Indexed by the variant's position, so the names must stand in the order of HarnessEvent's
  // alternatives: index 3 gives "tool_use". The assertion below compares the counts, so it catches
  // a missing name but not two swapped ones.
  static constexpr std::string_view kinds[] = {"init",           "text",          "delta",           "tool_use",
                                               "tool_result",    "done",          "approval_needed", "question_asked",
                                               "question_expired", "runner_mode", "changed",         "error",
                                               "note"};
  static_assert(std::size(kinds) == std::variant_size_v<HarnessEvent>);
  return kinds[event.index()];
}

Json approval_request_to_json(const ApprovalRequest& request) {
  Json out = Json::object();
  out["id"] = request.id;
  out["tool"] = request.tool;
  out["detail"] = request.detail;
  out["risk"] = risk_display(request.risk);
  out["reason"] = request.reason;
  out["remember_scope"] = nullable(request.remember_scope);
  // Starts as an array so that a request without actions gives [] rather than null.
  out["actions"] = Json::array();
  for (const auto& action : request.actions) out["actions"].push_back(approval_action_to_json(action));
  return out;
}

Json question_prompt_to_json(const QuestionPrompt& prompt) {
  Json out = Json::object();
  out["id"] = prompt.id;
  // Absent, not null, when the prompt belongs to no tool use.
  if (prompt.tool_use_id) out["tool_use_id"] = *prompt.tool_use_id;
  out["runner"] = prompt.runner;
  out["questions"] = Json::array();
  for (const auto& question : prompt.questions) out["questions"].push_back(question_to_json(question));
  return out;
}

Json harness_event_to_json(const HarnessEvent& event) {
  // The most members an event has (done's): a done or text event carries a reply's whole text.
  constexpr std::size_t kMostMembers = 10;
  // A done event fills this exactly: "kind", seven fixed members, speed and fold make 1 + 7 + 2 =
  // 10. Raise the bound when an event grows past it; ordered_json keeps members in a vector, which
  // would otherwise have to grow and move them.
  Json out = object_with_room(kMostMembers);
  // Written before the visit so that it comes first; no Writer overload may use the key "kind", or
  // it would replace this value.
  out["kind"] = harness_event_kind(event);
  std::visit(Writer{out}, event);
  return out;
}

}  // namespace quarro::guard
