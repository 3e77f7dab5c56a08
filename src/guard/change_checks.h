// The guard's path checks in the form change tracking takes them.
#pragma once

#include "changes/path_checks.h"

namespace quarro::guard {

// Confinement to the workspace and the sensitive-path classes of the guard.
changes::PathChecks guard_path_checks();

}  // namespace quarro::guard
