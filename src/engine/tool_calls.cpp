#include "engine/tool_calls.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uuid.h"
#include "guard/approval_broker.h"
#include "guard/approvals.h"
#include "guard/decision.h"
#include "guard/paths.h"
#include "tools/bash_tool.h"

namespace quarro::engine {

namespace {

using gateway::ToolResultBlock;
using gateway::ToolUseBlock;
using tools::ToolOutput;

constexpr std::size_t kResultCap = 8192;
constexpr std::size_t kResultKeep = 4096;
constexpr std::string_view kStopped = "Stopped.";

// What the reply's calls share while they run.
struct ReplyCalls {
  NativeSession& session;
  TurnState& turn;
  std::map<std::string, guard::ApprovalAnswer> batch{};  // by call id
  std::uint64_t agent_calls = 1;
  bool stopped = false;
};

std::optional<std::uint32_t> agent_share(const ReplyCalls& reply) {
  if (!reply.turn.room) return std::nullopt;
  return static_cast<std::uint32_t>(*reply.turn.room / reply.agent_calls);
}

bool remembered(const NativeSession& session, const std::string& key, guard::Risk risk) {
  // A locked folder asks about every call; what the person allowed for good applies again once the
  // folder is no longer locked.
  if (session.policy->trust == guard::TrustLevel::locked) return false;
  return session.config.db && guard::remembered_approval(*session.config.db, session.launch.workspace, key, risk);
}

void remember(const NativeSession& session, const std::string& key, guard::Risk risk, const std::string& detail) {
  if (!session.config.db) return;
  if (auto stored = guard::remember_approval(*session.config.db, session.launch.workspace, key, risk, detail); !stored)
    std::fprintf(stderr, "%s\n", stored.error().c_str());
}

// The guard's decision, and a Bash command that could not be confined asks where the folder says so.
guard::PolicyDecision decide(const NativeSession& session, const ToolUseBlock& call, guard::Risk risk) {
  auto decision = guard::decide_tool_call(*session.policy, call.name, call.input, risk);
  if (decision.kind == guard::PolicyDecision::Kind::Allow && call.name == "Bash")
    if (auto reason = tools::unconfined_bash_reason(*session.policy)) return guard::PolicyDecision::ask(std::move(*reason));
  return decision;
}

// Where nothing can confine a trusted folder's commands they run as they always did; the person
// hears so once.
void tell_unconfined(const NativeSession& session) {
  const auto& told = session.config.unconfined_told;
  auto note = tools::unconfined_bash_note(*session.policy);
  if (note && told && !told->exchange(true)) send_event(session, guard::NoteEvent{std::move(*note)});
}

// The reason an asked call is put to the person with.
std::string ask_reason(const ReplyCalls& reply, const ToolUseBlock& call, std::string guard_reason) {
  const auto share = agent_share(reply);
  // The stored fold model is read only where the note can use it.
  const bool fold_on = call.name == "Agent" && reply.turn.room && share &&
                       load_fold_model(reply.session.config.connections).has_value();
  auto note = seat_budget_note(call.name, reply.agent_calls, reply.turn.room, share, fold_on);
  return note ? std::move(*note) : std::move(guard_reason);
}

// Registers the wait, then puts the request; Deny when the session is stopped meanwhile. What the
// turn's tools changed before is recorded first: what changes while the person is asked is theirs.
guard::ApprovalAnswer ask_person(ReplyCalls& reply, guard::ApprovalRequest request) {
  if (const auto& opening = reply.session.config.opening_sweep) (void)opening->settle(reply.session.stop);
  guard::ApprovalWait wait(reply.session.config.approvals, request.id);
  send_event(reply.session, guard::ApprovalNeededEvent{std::move(request)});
  const auto answer = wait.wait(reply.session.stop);
  if (reply.session.stop.stop_requested()) reply.stopped = true;
  return answer;
}

// Calls that all need the person are put to them once, before any runs.
void ask_up_front(ReplyCalls& reply, const std::vector<ToolUseBlock>& calls) {
  auto& session = reply.session;
  std::vector<guard::ApprovalAction> entries;
  for (const auto& call : calls) {
    auto tool = session.tools->lookup_tool(call.name);
    if (!tool || tools::validate_tool_input(tool->input_schema(), call.input)) continue;
    const auto risk = tool->risk(call.input);
    auto decision = decide(session, call, risk);
    if (decision.kind != guard::PolicyDecision::Kind::Ask) continue;
    if (remembered(session, guard::approval_rule_key(call.name, call.input), risk)) continue;
    const auto& watcher = session.config.watcher;
    if (watcher.enabled && !watcher.model.empty() && risk >= watcher.min_risk) continue;
    entries.push_back(guard::ApprovalAction{call.id, call.name, guard::describe_tool_call(call.name, call.input, session.policy->root), risk,
                                            ask_reason(reply, call, std::move(decision.reason)),
                                            guard::plan_document(call.name, call.input)});
  }
  if (entries.size() < 2) return;
  const guard::ApprovalAction* lead = &entries.front();
  for (const auto& entry : entries)
    if (entry.risk >= lead->risk) lead = &entry;
  guard::ApprovalRequest request{new_uuid_v4(),
                                 lead->tool,
                                 lead->detail,
                                 lead->risk,
                                 fmt::format("{} steps need your OK before this turn continues", entries.size()),
                                 std::nullopt,
                                 entries};
  const auto answer = ask_person(reply, std::move(request));
  for (const auto& entry : entries) reply.batch[entry.id] = answer;
}

// The call's input as the window shows it: a file tool's path is the path the call will touch.
nlohmann::json shown_input(const NativeSession& session, const ToolUseBlock& call) {
  auto target = guard::tool_target_path(call.name, call.input);
  if (!target) return call.input;
  nlohmann::json shown = call.input;
  for (const char* member : {"file_path", "notebook_path", "path"})
    if (auto it = shown.find(member); it != shown.end() && it->is_string() && *it == *target) {
      *it = escape_invisible(guard::shown_tool_path(session.policy->root, *target));
      break;
    }
  return shown;
}

ToolOutput declined(const std::string& reason) {
  return ToolOutput::error(fmt::format("You declined this: {}. Try something else.", reason));
}

// Everything a call goes through after its `tool_use` event, up to its output.
ToolOutput run_call(ReplyCalls& reply, const ToolUseBlock& call) {
  auto& session = reply.session;
  auto& turn = reply.turn;
  const auto key = read_cache_key(call.name, call.input);
  if (key)
    if (auto hit = turn.read_cache.find(*key); hit != turn.read_cache.end())
      return ToolOutput::ok(fmt::format("[already run this turn — this is the result from the earlier identical call. "
                                        "Nothing has changed it since.]\n\n{}",
                                        hit->second));

  auto tool = session.tools->lookup_tool(call.name);
  if (!tool) {
    ++turn.unreadable;
    std::string names;
    for (const auto& def : session.tools->tool_definitions()) names += (names.empty() ? "" : ", ") + def.name;
    return ToolOutput::error(fmt::format("No tool named `{}`. Available tools: {}.", call.name, names));
  }
  if (auto complaint = tools::validate_tool_input(tool->input_schema(), call.input)) {
    ++turn.unreadable;
    return ToolOutput::error(
        fmt::format("Invalid arguments for `{}`: {}. Call it again with corrected arguments.", call.name, *complaint));
  }

  const auto risk = tool->risk(call.input);
  auto decision = decide(session, call, risk);
  if (decision.kind == guard::PolicyDecision::Kind::Deny)
    return ToolOutput::error(fmt::format("Blocked by Quarro's safety rules: {}", decision.reason));
  if (decision.kind == guard::PolicyDecision::Kind::Ask) {
    const std::string reason = ask_reason(reply, call, std::move(decision.reason));
    const std::string detail = guard::describe_tool_call(call.name, call.input, session.policy->root);
    const std::string rule_key = guard::approval_rule_key(call.name, call.input);
    if (auto answered = reply.batch.find(call.id); answered != reply.batch.end()) {
      // The batch had no remember scope, so "always" counts as this once.
      if (answered->second == guard::ApprovalAnswer::Deny) return declined(reason);
    } else if (!remembered(session, rule_key, risk)) {
      std::optional<std::string> scope;
      if (risk < guard::Risk::Destructive) scope = session.launch.workspace;
      guard::ApprovalAction action{call.id, call.name, detail, risk, reason,
                                   guard::plan_document(call.name, call.input)};
      const bool can_remember = scope.has_value();
      const auto answer = ask_person(
          reply, guard::ApprovalRequest{new_uuid_v4(), call.name, detail, risk, reason, std::move(scope), {action}});
      if (reply.stopped) return ToolOutput::error(std::string(kStopped));
      if (answer == guard::ApprovalAnswer::Deny) return declined(reason);
      if (answer == guard::ApprovalAnswer::AllowAlways && can_remember)
        remember(session, rule_key, tool->risk(call.input), detail);
    }
  }

  if (decision.kind == guard::PolicyDecision::Kind::Allow && call.name == "Bash") tell_unconfined(session);
  tools::ToolContext context{session.launch.workspace, session.stop, session.read_record, session.policy,
                             session.config.ledger, session.launch.session};
  context.approved = decision.kind == guard::PolicyDecision::Kind::Ask;
  context.agent_link = tools::AgentLink{call.id, agent_share(reply), session.events,
                                        turn.provider && turn.provider->is_local(), session.config.unconfined_told,
                                        session.config.opening_sweep};
  // What a tool that can change files unrecorded is judged against is the folder as it stands now,
  // once the person has answered: what they changed before is taken in as theirs first, and only then
  // is such a tool told to the turns, so that no sweep takes what it changes for the person's. A tool
  // that records its own changes needs no sweep before it (its record tells its change from anyone
  // else's), and only lets one already running finish.
  if (!tool->read_only() && session.config.opening_sweep &&
      !(tool->records_its_changes() ? session.config.opening_sweep->wait_asked(session.stop)
                                    : session.config.opening_sweep->take_in(session.stop))) {
    reply.stopped = true;
    return ToolOutput::error(std::string(kStopped));
  }
  if (session.config.turns && !tool->records_its_changes()) session.config.turns->other_writer_starts();
  auto output = tool->call(context, call.input);
  turn.unreadable = 0;
  // A tool that may have changed something makes every earlier read stale.
  if (!tool->read_only()) turn.read_cache.clear();
  if (key && !output.is_error) turn.read_cache[*key] = output.content;
  return output;
}

}  // namespace

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "an unknown error";
}

