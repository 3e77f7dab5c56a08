/*
 * Connects the session commands to the engine. Start, send and stop each build a fresh set of
 * engine parts from the application state, while answers to approvals and questions go by request
 * id to the objects in the harness that those parts also refer to. The runner table filled by the
 * two install functions is the one the parts carry, so both have to run before sessions start. A
 * Claude Code start may first wait for model discovery, and the harness's record of starts lets a
 * stop reach it during that wait.
 */
#include "app/session_commands.h"

#include "app/app_state.h"
#include "app/fatal.h"
#include "base/try.h"
#include "engine/event_pump.h"
#include "engine/native_runner.h"
#include "engine/runner_modes.h"
#include "gateway/claude_route.h"
#include "runners/claude_code.h"
#include "runners/codex.h"
#include "runners/opencode.h"
#include "skills/discovery.h"
#include "tools/native_tools.h"

namespace quarro::app {
namespace {

// Gives the argument reader a type with read_json. A value that is not a string is refused as a
// type error, and a string that names no runner with the parser's error.
struct RunnerArg {
  engine::RunnerKind kind;
  static std::expected<RunnerArg, std::string> read_json(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "enum RunnerKind"));
    return RunnerArg{QUARRO_TRY(engine::parse_runner_kind(value.get_ref<const std::string&>()))};
  }
};

// Has the same shape as RunnerArg, but makes no check of its own: a malformed answer is refused by
// read_approval_answer.
struct ApprovalArg {
  guard::ApprovalAnswer answer;
  static std::expected<ApprovalArg, std::string> read_json(const nlohmann::json& value) {
    return ApprovalArg{QUARRO_TRY(guard::read_approval_answer(value))};
  }
};

// Works on copies of the provider lists, so no lock is held during the search, and takes the first
// entry whose id equals the model exactly.
std::uint32_t listed_context_window(AppState& state, std::string_view model) {
  // A list behind a lock a failed writer marked counts as not known, as when it is busy elsewhere.
  auto known = [](auto copied) { return copied ? std::optional(std::move(*copied)) : std::nullopt; };
  auto models = gateway::collect_models(known(state.gateway.providers->copy()), known(state.gateway.configured.copy()),
                                        state.gateway.price_tables);
  for (const auto& info : models)
    if (info.id == model) return info.context_window;
  // 0 means not found. It does not tell the caller whether the model is unknown or a list could
  // not be copied just then.
  return 0;
}

}  // namespace

void install_native_tools(AppState& state) {
  if (!tools::register_native_tools(*state.harness.tools)) fatal_internal("native tool names must be unique");
  (*state.harness.runners)[engine::RunnerKind::Native] = engine::native_runner_entry();
}

// The service bundles differ by runner: Claude Code gets a loader and a saver for its mode in a
// workspace, Codex a loader alone, and OpenCode neither. Each bundle is moved into its table
// entry, so it has to be complete before that line.
void install_runners(AppState& state) {
  runners::ClaudeServices claude;
  claude.tasks = state.harness.session_tasks;
  // Captures its own copy of the connections, not a reference to the state, since the callback is
  // kept and called long after this function has returned.
  claude.load_mode = [connections = state.connections](std::string_view workspace) {
    return engine::load_runner_mode(connections, workspace, runners::kClaudeRunner);
  };
  claude.save_mode = [connections = state.connections](std::string_view workspace, std::string_view mode) {
    return engine::save_runner_mode(connections, workspace, runners::kClaudeRunner, mode);
  };
  claude.catch_up = engine::handoff_preamble;
  claude.config_folder = runners::claude_config_folder();
  (*state.harness.runners)[engine::RunnerKind::ClaudeCode] = runners::claude_code_entry(std::move(claude));

  runners::CodexServices codex;
  codex.tasks = state.harness.session_tasks;
  codex.load_mode = [connections = state.connections](std::string_view workspace) {
    return engine::load_runner_mode(connections, workspace, runners::kCodexRunner);
  };
  codex.catch_up = engine::handoff_preamble;
  (*state.harness.runners)[engine::RunnerKind::Codex] = runners::codex_entry(std::move(codex));
  runners::OpencodeServices opencode;
  opencode.tasks = state.harness.session_tasks;
  opencode.catch_up = engine::handoff_preamble;
  (*state.harness.runners)[engine::RunnerKind::OpenCode] = runners::opencode_entry(std::move(opencode));
}

// Two of the callbacks below hold the state by reference, so the state has to outlive whatever
// keeps these parts.
engine::EngineParts engine_parts(AppState& state) {
  engine::EngineParts parts{.db = state.db};
  parts.providers = state.harness.providers;
  parts.rates = state.harness.price_tables;
  parts.sessions = state.harness.sessions;
  parts.approvals = state.harness.approvals;
  parts.questions = state.harness.questions;
  parts.ledger = state.harness.ledger;
  parts.runners = state.harness.runners;
  parts.tools = state.harness.tools;
  parts.connections = state.connections;
  parts.skill_roots = skills::person_skill_roots(state.data_folder);
  parts.data_folder = state.data_folder;
  // Loads the sink at each call instead of once here, so a running session follows a sink that is
  // replaced later.
  parts.sink = [&state] { return state.events.load(); };
  parts.replies = state.harness.replies;
  // Also asked at each call, so a model that discovery lists after the session began can still be
  // found.
  parts.context_window = [&state](std::string_view model) { return listed_context_window(state, model); };
  parts.tasks = state.harness.session_tasks;
  return parts;
}

