// The guard's decision for one tool call: allow, ask the person, or refuse.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guard/risk.h"
#include "guard/workspace_policy.h"

namespace quarro::guard {

struct PolicyDecision {
  enum class Kind { Allow, Ask, Deny };
  Kind kind = Kind::Allow;
  std::string reason;  // for the person (Ask) or the model (Deny); empty for Allow

  static PolicyDecision allow() { return {Kind::Allow, {}}; }
  static PolicyDecision ask(std::string reason) { return {Kind::Ask, std::move(reason)}; }
  static PolicyDecision deny(std::string reason) { return {Kind::Deny, std::move(reason)}; }
  bool operator==(const PolicyDecision&) const = default;
};

// A hard refusal no rule or trust level lets through.
struct Tripwire {
  std::string_view id;  // "fork-bomb", "pipe-to-shell", "sudo", "credential-touch", …
  std::string reason;
  // "[{id}] {reason}"
  std::string text() const;
};

// The rules every agent run starts with: 40 allow rules and "Bash(sudo *)" denied.
PermissionRules default_permission_rules();

// The text rule patterns see: the query, url or command, or the target path.
std::string call_detail(std::string_view tool, const nlohmann::json& input);

// Decides one call. `risk` is the class the caller took from the tool. Reads symbolic links and
// HOME; writes nothing; never fails.
PolicyDecision decide_tool_call(const WorkspacePolicy& policy, std::string_view tool, const nlohmann::json& input,
                                Risk risk);

}  // namespace quarro::guard
