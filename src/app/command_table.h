// The main window's command table, assembled from every subsystem's commands.
#pragma once

#include "app/dispatcher.h"
#include "app/shell_commands.h"

namespace quarro::app {

CommandTable main_command_table(UrlLauncher launch);

}  // namespace quarro::app
