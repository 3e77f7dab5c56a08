#include "app/change_commands.h"

#include "app/app_state.h"
#include "changes/change_list.h"
#include "changes/file_preview.h"
#include "changes/folder_history.h"
#include "guard/paths.h"

namespace quarro::app {

std::vector<CommandEntry> change_commands(changes::PathChecks checks) {
  return {
      {"list_changes", CommandMode::Async,
       [](AppState& state, const CommandArgs& args) -> CommandResult {
         auto workspace = args.required<std::string>("workspace");
         if (!workspace) return std::unexpected(workspace.error());
         return changes::list_changes(*state.harness.ledger, *workspace);
       }},
      {"change_diff", CommandMode::Async,
       [](AppState& state, const CommandArgs& args) -> CommandResult {
         auto path = args.required<std::string>("path");
         if (!path) return std::unexpected(path.error());
         auto rows = changes::change_diff(*state.harness.ledger, *path);
         if (!rows) return std::unexpected(rows.error());
         return changes::diff_rows_json(*rows);
       }},
      {"undo_change", CommandMode::Sync,
       [](AppState& state, const CommandArgs& args) -> CommandResult {
         auto path = args.required<std::string>("path");
         if (!path) return std::unexpected(path.error());
         auto message = changes::undo_change(*state.harness.ledger, *path);
         if (!message) return std::unexpected(message.error());
         return nlohmann::ordered_json(*message);
       }},
      {"get_folder_history", CommandMode::Sync,
       [](AppState&, const CommandArgs&) -> CommandResult {
         return nlohmann::ordered_json(changes::folder_history_enabled());
       }},
      {"set_folder_history", CommandMode::Sync,
       [](AppState&, const CommandArgs& args) -> CommandResult {
         auto enabled = args.required<bool>("enabled");
         if (!enabled) return std::unexpected(enabled.error());
         if (auto saved = changes::set_folder_history(*enabled); !saved) return std::unexpected(saved.error());
         return nullptr;
       }},
      {"peek_file", CommandMode::Async,
       [checks = std::move(checks)](AppState& state, const CommandArgs& args) -> CommandResult {
         auto conversation = args.required<std::string>("conversationId");
         if (!conversation) return std::unexpected(conversation.error());
         auto path = args.required<std::string>("path");
         if (!path) return std::unexpected(path.error());
         return changes::peek_file(state.db, *conversation, *path, checks);
       }},
  };
}

}  // namespace quarro::app
