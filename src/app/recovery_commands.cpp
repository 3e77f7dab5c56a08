#include "app/recovery_commands.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace quarro::app {
namespace {

constexpr std::array<std::string_view, 4> kCommands = {"lock_reason", "locked_data_dir", "try_recovery_key",
                                                       "start_fresh"};

constexpr const char* kCannotRestart =
    "Quarro cannot restart itself here, and unlocking needs a restart. Nothing has been changed — your history is "
    "exactly as it was.";

CommandResult restarted(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

}  // namespace

nlohmann::ordered_json lock_reason_json(const std::optional<vault::LockReason>& reason) {
  if (!reason) return nullptr;
  nlohmann::ordered_json json;
  switch (reason->kind) {
    case vault::LockReason::Kind::NoKey:
      json["kind"] = "NoKey";
      break;
    case vault::LockReason::Kind::WrongKey:
      json["kind"] = "WrongKey";
      break;
    case vault::LockReason::Kind::Refused:
      json["kind"] = "Refused";
      json["detail"] = reason->detail.value_or("");
      break;
  }
  return json;
}

CommandResult RecoveryDispatcher::answer(const CommandCall& call) const {
  CommandArgs args(call.name, call.payload);
  if (call.name == "lock_reason") return lock_reason_json(vault::probe_history_lock(data_folder_));
  if (call.name == "locked_data_dir") return nlohmann::ordered_json(lossy_utf8(data_folder_.string()));
  if (!restart_) return std::unexpected(std::string(kCannotRestart));
  if (call.name == "start_fresh") return restarted(vault::start_fresh(data_folder_, restart_));
  auto key = QUARRO_TRY(args.required<std::string>("key"));
  return restarted(vault::try_recovery_key(data_folder_, key, restart_, pause_));
}

bool RecoveryDispatcher::invoke(CommandCall call) {
  if (std::find(kCommands.begin(), kCommands.end(), call.name) == kCommands.end()) return false;
  ReplyHandle reply = call.reply;
  runner_.submit(
      [this, call = std::move(call)](std::stop_token) {
        CommandResult result;
        try {
          result = answer(call);
        } catch (const std::exception& error) {
          // A command that throws must still answer, or the page would wait for ever.
          result = std::unexpected(fmt::format("{}: {}", call.name, error.what()));
        }
        call.reply.answer(std::move(result));
      },
      [reply, name = call.name](const std::string& reason) {
        reply.answer(std::unexpected(fmt::format("{}: could not start: {}", name, reason)));
      });
  return true;
}

}  // namespace quarro::app
