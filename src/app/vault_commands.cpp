#include "app/vault_commands.h"

#include "app/app_state.h"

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
      {"decrypt_my_history", CommandMode::Async,
       [restart](AppState& state, const CommandArgs&) -> CommandResult {
         if (!restart) return std::unexpected(std::string(kCannotRestart));
         return restarted(vault::decrypt_my_history(state.data_folder, state.db, restart));
       }},
  };
}

}  // namespace quarro::app
