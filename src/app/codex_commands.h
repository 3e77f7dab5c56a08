// The window's commands for what the installed Codex offers: list_codex_models and list_codex_commands.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> codex_commands();

}  // namespace quarro::app
