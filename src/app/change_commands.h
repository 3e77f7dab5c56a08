// The commands of change tracking: listing, diff, undo, folder history and the file preview.
#pragma once

#include <vector>

#include "app/dispatcher.h"
#include "changes/path_checks.h"
#include "guard/change_checks.h"

namespace quarro::app {

std::vector<CommandEntry> change_commands(changes::PathChecks checks);

// The guard's confinement and credential checks, as change tracking takes them.
using guard::guard_path_checks;

}  // namespace quarro::app
