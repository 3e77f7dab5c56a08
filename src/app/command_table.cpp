#include "app/command_table.h"

#include "app/store_commands.h"

namespace quarro::app {

CommandTable main_command_table(UrlLauncher launch) {
  std::vector<CommandEntry> entries = shell_commands(std::move(launch));
  for (auto& entry : store_commands()) entries.push_back(std::move(entry));
  return CommandTable(std::move(entries));
}

}  // namespace quarro::app
