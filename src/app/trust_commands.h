// The window's commands for a folder's settings: its trust level (get_workspace_trust, set_workspace_trust)
// and each external runner's mode in it (get_runner_mode, set_runner_mode).
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> trust_commands();

}  // namespace quarro::app
