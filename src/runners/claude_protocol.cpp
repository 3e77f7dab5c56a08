/*
 * Builds the JSON lines sent to Claude Code and reads the ones it sends back, keeping no state
 * between calls. A permission request is parsed into a struct, checked against the guard, put to
 * the person through the brokers when there are any, and turned into a reply that carries the
 * request's own id. Hook callbacks take a shorter path that asks nobody here and answers from the
 * guard alone. The settings functions work on one resolved-settings answer, to decide whether a
 * session may start and whether its model calls go elsewhere. The remaining functions turn tool
 * results and usage reports into text and token counts.
 */
#include "runners/claude_protocol.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "gateway/cost.h"
#include "gateway/provider_json.h"
#include "guard/harness_event.h"
#include "guard/risk.h"
#include "runners/programs.h"

namespace quarro::runners {
namespace {

using nlohmann::json;

// The reply carries the tool's input in full even when nothing was changed, so a caller with no
// edits passes the request's own input.
std::string allow_line(const CanUseToolRequest& request, json updated_input) {
  return control_success(request.request_id, json{{"behavior", "allow"}, {"updatedInput", std::move(updated_input)}});
}

// The merge replaces any "answers" already in the input with an empty object and keeps the
// question itself.
std::string with_empty_answers(const CanUseToolRequest& request) {
  return allow_line(request, merge_tool_input(request.input, json{{"answers", json::object()}}));
}

}  // namespace

// The result points into `object`, so it is valid only while that object lives unchanged. A member
// that is present but null gives a non-null pointer to a JSON null, which callers must tell apart
// from an absent one.
const json* json_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type reads the same as a missing one: a number under "type" gives nothing
// rather than throwing.
std::optional<std::string> json_text(const json& object, std::string_view key) {
  const json* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string wire_line(const json& value) { return to_json_text(value); }

std::string user_message_line(const engine::SessionInput& input, std::string_view text) {
  json content;
  // Without images the content is a plain string. With them it becomes an array of blocks, images
  // first, and an empty text adds no block.
  if (input.images.empty()) {
    content = std::string(text);
  } else {
    content = json::array();
    for (const auto& image : input.images) {
      // Views the image bytes as chars without copying them; the view lasts only for this
      // iteration.
      const std::string_view bytes(reinterpret_cast<const char*>(image.data.data()), image.data.size());
      content.push_back({{"source", {{"data", encode_base64(bytes)}, {"media_type", image.media_type}, {"type", "base64"}}},
                         {"type", "image"}});
    }
    if (!text.empty()) content.push_back({{"text", std::string(text)}, {"type", "text"}});
  }
  return wire_line(json{{"message", {{"content", std::move(content)}, {"role", "user"}}},
                        {"origin", {{"kind", "human"}}},
                        {"parent_tool_use_id", nullptr},
                        {"type", "user"}});
}

std::optional<CanUseToolRequest> read_can_use_tool(const json& line) {
  const json* request = json_member(line, "request");
  // An empty optional never equals a string, so a missing "type" or "subtype" is rejected here
  // too. `request` is tested before the last comparison dereferences it.
  if (json_text(line, "type") != "control_request" || !request ||
      json_text(*request, "subtype") != "can_use_tool")
    return std::nullopt;
  CanUseToolRequest out;
  // Only the type and subtype decide whether the line is a permission request. A missing id or
  // tool name reads as empty text and the request is still returned.
  out.request_id = json_text(line, "request_id").value_or("");
  out.tool_name = json_text(*request, "tool_name").value_or("");
  if (const json* input = json_member(*request, "input")) out.input = *input;
  // The reason comes either as plain text or as an object with a "message": both "x" and
  // {"message":"x"} give "x". Any other shape leaves it unset, and decide_can_use_tool then words
  // its own.
  if (const json* reason = json_member(*request, "decision_reason")) {
    const json* message = json_member(*reason, "message");
    const json& text = message ? *message : *reason;
    if (text.is_string()) out.decision_reason = text.get<std::string>();
  }
  out.tool_use_id = json_text(*request, "tool_use_id");
  // The id is accepted under two spellings, the snake_case one winning when both are present.
  if (!out.tool_use_id) out.tool_use_id = json_text(*request, "toolUseID");
  return out;
}

// "success" means that the control request was answered, not that the tool may run: a denial goes
// out through here as well, with its verdict in the inner "response". The request id sits beside
// that inner object and ties the reply to its request.
std::string control_success(std::string_view request_id, const json& reply) {
  return wire_line(json{
      {"response", {{"request_id", std::string(request_id)}, {"response", reply}, {"subtype", "success"}}},
      {"type", "control_response"}});
}

std::string control_deny(std::string_view request_id, std::string_view message) {
  return control_success(request_id, json{{"behavior", "deny"}, {"message", std::string(message)}});
}

std::string permission_mode_request(std::string_view mode) {
  return wire_line(json{{"request", {{"mode", std::string(mode)}, {"subtype", "set_permission_mode"}}},
                        {"request_id", std::string(kModeRequestPrefix) + new_uuid_v4()},
                        {"type", "control_request"}});
}

// The merge is one level deep and `extra` wins: {"a":1,"b":{"x":1}} with {"b":{"y":2}} gives
// {"a":1,"b":{"y":2}}, so "x" is gone.
json merge_tool_input(const json& input, const json& extra) {
  json merged = input;
  if (!merged.is_object() || !extra.is_object()) return merged;
  for (const auto& [key, value] : extra.items()) merged[key] = value;
  return merged;
}

// Both objects are keyed by the question's text, so if two replies share a question the later
// answer replaces the earlier one.
json question_answers(const std::vector<guard::QuestionReply>& replies) {
  json answers = json::object();
  json annotations = json::object();
  for (const auto& reply : replies) {
    std::string answer;
    // Typed text outranks the picked labels, but blank typed text counts as none. Labels are
    // joined in order, so "A" and "B" become "A, B".
    if (reply.other && !trim_unicode(*reply.other).empty()) {
      answer = std::string(trim_unicode(*reply.other));
    } else if (!reply.chosen.empty()) {
      for (const auto& label : reply.chosen) {
        if (!answer.empty()) answer += ", ";
        answer += label;
      }
    } else if (reply.notes) {
      // With neither typed text nor a label, notes still need an entry under "answers", so this
      // placeholder stands in for one.
      answer = "(notes only)";
    } else {
      // A reply with no text, label or notes leaves its question out of the result altogether.
      continue;
    }
    if (reply.notes && !trim_unicode(*reply.notes).empty())
      annotations[reply.question] = json{{"notes", std::string(trim_unicode(*reply.notes))}};
    answers[reply.question] = std::move(answer);
  }
  json out{{"answers", std::move(answers)}};
  if (!annotations.empty()) out["annotations"] = std::move(annotations);
  return out;
}

// Every path but a stop ends in a line for the program. The order matters: the guard's refusal
// comes first, then the question tool, then the ordinary approval, which an unreadable question
// also reaches. Blocks while the person is asked.
std::optional<std::string> decide_can_use_tool(const CanUseToolRequest& request, const std::optional<Brokers>& brokers,
                                               const engine::EventSender& events, std::string_view workspace,
                                               std::stop_token stop) {
  // One push rule for every runner that asks: what the guard refuses outright is never put to the person.
  if (request.tool_name == "Bash")
    if (const auto command = json_text(request.input, "command"))
      if (const auto refused = guard_refusal(workspace, *command)) return control_deny(request.request_id, *refused);
  if (request.tool_name == "AskUserQuestion") {
    auto questions = guard::normalize_questions(request.input);
    if (!questions) {
      // No return here: after the error event the request goes on to the approval below, or to the
      // denial there when there are no brokers.
      events.send(guard::ErrorEvent{std::string(kUnreadableQuestion), true}, stop);
    } else if (!brokers) {
      return with_empty_answers(request);
    } else {
      // One id names the prompt, the wait and the expiry event, so all three refer to the same
      // question.
      const std::string id = new_uuid_v4();
      guard::HarnessEvent asked =
          guard::QuestionAskedEvent{guard::QuestionPrompt{id, request.tool_use_id, std::string(kClaudeRunner),
                                                          std::move(*questions)}};
      const auto answer =
          guard::await_question_answer(std::move(asked), std::nullopt, *brokers->questions, id, events.channel(), stop);
      if (const auto* answered = std::get_if<guard::QuestionAnswered>(&answer.outcome))
        return allow_line(request, merge_tool_input(request.input, question_answers(answered->replies)));
      if (std::holds_alternative<guard::QuestionDeclined>(answer.outcome))
        return control_success(request.request_id, json{{"behavior", "deny"},
                                                        {"interrupt", true},
                                                        {"message", std::string(kTalkItThrough)}});
      // Tested after the two real outcomes, so an answer that arrived is still sent even if a stop
      // came with it. Without a stop, what is left is treated as an expired question and gets
      // empty answers.
      if (stop.stop_requested()) return std::nullopt;
      events.send(guard::QuestionExpiredEvent{id}, stop);
      return with_empty_answers(request);
    }
  }

  // With nobody to ask, the call is denied rather than let through.
  if (!brokers) return control_deny(request.request_id, kNoBrokers);
  const std::string detail = guard::describe_tool_call(request.tool_name, request.input);
  // Asked for by a rule or hook, the program may give an empty reason.
  const std::string reason = request.decision_reason && !trim_unicode(*request.decision_reason).empty()
                                 ? *request.decision_reason
                                 : "Claude Code is asking before it uses " + request.tool_name;
  const std::string id = new_uuid_v4();
  const auto risk = guard::tool_risk(request.tool_name, request.input);
  // Falls back on the approval's own id when the program gave no tool use id, so the action is
  // never without one.
  guard::ApprovalAction action{request.tool_use_id.value_or(id), request.tool_name, detail, risk, reason,
                               guard::plan_document(request.tool_name, request.input)};
  // What the program changed before is the agent's; what changes while the person is asked is theirs.
  if (brokers->sweeps) (void)brokers->sweeps->settle(stop);
  // Registered before the request goes out, so an answer can never come before the wait.
  guard::ApprovalWait wait(brokers->approvals, id);
  events.send(guard::ApprovalNeededEvent{guard::ApprovalRequest{id, request.tool_name, detail, risk, reason,
                                                                 std::nullopt, {std::move(action)}}},
              stop);
  const auto answer = wait.wait(stop);
  // Comes before the answer is looked at, so a stop outranks whatever the wait returned, an
  // approval included.
  if (stop.stop_requested()) return std::nullopt;
  if (answer == guard::ApprovalAnswer::Deny) return control_deny(request.request_id, kDeclined);
  // The tool is judged against the folder as it stands when it starts.
  if (brokers->sweeps && risk > guard::Risk::Read && !brokers->sweeps->take_in(stop)) return std::nullopt;
  // An approval changes nothing in the call: the input goes back as it came.
  return allow_line(request, request.input);
}

std::string claude_command_line_settings(guard::TrustLevel trust) {
  // An empty settings object, so the argument is valid JSON that sets nothing.
  if (trust == guard::TrustLevel::trusted) return "{}";
  return wire_line(json{{"permissions", {{"ask", {"Bash", "Edit", "NotebookEdit", "Write"}}}}});
}

std::optional<std::string> claude_setting_sources(guard::TrustLevel trust) {
  if (trust == guard::TrustLevel::trusted) return std::nullopt;
  return "user";
}

// An empty result means the line is not a hook callback at all, so a caller can try other readers
// on it. Once it is one, every path returns a line, if only an empty object.
std::optional<std::string> answer_hook_callback(const json& line, std::string_view workspace, guard::TrustLevel trust) {
  const json* request = json_member(line, "request");
  if (json_text(line, "type") != "control_request" || !request || json_text(*request, "subtype") != "hook_callback")
    return std::nullopt;
  const auto id = json_text(line, "request_id").value_or("");
  const json* input = json_member(*request, "input");
  const json* tool_input = input ? json_member(*input, "tool_input") : nullptr;
  const auto tool = input ? json_text(*input, "tool_name") : std::nullopt;
  // A hook that is not quarro's, or a call it does not judge, is let through undecided: the program
  // waits for every answer.
  if (json_text(*request, "callback_id") != kGuardHookId || !tool || !tool_input) return control_success(id, json::object());
  // The verdict goes in the hook's own output shape, unlike the "behavior" replies to permission
  // requests.
  const auto decided = [&](std::string_view decision, const std::string& reason) {
    return control_success(id, json{{"hookSpecificOutput",
                                     {{"hookEventName", "PreToolUse"},
                                      {"permissionDecision", std::string(decision)},
                                      {"permissionDecisionReason", reason}}}});
  };
  // MCP tools are judged by name, input and folder trust; of the rest only Bash is looked at, by
  // its command text.
  if (tool->starts_with("mcp__")) {
    const auto judged = guard_tool_decision(workspace, *tool, *tool_input, trust);
    switch (judged.kind) {
      case guard::PolicyDecision::Kind::Deny: return decided("deny", judged.reason);
      case guard::PolicyDecision::Kind::Ask: return decided("ask", judged.reason);
      // The guard's allow is sent as no decision, not as a grant, so it does not override a rule
      // that would still ask or refuse.
      case guard::PolicyDecision::Kind::Allow: return control_success(id, json::object());
    }
  }
  if (*tool != "Bash") return control_success(id, json::object());
  const auto command = json_text(*tool_input, "command");
  if (!command) return control_success(id, json::object());
  const auto refused = guard_refusal(workspace, *command);
  if (!refused) return control_success(id, json::object());
  return decided("deny", *refused);
}

ClaudeSettingsFiles claude_settings_files(const std::optional<std::filesystem::path>& config_folder,
                                          const std::filesystem::path& workspace) {
  // std::filesystem does not expand "~", so the fallback user path is fit for showing in a
  // message, not for opening.
  return {config_folder ? *config_folder / "settings.json" : std::filesystem::path("~/.claude/settings.json"),
          workspace / ".claude" / "settings.json", workspace / ".claude" / "settings.local.json",
          std::filesystem::path(kManagedSettingsFile)};
}

namespace {

// One source of the resolved settings: its name as the program gives it and what it holds.
struct SettingsSource {
  std::string name;
  // Points into the answer that settings_sources was given, which must outlive this struct.
  const json* settings;
};

// The sources of the answer but quarro's own; the program's merged view when it names none.
std::vector<SettingsSource> settings_sources(const json& response) {
  std::vector<SettingsSource> out;
  const json* sources = json_member(response, "sources");
  if (sources && sources->is_array()) {
    for (const auto& source : *sources)
      if (const json* settings = json_member(source, "settings"); settings && settings->is_object())
        if (auto name = json_text(source, "source"); name && *name != "flagSettings") out.push_back({*name, settings});
  } else if (const json* effective = json_member(response, "effective"); effective && effective->is_object()) {
    // The empty name marks the merged view. It matches none of the known sources, so
    // settings_refusal tests it for the managed-only setting but not for folder hooks.
    out.push_back({"", effective});
  }
  return out;
}

// The program honours a managed-only setting from no file the person or the folder writes.
bool persons_or_folders(const std::string& source) {
  return source == "userSettings" || source == "projectSettings" || source == "localSettings";
}

std::string source_file(const std::string& source, const ClaudeSettingsFiles& files) {
  if (source == "userSettings") return files.user.string();
  if (source == "projectSettings") return files.project.string();
  if (source == "localSettings") return files.local.string();
  if (source == "policySettings") return files.managed.string();
  if (source.empty()) return "the settings Claude Code resolved";
  return "Claude Code's " + source;
}

// Null, false, blank text and empty objects or arrays count as unset, so "hooks": {} blocks
// nothing. A number counts as set, even 0, because json::empty() is false for numbers.
bool is_set(const json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return !trim_unicode(value->get_ref<const std::string&>()).empty();
  return !value->empty();
}

}  // namespace

std::optional<std::string> settings_refusal(const json* response, guard::TrustLevel trust,
                                            const ClaudeSettingsFiles& files) {
  const bool guarded = trust != guard::TrustLevel::trusted;
  if (!response || !response->is_object()) {
    // A trusted folder may start without an answer; in any other, silence is itself a reason to
    // refuse.
    if (!guarded) return std::nullopt;
    return std::string(kSettingsUnsaid);
  }
  const auto sources = settings_sources(*response);
  if (guarded)
    for (const auto& source : sources) {
      // The person's and the folder's files are passed over, since the setting has no effect
      // there. The first source that trips either check decides the message.
      if (!persons_or_folders(source.name) && is_set(json_member(*source.settings, "allowManagedPermissionRulesOnly")))
        return fmt::format("Claude Code was not started: `allowManagedPermissionRulesOnly` in {} keeps every permission "
                           "rule but that file's from applying, quarro's included, so nothing would be checked with you "
                           "in this folder. Set this folder to Trusted, or have that setting removed.",
                           source_file(source.name, files));
      if ((source.name == "projectSettings" || source.name == "localSettings") &&
          is_set(json_member(*source.settings, "hooks")))
        return fmt::format("Claude Code was not started: `hooks` in {} would run this folder's own commands unchecked. "
                           "Remove that setting, or set this folder to Trusted.",
                           source_file(source.name, files));
    }
  return std::nullopt;
}

bool settings_reroute(const json& response, const std::optional<std::string>& route_base_url) {
  // Trims spaces and trailing slashes, so the same address written with and without a final slash
  // compares equal. The rest must match exactly, letter case included.
  const auto without_slash = [](std::string_view url) {
    url = trim_unicode(url);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
  };
  const json* applied = json_member(response, "applied");
  // A named provider other than this one settles the matter before any address is compared; a
  // missing name falls through to the address check.
  if (const auto provider = applied ? json_text(*applied, "apiProvider") : std::nullopt; provider && *provider != "firstParty")
    return true;
  const json* effective = json_member(response, "effective");
  const json* env = effective ? json_member(*effective, "env") : nullptr;
  const auto url = env ? json_text(*env, "ANTHROPIC_BASE_URL") : std::nullopt;
  if (!url || trim_unicode(*url).empty()) return false;
  // With no route given, any address set in the settings counts as a reroute.
  return !route_base_url || without_slash(*url) != without_slash(*route_base_url);
}

// Undoes the nesting control_success builds, an outer "response" around an inner one. A line that
// does not parse, a denial and a hook's reply without "behavior" all read as false.
bool answer_allows(std::string_view line) {
  auto parsed = parse_json(line, RepeatedNames::KeepLast);
  if (!parsed) return false;
  const json* outer = json_member(*parsed, "response");
  const json* reply = outer ? json_member(*outer, "response") : nullptr;
  return reply && json_text(*reply, "behavior") == "allow";
}

std::string collect_text_blocks(const json* content) {
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    // A flag rather than a test for empty output, so an empty first block still gets its
    // separator: "" and "b" give "\nb". Blocks without text are skipped and add no newline.
    bool first = true;
    for (const auto& block : *content) {
      auto text = json_text(block, "text");
      if (!text) continue;
      if (!first) out += '\n';
      out += *text;
      first = false;
    }
    return out;
  }
  return wire_line(*content);
}

store::Usage read_result_usage(const json* usage) {
  store::Usage out;
  if (!usage || !usage->is_object()) return out;
  // Input and output default to 0, while the cache counts stay optional, so a count that was not
  // reported can be told from a reported zero.
  out.input_tokens = gateway::token_count_member(*usage, "input_tokens").value_or(0);
  out.output_tokens = gateway::token_count_member(*usage, "output_tokens").value_or(0);
  out.cache_read_tokens = gateway::token_count_member(*usage, "cache_read_input_tokens");
  out.cache_write_tokens = gateway::token_count_member(*usage, "cache_creation_input_tokens");
  if (const json* creation = json_member(*usage, "cache_creation")) {
    out.cache_write_5m_tokens = gateway::token_count_member(*creation, "ephemeral_5m_input_tokens");
    out.cache_write_1h_tokens = gateway::token_count_member(*creation, "ephemeral_1h_input_tokens");
  }
  // One call is counted per entry, so three iterations give 3; without the array the field keeps
  // its default.
  if (const json* iterations = json_member(*usage, "iterations"); iterations && iterations->is_array())
    out.calls = iterations->size();
  return out;
}

// The same counts as read_result_usage, but under camelCase names and with the 5m and 1h cache
// writes flat beside the others. A model whose entry is not an object is left out.
std::map<std::string, store::Usage> read_turn_model_usage(const json& line) {
  std::map<std::string, store::Usage> out;
  const json* models = json_member(line, "model_usage_since_last_result");
  if (!models || !models->is_object()) return out;
  for (const auto& [model, usage] : models->items()) {
    if (!usage.is_object()) continue;
    store::Usage read;
    read.input_tokens = gateway::token_count_member(usage, "inputTokens").value_or(0);
    read.output_tokens = gateway::token_count_member(usage, "outputTokens").value_or(0);
    read.cache_read_tokens = gateway::token_count_member(usage, "cacheReadInputTokens");
    read.cache_write_tokens = gateway::token_count_member(usage, "cacheCreationInputTokens");
    read.cache_write_5m_tokens = gateway::token_count_member(usage, "cacheCreationEphemeral5mInputTokens");
    read.cache_write_1h_tokens = gateway::token_count_member(usage, "cacheCreationEphemeral1hInputTokens");
    // out[model] starts a new model from a default Usage, to which the counts just read are added.
    gateway::add_usage(out[model], read);
  }
  return out;
}

}  // namespace quarro::runners
