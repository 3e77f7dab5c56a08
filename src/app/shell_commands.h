// The shell's own commands: ping, open_external and chat_last_cost.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"

namespace quarro::app {

// Starts the browser on a link; the error is the operating system's text.
using UrlLauncher = std::function<std::expected<void, std::string>(std::string_view url)>;

CommandResult ping(std::string_view value);
// Opens only http and https links, matched without regard to case after trimming white space.
CommandResult open_external(std::string_view url, const UrlLauncher& launch);
// The latest direct-chat cost, or null when there is none or its lock is being written.
CommandResult chat_last_cost(const AppState& state);

// The table entries of these three; `launch` serves open_external.
std::vector<CommandEntry> shell_commands(UrlLauncher launch);

}  // namespace quarro::app
