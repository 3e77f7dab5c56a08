// The main window's command table, assembled from every subsystem's commands.
#pragma once

#include "app/dispatcher.h"
#include "app/shell_commands.h"
#include "vault/encryption.h"

namespace quarro::app {

// `restart` is the shell's restart of the whole program, which the history conversions end with.
CommandTable main_command_table(UrlLauncher launch, vault::RestartHook restart = {});

}  // namespace quarro::app
