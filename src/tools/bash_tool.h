// The Bash tool: one shell command in the workspace, under a time limit and the session's stop signal.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/tool.h"

namespace quarro::tools {

SharedTool make_bash_tool();

// The child's environment: this process's, less variables that hold credentials (names ending in
// _KEY, _TOKEN, _SECRET or _PASSWORD, any case), with PATH set to `path`.
std::vector<std::pair<std::string, std::string>> command_environment(const std::string& path);

}  // namespace quarro::tools
