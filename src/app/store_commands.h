// The conversation store's commands: conversations, turns and image attachments.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> store_commands();

}  // namespace quarro::app
