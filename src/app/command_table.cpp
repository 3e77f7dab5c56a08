#include "app/command_table.h"

#include "app/trust_commands.h"

namespace quarro::app {

CommandTable main_command_table(UrlLauncher launch) {
  std::vector<CommandEntry> entries = shell_commands(std::move(launch));
  for (auto& entry : trust_commands()) entries.push_back(std::move(entry));
  return CommandTable(std::move(entries));
}

}  // namespace quarro::app
