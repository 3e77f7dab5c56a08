// The core's side of the command bridge: delivers calls and refuses unknown names.
#pragma once

#include <future>
#include <string>
#include <string_view>

#include "app/command.h"
#include "app/dispatcher.h"

namespace quarro::app {

// The object of one request's JSON text: {"cmd": string, …}. Refused: a NUL byte anywhere (the JSON
// reader takes one for the end of the text and would run what came before it), a member name given
// twice at the top or in "args" ("duplicate field `cmd`", as record readers refuse), and any other
// shape ("expected {shape}").
std::expected<nlohmann::json, std::string> parse_request(std::string_view text, std::string_view shape);

// Hands the call to the dispatcher; an unknown name is answered "Command {} not found".
void deliver(CommandRouter& dispatcher, std::string name, Payload payload, ReplyHandle::Sink sink);

// The same, with the answer as a future: the in-process way to drive the core without a window.
std::future<CommandResult> call(CommandRouter& dispatcher, std::string name, Payload payload = nlohmann::json::object());

}  // namespace quarro::app
