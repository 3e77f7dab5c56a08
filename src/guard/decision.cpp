/*
 * Turns one tool call into allow, ask or deny by a fixed run of checks in which the first to
 * object decides. Deny rules come first, then the target path, then the tripwires; none of these
 * looks at the allow rules. After that the risk may be raised, the allow rules are matched, and
 * the trust level sets how much risk passes without a question. Last come two further looks at
 * shell lines: their program text and the words that reach outside the workspace. A shell line is
 * analysed once, and the later checks share its parts.
 */
#include "guard/decision.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "guard/decision_parts.h"
#include "guard/git_settings.h"
#include "guard/paths.h"
#include "guard/trust_level.h"

namespace quarro::guard {

namespace fs = std::filesystem;
using decision_parts::aims_git_elsewhere;
using decision_parts::outside_word;
using decision_parts::Part;
using decision_parts::Parts;
using decision_parts::parts_of;
using decision_parts::throwaway_move;
using decision_parts::tripwires_of;
using decision_parts::unshown_inline_call;

std::string Tripwire::text() const { return fmt::format("[{}] {}", id, reason); }

// A relative root is resolved against the current folder, or against / when that cannot be read.
// If resolving fails, the root is kept as given.
WorkspacePolicy WorkspacePolicy::create(std::string_view root, const PermissionRules& rules, TrustLevel trust) {
  std::error_code error;
  fs::path base = fs::current_path(error);
  if (error) base = "/";
  auto resolved = resolve_path(base, fs::path(root));
  return WorkspacePolicy{resolved ? *resolved : fs::path(root), RuleMatcher(rules.allow), RuleMatcher(rules.deny),
                         trust};
}

// Being listed is not enough to run: decide_tool_call still holds an allowed call, `Bash(rm *)`
// included, to the trust level's risk ceiling.
PermissionRules default_permission_rules() {
  PermissionRules rules;
  rules.allow = {"Read",          "Edit",           "Write",          "Grep",          "Glob",
                 "ListWorkflows", "ReadWorkflow",   "Bash(git *)",    "Bash(npm *)",   "Bash(npx *)",
                 "Bash(pnpm *)",  "Bash(yarn *)",   "Bash(cargo *)",  "Bash(rustc *)", "Bash(make *)",
                 "Bash(python *)", "Bash(python3 *)", "Bash(pip *)",  "Bash(uv *)",    "Bash(node *)",
                 "Bash(ls *)",    "Bash(cat *)",    "Bash(head *)",   "Bash(tail *)",  "Bash(wc *)",
                 "Bash(sort *)",  "Bash(diff *)",   "Bash(grep *)",   "Bash(find *)",  "Bash(mkdir *)",
                 "Bash(cp *)",    "Bash(mv *)",     "Bash(rm *)",     "Bash(touch *)", "Bash(echo *)",
                 "Bash(sed *)",   "Bash(awk *)",    "Bash(chmod *)",  "Bash(which *)", "Bash(pwd)"};
  rules.deny = {"Bash(sudo *)"};
  return rules;
}

std::string call_detail(std::string_view tool, const nlohmann::json& input) {
  // Gives an empty text for a missing member, one that is not a string, or input that is not an
  // object, so that odd input does not throw here.
  auto member = [&](const char* key) -> std::string {
    if (!input.is_object()) return {};
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (tool == "WebSearch") return member("query");
  if (tool == "WebFetch") return member("url");
  if (tool == "Bash") return member("command");
  if (auto path = tool_target_path(tool, input)) return lossy_utf8(*path);
  return {};
}

PolicyDecision decide_tool_call(const WorkspacePolicy& policy, std::string_view tool, const nlohmann::json& input,
                                Risk risk) {
  // Kept to the end of the function so that link lookups share one reading of the folder:
  // root_has_link compares LookupScope::current() with the reading it last stored.
  LookupScope one_reading;
  std::string detail = call_detail(tool, input);
  bool is_bash = tool == "Bash";
  std::optional<ShellAnalysis> analysis;
  Parts parts;
  if (is_bash) {
    // The parts point into `analysis`, so both are declared outside this block, and `analysis`
    // must stay unchanged while the parts are in use.
    analysis = analyze_shell(detail);
    parts = parts_of(*analysis);
  }

  // A deny rule matching the line or any part of it decides the whole line.
  auto denied = [&](std::string_view text) -> std::optional<PolicyDecision> {
    if (auto rule = policy.deny.first_match(tool, text))
      return PolicyDecision::deny(fmt::format("the permission policy denies `{}`", *rule));
    return std::nullopt;
  };
  if (auto d = denied(detail)) return *d;
  // Covers the hidden parts too, unlike the allow check below, which stops at `readable`.
  for (const auto& part : parts.all)
    if (auto d = denied(part.text)) return *d;

  if (auto target = tool_target_path(tool, input)) {
    auto confined = confine_tool_path(policy.root, *target);
    if (!confined) return PolicyDecision::deny(confined.error());
    auto description = classify_sensitive_path(confined->string());
    // The path as given is tried after the confined one, so it is enough for either form to be
    // sensitive.
    if (!description) description = classify_sensitive_path(*target);
    if (description) {
      if (tool_risk(tool, input) == Risk::Read)
        return PolicyDecision::ask(fmt::format("`{}` is {} — a human must approve reading it", *target, *description));
      return PolicyDecision::deny(fmt::format(
          "`{}` is {}; an agent never has a reason to overwrite credential material", *target, *description));
    }
    // A git settings file or hook written by a file tool is judged as a command's write to it is.
    if (!is_bash && tool_risk(tool, input) != Risk::Read)
      if (auto control = git_control_file(policy.root, *confined))
        return PolicyDecision::ask(fmt::format("`{}` is {} — a human must approve changing it", *target, *control));
  }

  if (is_bash)
    if (auto tripped = tripwires_of(policy.root, detail, parts, policy.trust)) return *tripped;
  // A move into the command's own /tmp is a delete of what it moves.
  if (is_bash && risk != Risk::Destructive)
    for (std::size_t i = 0; i < parts.readable; ++i)
      if (throwaway_move(policy.root, parts.all[i])) risk = Risk::Destructive;
  // git aimed at another repository runs under that repository's own settings.
  if (is_bash && static_cast<int>(risk) < static_cast<int>(Risk::Execute) && aims_git_elsewhere(policy.root, parts))
    risk = Risk::Execute;

  // A line is allowed only when every part of it is, and the analysis could read all of it.
  bool allowed;
  if (is_bash && !parts.all.empty()) {
    auto readable_end = parts.all.begin() + static_cast<std::ptrdiff_t>(parts.readable);
    // Under the default rules `cat a && foo b` is not allowed: the first command matches `Bash(cat
    // *)`, the second matches nothing.
    allowed = !analysis->unreadable && std::all_of(parts.all.begin(), readable_end, [&](const Part& part) {
      return policy.allow.first_match(tool, part.text).has_value();
    });
  } else {
    allowed = policy.allow.first_match(tool, detail).has_value();
  }

  auto not_covered = [&] {
    return PolicyDecision::ask(
        fmt::format("`{}` ({} risk) is not covered by the permission policy", tool, risk_display(risk)));
  };
  Risk ceiling;
  // The default branch returns on both paths, so `ceiling` is set whenever the code below is
  // reached, and a level other than these two does not get past a question.
  switch (policy.trust) {
    case TrustLevel::trusted: ceiling = Risk::Execute; break;
    case TrustLevel::guarded: ceiling = Risk::Read; break;
    default:
      if (allowed) return PolicyDecision::ask("this folder is set to Locked, so every action is checked first");
      return not_covered();
  }
  if (!allowed) return not_covered();
  // The casts compare enumerator positions, so Risk must stay ordered from least to most severe.
  // An allowed call classed Execute passes here in a trusted folder but asks in a guarded one.
  if (static_cast<int>(risk) > static_cast<int>(ceiling))
    return PolicyDecision::ask(fmt::format("{} risk exceeds this session's {} setting", risk_display(risk),
                                           trust_level_display(policy.trust)));
  // Program text is read for the library calls it names; one whose target cannot be shown to stay
  // inside the workspace is put to the person rather than run.
  if (is_bash)
    if (auto call = unshown_inline_call(policy.root, parts)) {
      // The name means different things in the two cases: an interpreter here, a library call
      // below.
      if (call->from_input)
        return PolicyDecision::ask(fmt::format(
            "`{}` runs program text from its input, which the command line does not show — a human must approve it",
            call->name));
      return PolicyDecision::ask(fmt::format(
          "`{}` in the program text deletes, moves or runs a program where the guard cannot show it stays inside "
          "the workspace — a human must approve it",
          call->name));
    }
  if (is_bash && policy.trust == TrustLevel::guarded)
    if (auto word = outside_word(policy.root, parts))
      return PolicyDecision::ask(fmt::format(
          "`{}` reaches outside the workspace, and this folder is set to Guarded, so it is checked first", *word));
  return PolicyDecision::allow();
}

}  // namespace quarro::guard
