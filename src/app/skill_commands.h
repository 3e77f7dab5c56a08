// The window's skill commands: list, preview, approve, revoke, switch on or off, and expand into the composer.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> skill_commands();

}  // namespace quarro::app
