// The window's commands for the watcher: get_watcher, set_watcher and review_plan.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> watcher_commands();

}  // namespace quarro::app
