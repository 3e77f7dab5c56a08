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

constexpr const char* kCannotRestart =
    "Quarro cannot restart itself here, and converting needs a restart. Nothing has been changed — your history is "
    "exactly as it was.";

CommandResult restarted(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

// An export to the `path` argument, answering the written file's size.
template <class Export>
auto export_to_path(Export write) {
  return [write](AppState& state, const CommandArgs& args) -> CommandResult {
    auto path = args.required<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto size = write(state.data_folder, *path);
    if (!size) return std::unexpected(size.error());
    return nlohmann::ordered_json(*size);
  };
}

}  // namespace

std::vector<CommandEntry> vault_commands(vault::RestartHook restart) {
  return {
      {"encryption_state", CommandMode::Async,
       [](AppState& state, const CommandArgs&) -> CommandResult {
         auto answer = vault::encryption_state(state.data_folder);
         if (!answer) return std::unexpected(answer.error());
         nlohmann::ordered_json json;
         json["encrypted"] = answer->encrypted;
         json["keychain_available"] = answer->keychain_available;
         return json;
       }},
      {"prepare_encryption", CommandMode::Async,
       [](AppState& state, const CommandArgs& args) -> CommandResult {
         auto backup = args.required<std::string>("backupPath");
         if (!backup) return std::unexpected(backup.error());
         auto recovery = vault::prepare_encryption(state.data_folder, *backup);
         if (!recovery) return std::unexpected(recovery.error());
         return nlohmann::ordered_json(*recovery);
       }},
      {"encrypt_my_history", CommandMode::Async,
       [restart](AppState& state, const CommandArgs& args) -> CommandResult {
         auto backup = args.required<std::string>("backupPath");
         if (!backup) return std::unexpected(backup.error());
         if (!restart) return std::unexpected(std::string(kCannotRestart));
         return restarted(vault::encrypt_my_history(state.data_folder, state.db, *backup, restart));
       }},
      {"inspect_restore_file", CommandMode::Async,
       [](AppState&, const CommandArgs& args) -> CommandResult {
         auto path = args.required<std::string>("path");
         if (!path) return std::unexpected(path.error());
         auto key = args.optional<std::string>("key");
         if (!key) return std::unexpected(key.error());
         auto info = vault::inspect_restore_file(*path, *key);
         if (!info) return std::unexpected(info.error());
         nlohmann::ordered_json json;
         json["encrypted"] = info->encrypted;
         json["needs_key"] = info->needs_key;
         json["conversations"] = info->conversations ? nlohmann::ordered_json(*info->conversations) : nullptr;
         json["messages"] = info->messages ? nlohmann::ordered_json(*info->messages) : nullptr;
         json["schema_version"] = info->schema_version ? nlohmann::ordered_json(*info->schema_version) : nullptr;
         return json;
       }},
      {"restore_my_history", CommandMode::Async,
       [restart](AppState& state, const CommandArgs& args) -> CommandResult {
         auto path = args.required<std::string>("path");
         if (!path) return std::unexpected(path.error());
         auto key = args.optional<std::string>("key");
         if (!key) return std::unexpected(key.error());
         if (!restart) return std::unexpected(std::string(kCannotRestart));
         return restarted(vault::restore_my_history(state.data_folder, state.db, *path, *key, restart));
       }},
      {"data_folder_info", CommandMode::Async,
       [](AppState& state, const CommandArgs&) -> CommandResult {
         auto report = vault::data_folder_info(state.data_folder);
         if (!report) return std::unexpected(report.error());
         nlohmann::ordered_json json;
         json["path"] = report->path;
         json["db_bytes"] = report->db_bytes;
         json["log_bytes"] = report->log_bytes;
         json["conversations"] = report->conversations;
         json["messages"] = report->messages;
         json["schema_version"] = report->schema_version;
         return json;
       }},
      {"reveal_data_dir", CommandMode::Async,
       [](AppState& state, const CommandArgs&) -> CommandResult {
         auto shown = platform::reveal_in_file_manager(state.data_folder / store::kHistoryFileName);
         if (!shown) {
           return std::unexpected(fmt::format("could not open the {}: {}", platform::wording::kFileManager, shown.error()));
         }
         return nullptr;
       }},
      {"export_would_land_in_workspace", CommandMode::Async,
       [](AppState& state, const CommandArgs& args) -> CommandResult {
         auto path = args.required<std::string>("path");
         if (!path) return std::unexpected(path.error());
         auto workspace = vault::export_would_land_in_workspace(state.data_folder, *path);
         if (!workspace) return std::unexpected(workspace.error());
         return *workspace ? nlohmann::ordered_json(**workspace) : nlohmann::ordered_json(nullptr);
       }},
      {"export_data_snapshot", CommandMode::Async, export_to_path(vault::export_data_snapshot)},
      {"export_data_jsonl", CommandMode::Async, export_to_path(vault::export_data_jsonl)},
      {"decrypt_my_history", CommandMode::Async,
       [restart](AppState& state, const CommandArgs&) -> CommandResult {
         if (!restart) return std::unexpected(std::string(kCannotRestart));
         return restarted(vault::decrypt_my_history(state.data_folder, state.db, restart));
       }},
  };
}

}  // namespace quarro::app
