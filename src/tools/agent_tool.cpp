/*
 * Turns one tool call from the model into one seat run and hands its report back as the tool's
 * output. The call is checked first: it needs an agent link in the context, then `model` and
 * `task` as strings, and the first of these found lacking ends it with an error before anything is
 * launched. The request then joins the model's own words with what the calling session supplies,
 * such as its events, stop signal, report budget and trust.
 */
#include "tools/agent_tool.h"

namespace quarro::tools {

namespace {

// The pointer looks into `input`, so it holds only while that value lives unchanged. Null stands
// alike for an input that is no object, an absent key and a value of another type; an empty string
// is found like any other.
const std::string* string_member(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

std::string AgentTool::description() const {
  return "Send one focused task to a subagent running on a model YOU choose \u2014 local or rented, any provider this "
         "machine can reach. Use it to split independent work across models rather than doing it all yourself in "
         "one long turn: a free local model to search, a strong model to reason, several seats at once on different "
         "models. Say exactly what you want back in `expects` \u2014 the reply is a short report, not a transcript, "
         "and it is a subagent, not a manager: it cannot spawn one of its own.";
}

nlohmann::json AgentTool::input_schema() const {
  return object_schema(
      {{"description",
        schema_property("string", "A short label for this seat, e.g. \"Find every caller of it\" \u2014 shown in the "
                                  "interface.")},
       {"model", schema_property("string", "The model id to run this seat on \u2014 any model this machine can reach, "
                                           "local or rented.")},
       {"task", schema_property("string", "What this agent should do.")},
       {"expects", schema_property("string", "What you want back and in what shape \u2014 a format, a length, specific "
                                             "facts to confirm. The tighter this is, the shorter and more useful the "
                                             "report.")}},
      {"description", "model", "task"});
}

ToolOutput AgentTool::call(const ToolContext& context, nlohmann::json input) const {
  if (!context.agent_link) return ToolOutput::error("No conversation to attach this seat to.");
  const auto* model = string_member(input, "model");
  if (!model) return ToolOutput::error("`model` is required \u2014 which model should run this seat?");
  const auto* task = string_member(input, "task");
  if (!task) return ToolOutput::error("`task` is required \u2014 what should this seat do?");
  // Optional, so a value of the wrong type is no error: an `expects` of 5 reaches the launcher as
  // nullopt, the same as none.
  const auto* expects = string_member(input, "expects");
  const auto& link = *context.agent_link;
  // The seat takes on the caller's trust level; a context without a policy gives guarded.
  SeatRequest request{.workspace = context.workspace,
                      .model = *model,
                      .task = *task,
                      .tool_use_id = link.tool_use_id,
                      .expects = expects ? std::optional(*expects) : std::nullopt,
                      .report_budget = link.report_budget,
                      .events = link.events,
                      .stop = context.stop,
                      .parent_local = link.parent_local,
                      .trust = context.policy ? context.policy->trust : guard::TrustLevel::guarded,
                      .unconfined_told = link.unconfined_told,
                      .session = context.session,
                      .opening = link.opening};
  auto report = launcher_->launch(std::move(request));
  if (!report) return ToolOutput::error(std::move(report.error()));
  return ToolOutput::ok(std::move(*report));
}

}  // namespace quarro::tools
