// The commands that turn encryption of the history on and off and bring a saved history in.
#pragma once

#include <vector>

#include "app/dispatcher.h"
#include "vault/encryption.h"

namespace quarro::app {

// `restart` starts the program again after a conversion; without one the conversions refuse.
std::vector<CommandEntry> vault_commands(vault::RestartHook restart);

}  // namespace quarro::app
