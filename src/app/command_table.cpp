#include "app/command_table.h"

namespace quarro::app {

CommandTable main_command_table(UrlLauncher launch) {
  std::vector<CommandEntry> entries = shell_commands(std::move(launch));
  return CommandTable(std::move(entries));
}

}  // namespace quarro::app
