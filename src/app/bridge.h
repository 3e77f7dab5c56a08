// The core's side of the command bridge: delivers calls and refuses unknown names.
#pragma once

#include <future>
#include <string>

#include "app/command.h"
#include "app/dispatcher.h"

namespace quarro::app {

// Hands the call to the dispatcher; an unknown name is answered "Command {} not found".
void deliver(Dispatcher& dispatcher, std::string name, Payload payload, ReplyHandle::Sink sink);

// The same, with the answer as a future: the in-process way to drive the core without a window.
std::future<CommandResult> call(Dispatcher& dispatcher, std::string name, Payload payload = nlohmann::json::object());

}  // namespace quarro::app
