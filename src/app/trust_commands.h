// The window's commands for a folder's trust level: get_workspace_trust and set_workspace_trust.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> trust_commands();

}  // namespace quarro::app
