// Commands of the model gateway: models, providers, machine, keys, endpoints, rates and plans.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> gateway_commands();

}  // namespace quarro::app
