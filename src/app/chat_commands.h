// Direct chat with a model, outside conversations: whole replies, streamed replies as events, the history.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

std::vector<CommandEntry> chat_commands();

}  // namespace quarro::app