std::string tool_result_text(std::string_view tool, std::string_view content) {
  if (content.size() <= kResultCap) return tools::wrap_untrusted(tool, content);
  const std::size_t head = utf8_boundary_before(content, kResultKeep);
  const std::size_t tail = utf8_boundary_after(content, content.size() - kResultKeep);
  return tools::wrap_untrusted(tool, fmt::format("{}\n\n[… {} characters omitted from the middle …]\n\n{}",
                                                 content.substr(0, head), tail - head, content.substr(tail)));
}

std::optional<std::string> read_cache_key(std::string_view tool, const nlohmann::json& input) {
  static constexpr std::array<std::string_view, 7> kReadOnly{"LS",   "List",   "Read",    "Glob",
                                                             "Grep", "Search", "WebFetch"};
  if (std::ranges::find(kReadOnly, tool) == kReadOnly.end()) return std::nullopt;
  return fmt::format("{}\x01{}", tool, input.dump());
}

std::optional<std::string> seat_budget_note(std::string_view tool, std::uint64_t seats,
                                            std::optional<std::uint32_t> room, std::optional<std::uint32_t> share,
                                            bool fold_on) {
  if (tool != "Agent" || !room || !share) return std::nullopt;
  const std::string seats_text = seats == 1 ? "1 seat" : fmt::format("{} seats", seats);
  if (*share >= 200) return fmt::format("~{} tokens/report ({}, ~{} left).", *share, seats_text, *room);
  const std::string_view advice =
      fold_on ? " A summarizing model is already on, so a long report will be shortened rather than lost — but fewer "
                "agents would still each get more room."
              : " Fewer agents would each get more room, or turn on the summarizing model in Settings so a small model "
                "can read a full report without needing this much space itself.";
  return fmt::format("~{} tokens/report ({}, ~{} left) — likely too little for a real one.{}", *share, seats_text,
                     *room, advice);
}

