// The history vault's commands: encryption on and off, restore, the exports and the data-folder report.
#pragma once

#include <vector>

#include "app/dispatcher.h"
#include "vault/encryption.h"

namespace quarro::app {

// `restart` starts the program again after a conversion; without one the conversions refuse.
std::vector<CommandEntry> vault_commands(vault::RestartHook restart);

}  // namespace quarro::app
