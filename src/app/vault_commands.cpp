#include "app/vault_commands.h"

#include "app/app_state.h"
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
      {"decrypt_my_history", CommandMode::Async,
       [restart](AppState& state, const CommandArgs&) -> CommandResult {
         if (!restart) return std::unexpected(std::string(kCannotRestart));
         return restarted(vault::decrypt_my_history(state.data_folder, state.db, restart));
       }},
  };
}

}  // namespace quarro::app
