/*
 * Answers the page's commands about the history as a whole: its encryption, restore, exports and
 * size report. The plain handlers call the vault with the data folder or the connection factory
 * and shape its reports into JSON. The three commands that end in a restart are lambdas inside
 * vault_commands, because they need the hook captured there; they also hand the vault the shared
 * connection, which the others do not.
 */
#include "app/vault_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "platform/file_manager.h"
#include "platform/wording.h"
#include "store/history_db.h"
#include "vault/data_export.h"
#include "vault/restore.h"

namespace quarro::app {
namespace {

using nlohmann::ordered_json;

// The promise that nothing has changed holds only because the handlers return this before their
// first vault call, so the hook check has to stay their first step.
constexpr const char* kCannotRestart =
    "Quarro cannot restart itself here, and converting needs a restart. Nothing has been changed — your history is "
    "exactly as it was.";

CommandResult encryption_state(AppState& state) {
  auto answer = QUARRO_TRY(vault::encryption_state(state.data_folder));
  ordered_json json;
  // Result keys are snake_case, while argument names such as backupPath are camelCase; the page
  // depends on both spellings.
  json["encrypted"] = answer.encrypted;
  json["keychain_available"] = answer.keychain_available;
  return json;
}

CommandResult prepare_encryption(AppState& state, const std::string& backup) {
  return ordered_json(QUARRO_TRY(vault::prepare_encryption(state.data_folder, backup)));
}

// Takes no AppState: the file is examined by its path and optional key alone, without the open
// history.
CommandResult inspect_restore_file(const std::string& path, const std::optional<std::string>& key) {
  auto info = QUARRO_TRY(vault::inspect_restore_file(path, key));
  ordered_json json;
  json["encrypted"] = info.encrypted;
  json["needs_key"] = info.needs_key;
  // These three may be absent, and null keeps that apart from a real 0, such as a readable history
  // with no conversations.
  json["conversations"] = nullable(info.conversations);
  json["messages"] = nullable(info.messages);
  json["schema_version"] = nullable(info.schema_version);
  return json;
}

CommandResult data_folder_info(AppState& state) {
  auto report = QUARRO_TRY(vault::data_folder_info(state.data_folder, state.connections));
  ordered_json json;
  json["path"] = report.path;
  json["db_bytes"] = report.db_bytes;
  json["log_bytes"] = report.log_bytes;
  json["conversations"] = report.conversations;
  json["messages"] = report.messages;
  json["schema_version"] = report.schema_version;
  return json;
}

CommandResult reveal_data_dir(AppState& state) {
  // Points at the history file inside the data folder, not at the folder itself.
  auto shown = platform::reveal_in_file_manager(state.data_folder / store::kHistoryFileName);
  if (!shown) return std::unexpected(fmt::format("could not open the {}: {}", platform::wording::kFileManager, shown.error()));
  return nullptr;
}

CommandResult export_would_land_in_workspace(AppState& state, const std::string& path) {
  // An empty answer becomes null and is not an error. The export handlers below do not call this
  // check, so asking beforehand is up to the page.
  return nullable(QUARRO_TRY(vault::export_would_land_in_workspace(state.connections, path)));
}

CommandResult export_data_snapshot(AppState& state, const std::string& path) {
  return ordered_json(QUARRO_TRY(vault::export_data_snapshot(state.connections, path)));
}

CommandResult export_data_jsonl(AppState& state, const std::string& path) {
  return ordered_json(QUARRO_TRY(vault::export_data_jsonl(state.connections, path)));
}

}  // namespace

// The hook is taken by value and each converting lambda keeps its own copy, because the table is
// used after this function has returned.
std::vector<CommandEntry> vault_commands(vault::RestartHook restart) {
  const auto path = arg<std::string>("path");
  const auto backup = arg<std::string>("backupPath");
  const auto key = optional_arg<std::string>("key");
  // The conversions end in a restart: without one they refuse before anything is touched.
  return {
      {"encryption_state", CommandMode::Async, with_args(encryption_state)},
      {"prepare_encryption", CommandMode::Async, with_args(prepare_encryption, backup)},
      {"encrypt_my_history", CommandMode::Async,
       with_args(
           [restart](AppState& state, const std::string& backup_path) -> CommandResult {
             // The hook is empty where the shell cannot restart, as with the default
             // Shell::restarter.
             if (!restart) return std::unexpected(std::string(kCannotRestart));
             // The hook is passed on and not called here, so the vault decides when the restart
             // comes. A restart that succeeds does not return, so the null below is no sign the
             // page can wait for.
             QUARRO_TRY(vault::encrypt_my_history(state.data_folder, state.db, backup_path, restart));
             return nullptr;
           },
           backup)},
      {"inspect_restore_file", CommandMode::Async, with_args(inspect_restore_file, path, key)},
      {"restore_my_history", CommandMode::Async,
       with_args(
           [restart](AppState& state, const std::string& file, const std::optional<std::string>& file_key) -> CommandResult {
             if (!restart) return std::unexpected(std::string(kCannotRestart));
             // A missing key is passed on as missing; inspect_restore_file reports through
             // needs_key whether the file wants one.
             QUARRO_TRY(vault::restore_my_history(state.data_folder, state.db, file, file_key, restart));
             return nullptr;
           },
           path, key)},
      {"data_folder_info", CommandMode::Async, with_args(data_folder_info)},
      {"reveal_data_dir", CommandMode::Async, with_args(reveal_data_dir)},
      {"export_would_land_in_workspace", CommandMode::Async, with_args(export_would_land_in_workspace, path)},
      {"export_data_snapshot", CommandMode::Async, with_args(export_data_snapshot, path)},
      {"export_data_jsonl", CommandMode::Async, with_args(export_data_jsonl, path)},
      {"decrypt_my_history", CommandMode::Async,
       with_args([restart](AppState& state) -> CommandResult {
         if (!restart) return std::unexpected(std::string(kCannotRestart));
         // Unlike encrypt_my_history, this takes no backup path from the page.
         QUARRO_TRY(vault::decrypt_my_history(state.data_folder, state.db, restart));
         return nullptr;
       })},
  };
}

}  // namespace quarro::app
