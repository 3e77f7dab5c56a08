/*
 * Looks a command up by name in a fixed table and runs its handler on the task runner, so invoke
 * can return before an answer exists. Handlers are given the recovery state and the call's
 * arguments; their result, or the text of their error, goes back through the call's reply handle.
 * Entries marked as restarting need the state's restart hook, and the task checks for it before
 * the handler gets a chance to touch the folder.
 */
#include "app/recovery_commands.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace quarro::app {
namespace {

constexpr const char* kCannotRestart =
    "Quarro cannot restart itself here, and unlocking needs a restart. Nothing has been changed — your history is "
    "exactly as it was.";

// One recovery command. A way out ends in a restart, so without one it is refused before its
// arguments are read.
struct RecoveryEntry {
  std::string_view name;
  bool restarts;
  std::function<CommandResult(const RecoveryState&, const CommandArgs&)> handler;
};

CommandResult lock_reason(const RecoveryState& state) {
  return lock_reason_json(vault::probe_history_lock(state.data_folder));
}

CommandResult locked_data_dir(const RecoveryState& state) {
  // A folder name may hold bytes that are not UTF-8, which the JSON library by default refuses to
  // write out, so the path is converted first.
  return nlohmann::ordered_json(lossy_utf8(state.data_folder.string()));
}

CommandResult start_fresh(const RecoveryState& state) {
  QUARRO_TRY(vault::start_fresh(state.data_folder, state.restart));
  return nullptr;
}

CommandResult try_recovery_key(const RecoveryState& state, const std::string& key) {
  QUARRO_TRY(vault::try_recovery_key(state.data_folder, key, state.restart, state.pause));
  return nullptr;
}

const std::array<RecoveryEntry, 4>& recovery_commands() {
  // Static, because invoke hands a task a reference to one entry, and the task may run after the
  // call that found it has returned.
  static const std::array<RecoveryEntry, 4> entries = {{
      {"lock_reason", false, with_args(lock_reason)},
      {"locked_data_dir", false, with_args(locked_data_dir)},
      {"try_recovery_key", true, with_args(try_recovery_key, arg<std::string>("key"))},
      {"start_fresh", true, with_args(start_fresh)},
  }};
  return entries;
}

}  // namespace

// The ordered JSON type keeps the order of insertion, which is what puts "kind" ahead of "detail".
// A refusal without a detail still carries the field, as an empty string.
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

// False leaves the reply untouched for the caller to deal with. True says that the call was handed
// to the runner, not that the command succeeded.
bool RecoveryDispatcher::invoke(CommandCall call) {
  const auto& entries = recovery_commands();
  const auto entry =
      std::find_if(entries.begin(), entries.end(), [&](const RecoveryEntry& e) { return e.name == call.name; });
  if (entry == entries.end()) return false;
  // Copied before the call is moved into the task: the second callback needs a handle of its own
  // to answer with when the task cannot start.
  ReplyHandle reply = call.reply;
  runner_.submit(
      [this, &entry = *entry, call = std::move(call)](std::stop_token) {
        CommandResult result;
        try {
          if (entry.restarts && !state_.restart) result = std::unexpected(std::string(kCannotRestart));
          else result = entry.handler(state_, CommandArgs(call.name, call.payload));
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
