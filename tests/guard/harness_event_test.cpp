/*
 * Pins the exact JSON text produced for harness events, one or two samples per event kind. Each
 * sample pairs an event with its expected string, and a single loop serializes the event and
 * compares the two. Because whole strings are compared, key order, spacing and the choice between
 * null and an omitted key all count as part of the format.
 */
#include "guard/harness_event.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quarro::guard {
namespace {

TEST(HarnessEventJson, EachKind) {
  // The same values appear at request level and in the single action, yet the expected text
  // differs: an empty remember_scope is written as null on the request and left out of the action.
  ApprovalRequest request{"r1", "Edit", "a.txt", Risk::Write, "why", std::nullopt,
                          {{"c1", "Edit", "a.txt", Risk::Write, "why", std::nullopt}}};
  // Option A has no preview, so its key is dropped, while its empty description stays as "". The
  // trailing false, true, false become multi_select, allows_other and allows_notes.
  QuestionPrompt prompt{"q1", std::nullopt, "claude-code", {{"Q?", "", {{"A", "", std::nullopt}, {"B", "b", "p"}}, false, true, false}}};
  store::Usage usage{};
  usage.input_tokens = 3;
  usage.output_tokens = 4;
  // Usage is rendered by its own serializer and spliced into the done cases, so they check where
  // it sits, not how its fields are spelled.
  const std::string usage_text = to_json_text(store::usage_to_json(usage));
  struct Case {
    HarnessEvent event;
    std::string text;
  };
  // Absent optionals follow no single rule. Init writes session_id as null but omits
  // parent_tool_use_id, which text and done events write as null; done also writes cost as null
  // but omits speed.
  const Case cases[] = {
      {InitEvent{"m", {"Read"}, std::nullopt, std::nullopt, {}},
       R"({"kind":"init","model":"m","tools":["Read"],"session_id":null,"slash_commands":[]})"},
      {InitEvent{"m", {}, "s", "p", {"/x"}},
       R"({"kind":"init","model":"m","tools":[],"session_id":"s","parent_tool_use_id":"p","slash_commands":["/x"]})"},
      {TextEvent{"hi", std::nullopt}, R"({"kind":"text","text":"hi","parent_tool_use_id":null})"},
      {DeltaEvent{"h", "p"}, R"({"kind":"delta","text":"h","parent_tool_use_id":"p"})"},
      {ToolUseEvent{"c1", "Read", {{"file_path", "a"}}, std::nullopt},
       R"({"kind":"tool_use","id":"c1","name":"Read","input":{"file_path":"a"},"parent_tool_use_id":null})"},
      {ToolResultEvent{"c1", true, "no", std::nullopt},
       R"({"kind":"tool_result","tool_use_id":"c1","is_error":true,"content":"no","parent_tool_use_id":null})"},
      {DoneEvent{"r", false, usage, std::nullopt, store::CostBasis::ApiEquivalent, 2, std::nullopt, std::nullopt, std::nullopt},
       R"({"kind":"done","result":"r","is_error":false,"usage":)" + usage_text +
           R"(,"cost":null,"cost_basis":"api_equivalent","num_turns":2,"parent_tool_use_id":null})"},
      {DoneEvent{"r", true, usage, std::nullopt, store::CostBasis::Unrecorded, 1, TurnSpeed{5, 6, std::nullopt}, std::nullopt, "p"},
       R"({"kind":"done","result":"r","is_error":true,"usage":)" + usage_text +
           R"(,"cost":null,"cost_basis":"unrecorded","num_turns":1,"speed":{"tokens":5,"ms":6,"ttft_ms":null},"parent_tool_use_id":"p"})"},
      {ApprovalNeededEvent{request},
       R"({"kind":"approval_needed","request":{"id":"r1","tool":"Edit","detail":"a.txt","risk":"Write","reason":"why","remember_scope":null,"actions":[{"id":"c1","tool":"Edit","detail":"a.txt","risk":"Write","reason":"why"}]}})"},
      {QuestionAskedEvent{prompt},
       R"({"kind":"question_asked","question":{"id":"q1","runner":"claude-code","questions":[{"question":"Q?","header":"","options":[{"label":"A","description":""},{"label":"B","description":"b","preview":"p"}],"multi_select":false,"allows_other":true,"allows_notes":false}]}})"},
      {QuestionExpiredEvent{"q1"}, R"({"kind":"question_expired","id":"q1"})"},
      {RunnerModeEvent{"plan"}, R"({"kind":"runner_mode","mode":"plan"})"},
      {ChangedEvent{3}, R"({"kind":"changed","files":3})"},
      {ErrorEvent{"bad"}, R"({"kind":"error","message":"bad"})"},
      {NoteEvent{"heads up"}, R"({"kind":"note","text":"heads up"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing case.
  for (const auto& c : cases) EXPECT_EQ(to_json_text(harness_event_to_json(c.event)), c.text);
}

}  // namespace
}  // namespace quarro::guard
