/*
 * Connects the change-tracking functions to command names. Small adapters take the ledger, the
 * database or the data folder out of AppState, call the tracking function and turn its value into
 * the JSON answer. The table built at the end names the argument keys for each adapter, and
 * with_args reads those before the adapter runs.
 */
#include "app/change_commands.h"

#include "app/app_state.h"
#include "changes/change_diff.h"
#include "changes/change_list.h"
#include "changes/file_preview.h"
#include "changes/folder_history.h"
#include "changes/undo_change.h"
#include "guard/paths.h"

namespace quarro::app {

namespace {

CommandResult list_changes(AppState& state, const std::string& workspace) {
  return changes::list_changes(*state.harness.ledger, workspace, state.data_folder);
}

CommandResult change_diff(AppState& state, const std::string& path) {
  return changes::diff_rows_json(QUARRO_TRY(changes::change_diff(*state.harness.ledger, path)));
}

CommandResult undo_change(AppState& state, const std::string& path) {
  return QUARRO_TRY(changes::undo_change(*state.harness.ledger, path));
}

CommandResult get_folder_history(AppState& state) { return changes::folder_history_enabled(state.data_folder); }

CommandResult set_folder_history(AppState& state, bool enabled) {
  QUARRO_TRY(changes::set_folder_history(state.data_folder, enabled));
  // Success has nothing to report, so the caller gets JSON null; a failed write has already
  // returned its error text from the line above.
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> change_commands(changes::PathChecks checks) {
  // The checks move into the closure because the handler runs long after this function has
  // returned.
  auto peek_file = [checks = std::move(checks)](AppState& state, const std::string& conversation,
                                                const std::string& path) -> CommandResult {
    return changes::peek_file(state.db, conversation, path, checks);
  };
  // Readers match parameters by position. In peek_file both are strings, so swapping
  // conversationId and path would still compile.
  return {
      {"list_changes", CommandMode::Async, with_args(list_changes, arg<std::string>("workspace"))},
      {"change_diff", CommandMode::Async, with_args(change_diff, arg<std::string>("path"))},
      {"undo_change", CommandMode::Sync, with_args(undo_change, arg<std::string>("path"))},
      {"get_folder_history", CommandMode::Sync, with_args(get_folder_history)},
      {"set_folder_history", CommandMode::Sync, with_args(set_folder_history, arg<bool>("enabled"))},
      {"peek_file", CommandMode::Async,
       with_args(std::move(peek_file), arg<std::string>("conversationId"), arg<std::string>("path"))},
  };
}

}  // namespace quarro::app