namespace {

CommandResult start_harness_session(AppState& state, std::string conversation_id, std::string workspace,
                                    std::string model, std::optional<std::string> system_prompt, RunnerArg runner) {
  engine::StartRequest request;
  // Claude Code's route is built from the model list: a start just after launch waits for the list
  // the first discovery brings, rather than find no provider for a model that is still to come.
  if (runner.kind == engine::RunnerKind::ClaudeCode && !gateway::is_claude_cli_alias(model)) {
    // Records this conversation as starting while the block runs, so that stop_harness_session can
    // end the wait through the token although no session exists yet. It needs the id, which is why
    // the arguments are moved into the request only afterwards.
    const StartsUnderWay::Waiting waiting(state.harness.starts, conversation_id);
    // A list that cannot be read at this moment counts as not known yet, the same as one without a
    // provider for the model.
    const auto known = [&] {
      auto providers = state.gateway.providers->read();
      return providers && gateway::provider_for_model(**providers, model) != nullptr;
    };
    switch (state.gateway.discoveries.wait_for_list(state.gateway.discovery_wait, waiting.token(), known)) {
      case DiscoveriesInFlight::Wait::Stopped:
        return std::unexpected(std::string("The session was stopped before it started."));
      case DiscoveriesInFlight::Wait::TimedOut:
        // Running out of time is no error: the session is still started, and the flag tells the
        // engine that the list had not arrived.
        request.model_list_loading = true;
        break;
      case DiscoveriesInFlight::Wait::Ready:
        break;
    }
  }
  request.conversation_id = std::move(conversation_id);
  request.workspace = std::move(workspace);
  request.model = std::move(model);
  request.system_prompt = std::move(system_prompt);
  request.runner = runner.kind;
  auto dropped = QUARRO_TRY(engine::start_session(engine_parts(state), request));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dropped"] = dropped;
  return out;
}

CommandResult send_harness_message(AppState& state, const std::string& id, std::string text,
                                   const std::optional<std::string>& message_id) {
  QUARRO_TRY(engine::send_message(engine_parts(state), id, std::move(text), message_id));
  return nullptr;
}

CommandResult stop_harness_session(AppState& state, const std::string& id) {
  // Both calls are needed: this one ends a start that is still waiting for the model list, the
  // next stops a session the engine already has. In the other order, a waiting start could go
  // ahead after the engine had found nothing to stop.
  state.harness.starts.stop(id);
  return engine::stop_conversation_session(engine_parts(state), id);
}

CommandResult answer_approval(AppState& state, const std::string& id, const ApprovalArg& answer) {
  return state.harness.approvals->answer(id, answer.answer);
}

CommandResult answer_question(AppState& state, const std::string& id, guard::QuestionAnswer answer) {
  // Kept in a variable because the stored row must go before the return, while the caller is told
  // about the delivery alone.
  const bool delivered = state.harness.questions->answer(id, std::move(answer));
  // The stored row goes whatever became of the answer; a failure here changes nothing.
  (void)engine::forget_question(state.db, id);
  return delivered;
}

// Takes a conversation id, not the request id that answer_question takes, and reads the stored row
// from the database, not the harness's questions.
CommandResult pending_question(AppState& state, const std::string& id) {
  return engine::read_pending_question(state.db, id);
}

}  // namespace

// The arguments of an entry stand in the order of its handler's parameters after the state. The
// keys are those the page sends, and the runner arrives as "runtime". All entries are
// asynchronous; a start, for one, may spend a while waiting for discovery.
std::vector<CommandEntry> session_commands() {
  const auto conversation_id = arg<std::string>("conversationId");
  const auto request_id = arg<std::string>("requestId");
  return {
      {"start_harness_session", CommandMode::Async,
       with_args(start_harness_session, conversation_id, arg<std::string>("workspace"), arg<std::string>("model"),
                 optional_arg<std::string>("systemPrompt"), arg<RunnerArg>("runtime"))},
      {"send_harness_message", CommandMode::Async,
       with_args(send_harness_message, conversation_id, arg<std::string>("text"), optional_arg<std::string>("messageId"))},
      {"stop_harness_session", CommandMode::Async, with_args(stop_harness_session, conversation_id)},
      {"answer_approval", CommandMode::Async, with_args(answer_approval, request_id, arg<ApprovalArg>("answer"))},
      {"answer_question", CommandMode::Async,
       with_args(answer_question, request_id, arg<guard::QuestionAnswer>("answer"))},
      {"pending_question", CommandMode::Async, with_args(pending_question, conversation_id)},
      // A short-lived OpenCode server of its own; never fails, an empty list when nothing can be had.
      {"opencode_servable_models", CommandMode::Async,
       with_args([]() -> CommandResult { return runners::opencode_servable_models(); })},
  };
}

}  // namespace quarro::app
