// The commands around the outside runners: detection, Claude Code sign-in, local model servers and
// OpenCode's local set-up.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> runner_setup_commands();

}  // namespace quarro::app
