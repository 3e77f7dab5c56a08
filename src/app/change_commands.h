// The commands of change tracking: listing, diff, undo, folder history and the file preview.
#pragma once

#include <vector>

#include "app/dispatcher.h"
#include "changes/path_checks.h"

namespace quarro::app {

std::vector<CommandEntry> change_commands(changes::PathChecks checks);

}  // namespace quarro::app
