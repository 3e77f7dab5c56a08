// The guard's context for one folder: its real root, the permission rules and its trust level.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "guard/rule_matcher.h"
#include "guard/trust_level.h"

namespace quarro::guard {

// Rule texts such as "Read" or "Bash(git *)"; allow first, then deny.
struct PermissionRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct WorkspacePolicy {
  std::filesystem::path root;  // every link resolved; the text as given when that fails
  // The permission rules, read once here rather than on every call they judge.
  RuleMatcher allow;
  RuleMatcher deny;
  TrustLevel trust = TrustLevel::guarded;

  // Resolves `root` against the current folder; never fails.
  static WorkspacePolicy create(std::string_view root, const PermissionRules& rules, TrustLevel trust);
};

}  // namespace quarro::guard
