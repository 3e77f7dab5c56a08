// The Bash tool: one shell command in the workspace, under a time limit and the session's stop signal.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guard/workspace_policy.h"
#include "tools/tool.h"

namespace quarro::tools {

SharedTool make_bash_tool();

// Why a Bash command the guard allows must still be put to the person: in a guarded or locked folder
// on a computer where commands cannot be confined, every one is; nullopt otherwise.
std::optional<std::string> unconfined_bash_reason(const guard::WorkspacePolicy& policy);

// What the person is told, once, where a trusted folder's commands run unconfined because this
// computer cannot confine them, or (where it can) run with loopback only because it is off-line;
// nullopt otherwise. The two never both apply on one computer.
std::optional<std::string> unconfined_bash_note(const guard::WorkspacePolicy& policy);

// The child's environment: this process's, less variables that hold a secret (`holds_secret`), with
// PATH set to `path`.
std::vector<std::pair<std::string, std::string>> command_environment(const std::string& path);

}  // namespace quarro::tools
