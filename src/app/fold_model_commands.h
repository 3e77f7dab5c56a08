// The window's commands for the model that reads sub-agents' reports back: get_fold_model and set_fold_model.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> fold_model_commands();

}  // namespace quarro::app
