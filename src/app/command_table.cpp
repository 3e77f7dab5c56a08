/*
 * Collects the command entries of the subsystems into one vector and builds the main window's
 * table from it. The order of the groups does not decide who answers a name, because the table
 * matches whole names and its constructor throws on a name given twice.
 */
#include "app/command_table.h"

#include "app/change_commands.h"
#include "app/chat_commands.h"
#include "app/codex_commands.h"
#include "app/fold_model_commands.h"
#include "app/gateway_commands.h"
#include "app/runner_setup_commands.h"
#include "app/session_commands.h"
#include "app/skill_commands.h"
#include "app/store_commands.h"
#include "app/trust_commands.h"
#include "app/vault_commands.h"
#include "app/watcher_commands.h"

namespace quarro::app {

CommandTable main_command_table(UrlLauncher launch, vault::RestartHook restart) {
  std::vector<CommandEntry> entries = shell_commands(std::move(launch));
  // Each returned vector lives until its loop ends and belongs to nobody else, so its entries can
  // be moved out, handlers included.
  for (auto& entry : change_commands(guard_path_checks())) entries.push_back(std::move(entry));
  for (auto& entry : store_commands()) entries.push_back(std::move(entry));
  for (auto& entry : trust_commands()) entries.push_back(std::move(entry));
  for (auto& entry : gateway_commands()) entries.push_back(std::move(entry));
  for (auto& entry : chat_commands()) entries.push_back(std::move(entry));
  for (auto& entry : vault_commands(std::move(restart))) entries.push_back(std::move(entry));
  for (auto& entry : session_commands()) entries.push_back(std::move(entry));
  for (auto& entry : fold_model_commands()) entries.push_back(std::move(entry));
  for (auto& entry : watcher_commands()) entries.push_back(std::move(entry));
  for (auto& entry : skill_commands()) entries.push_back(std::move(entry));
  for (auto& entry : codex_commands()) entries.push_back(std::move(entry));
  for (auto& entry : runner_setup_commands()) entries.push_back(std::move(entry));
  // Entries hold their names as string views, so the text of each name must outlive the table.
  return CommandTable(std::move(entries));
}

}  // namespace quarro::app
