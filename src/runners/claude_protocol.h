// Claude Code's stream-JSON protocol: the lines written to the program, the pieces read from its
// output, and the answers to its permission requests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "changes/opening_sweep.h"
#include "engine/session.h"
#include "guard/approval_broker.h"
#include "guard/trust_level.h"
#include "store/turn_model.h"

namespace quarro::runners {

inline constexpr std::string_view kClaudeRunner = "claude-code";
// The session's first line. It registers quarro's hook before every shell command and every MCP
// server's tool: the program runs it ahead of the person's own hooks and allow rules, none of which
// can skip a refusal it gives or a question it has put to the person.
inline constexpr std::string_view kInitializeLine =
    R"({"request":{"hooks":{"PreToolUse":[{"hookCallbackIds":["quarro-guard"],"matcher":"Bash"},{"hookCallbackIds":["quarro-guard"],"matcher":"mcp__.*"}]},"subtype":"initialize"},"request_id":"quarro-init","type":"control_request"})";
inline constexpr std::string_view kGuardHookId = "quarro-guard";
// Asks for the settings the program resolved from every source, its own merged view.
inline constexpr std::string_view kSettingsRequestId = "quarro-settings";
inline constexpr std::string_view kSettingsLine =
    R"({"request":{"subtype":"get_settings"},"request_id":"quarro-settings","type":"control_request"})";
inline constexpr std::string_view kModeRequestPrefix = "quarro-mode-";

// A member of a JSON object, or nullptr (also when the value is not an object); a text member, or nothing.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);
std::optional<std::string> json_text(const nlohmann::json& object, std::string_view key);

// Every line to the program: compact, members in byte order of their keys at every depth (what
// nlohmann::json's sorted objects give), text that is not UTF-8 replaced rather than thrown on.
std::string wire_line(const nlohmann::json& value);

// One user message; `text` is what goes out (the catch-up text already in front when due).
std::string user_message_line(const engine::SessionInput& input, std::string_view text);

// A permission request of the program.
struct CanUseToolRequest {
  std::string request_id;
  std::string tool_name;
  std::optional<std::string> decision_reason;
  std::optional<std::string> tool_use_id;
  nlohmann::json input;  // null when absent
};
// From a "control_request" line whose request has the subtype "can_use_tool".
std::optional<CanUseToolRequest> read_can_use_tool(const nlohmann::json& line);

std::string control_success(std::string_view request_id, const nlohmann::json& reply);
std::string control_deny(std::string_view request_id, std::string_view message);
// A set_permission_mode request under a fresh "quarro-mode-{uuid}" id; the mode is sent as given.
std::string permission_mode_request(std::string_view mode);

// A copy of input with every member of extra set; unchanged unless both are objects.
nlohmann::json merge_tool_input(const nlohmann::json& input, const nlohmann::json& extra);

// {"answers": {...}} and, when any reply carries notes, "annotations": {question: {"notes": ...}}.
nlohmann::json question_answers(const std::vector<guard::QuestionReply>& replies);

// The approval and question registers of the session, both or neither.
struct Brokers {
  std::shared_ptr<guard::PendingApprovals> approvals;
  std::shared_ptr<guard::PendingQuestions> questions;
  // In a tracked folder: the sweeps before the person is asked and before what they allow runs.
  std::shared_ptr<changes::OpeningSweep> sweeps{};
};

// The answer line for one request, after asking the person when the brokers are there. A shell
// command the guard's tripwires or deny rules refuse in `workspace` is refused first, in every
// folder, with the rule's reason. Nothing when `stop` fires first (the session ended): the program
// that asked is gone or going.
std::optional<std::string> decide_can_use_tool(const CanUseToolRequest& request, const std::optional<Brokers>& brokers,
                                               const engine::EventSender& events, std::string_view workspace,
                                               std::stop_token stop);

// The settings given on the command line, which outrank every settings file of the person's. In a
// guarded or locked folder their ask rules put every shell command and file change to quarro, whatever
// the person's allow rules, hooks or the folder's own settings say; a trusted folder adds none, its
// commands meeting the guard in quarro's hook.
std::string claude_command_line_settings(guard::TrustLevel trust);

// The setting sources the program is told to read besides the managed ones and quarro's own: in a
// guarded or locked folder the person's alone, so that nothing the folder's own settings bring
// (hooks above all, which run as the person before anything is asked) loads; nothing in a trusted
// one, which reads them all.
std::optional<std::string> claude_setting_sources(guard::TrustLevel trust);

// The answer line to a "hook_callback" control request: quarro's hook refuses a shell command that the
// guard's tripwires or deny rules refuse in `workspace`, and judges an MCP server's tool as the guard
// judges a tool of its risk class at the folder's trust: refused, or put to the person (whatever
// their own allow rules say), or left to the program. Nothing for any other line.
std::optional<std::string> answer_hook_callback(const nlohmann::json& line, std::string_view workspace,
                                                guard::TrustLevel trust);

// Where the program reads each source of its settings, to name the file a setting comes from.
struct ClaudeSettingsFiles {
  std::filesystem::path user;     // the config folder's settings.json
  std::filesystem::path project;  // the folder's .claude/settings.json
  std::filesystem::path local;    // the folder's .claude/settings.local.json
  std::filesystem::path managed;  // the machine's policy
};
ClaudeSettingsFiles claude_settings_files(const std::optional<std::filesystem::path>& config_folder,
                                          const std::filesystem::path& workspace);
inline constexpr std::string_view kManagedSettingsFile = "/etc/claude-code/managed-settings.json";

// Why the session must not start, by the settings the program resolved (the answer to kSettingsLine,
// or nothing when it gave none): in a guarded or locked folder, a setting that keeps quarro's rules
// from applying or a hook the folder's own settings bring. (A credential of the person's settings is
// no reason: a routed session's forwarder drops it.) Names the setting and its file; nothing when
// the session may start.
std::optional<std::string> settings_refusal(const nlohmann::json* response, guard::TrustLevel trust,
                                            const ClaudeSettingsFiles& files);

// Whether the settings the program resolved (the answer to kSettingsLine) send its model calls
// somewhere other than `route_base_url` (nothing: the program's own default endpoint): an endpoint
// of their own in the settings' environment, or another provider altogether.
bool settings_reroute(const nlohmann::json& response, const std::optional<std::string>& route_base_url);

// Whether an answer line allows the call.
bool answer_allows(std::string_view line);

// A tool result's content as text: strings as they are, the text blocks of an array joined by "\n",
// anything else as compact JSON.
std::string collect_text_blocks(const nlohmann::json* content);

// The usage of a "result" line; a missing or non-object usage reads as zeros.
store::Usage read_result_usage(const nlohmann::json* usage);

// The usage by model that a "result" line reports for its whole turn, its sub-agents' model calls
// included (its `model_usage_since_last_result`); empty when it reports none.
std::map<std::string, store::Usage> read_turn_model_usage(const nlohmann::json& line);

// Texts the runner shows the person.
inline constexpr std::string_view kUnreadableQuestion =
    "Claude Code asked you a question in a shape quarro did not recognise, so quarro is showing it as an ordinary "
    "approval. The question itself is in the tool call above. (ADR 0056)";
inline constexpr std::string_view kNoBrokers = "quarro has no way to put that question in front of you";
inline constexpr std::string_view kDeclined = "you declined this";
inline constexpr std::string_view kTalkItThrough = "They would rather talk this through than pick from the list.";
inline constexpr std::string_view kSchemaFailure = "permission handler updatedInput failed schema";
inline constexpr std::string_view kSchemaFailureMessage =
    "Claude Code rejected the answer quarro sent for its question — the format it expects has changed. Your answer "
    "did not reach the model. This needs a quarro update (ADR 0056).";
inline constexpr std::string_view kSettingsUnsaid =
    "Claude Code was not started: it did not say which settings it resolved, so quarro could not tell whether its "
    "checks would hold.";
inline constexpr std::string_view kAutoNeedsAnthropic =
    "Claude Code's `auto` mode needs an Anthropic model to judge with, and this seat is routed elsewhere. Pick "
    "another mode, or route this seat to Anthropic.";

}  // namespace quarro::runners