std::vector<gateway::ContentBlock> run_reply_tool_calls(const std::vector<ToolUseBlock>& calls, NativeSession& session,
                                                        TurnState& turn) {
  ReplyCalls reply{session, turn};
  reply.agent_calls =
      std::max<std::uint64_t>(1, std::ranges::count_if(calls, [](const auto& call) { return call.name == "Agent"; }));
  ask_up_front(reply, calls);

  std::vector<gateway::ContentBlock> results;
  for (const auto& call : calls) {
    // Once the person has stopped the session, nothing more of this reply runs.
    if (reply.stopped || session.stop.stop_requested()) {
      reply.stopped = true;
      results.emplace_back(ToolResultBlock{call.id, std::string(kStopped), true});
      continue;
    }
    if (++turn.tool_calls > session.config.max_tool_calls) {
      turn.call_limit_hit = true;
      results.emplace_back(ToolResultBlock{call.id, "Tool call limit reached for this turn.", true});
      continue;
    }
    send_event(session, guard::ToolUseEvent{call.id, call.name, shown_input(session, call), std::nullopt});
    ToolOutput output;
    try {
      output = run_call(reply, call);
    } catch (...) {
      // A call that throws is answered like any failed call, and the turn goes on.
      output = ToolOutput::error(fmt::format("`{}` failed: {}", call.name, failure_text(std::current_exception())));
    }
    send_event(session, guard::ToolResultEvent{call.id, output.is_error, output.content, std::nullopt});
    results.emplace_back(ToolResultBlock{call.id, tool_result_text(call.name, output.content), output.is_error});
  }
  return results;
}

}  // namespace quarro::engine
