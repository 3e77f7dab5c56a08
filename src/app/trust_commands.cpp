/*
 * Reads and writes two settings kept per workspace folder: its trust level and a mode for each
 * runner. The handlers pass the folder through expand_home on both load and save, so a setting is
 * looked up under the same form it was stored with. A trust level is checked while its argument is
 * read, before the handler runs; a runner mode travels on as plain text.
 */
#include "app/trust_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "base/home_path.h"
#include "engine/runner_modes.h"
#include "guard/approvals.h"

namespace quarro::app {
namespace {

// The `trust` argument, read with the bridge's own wording for an unknown value.
struct TrustArg {
  guard::TrustLevel level;
  static std::expected<TrustArg, std::string> read_json(const nlohmann::json& value) {
    // The type is tested first because get_ref throws on a value that is not a string.
    if (!value.is_string()) return std::unexpected(invalid_type(value, "enum TrustLevel"));
    const auto& text = value.get_ref<const std::string&>();
    if (auto level = guard::parse_trust_level(text)) return TrustArg{*level};
    // These names only word the error; parse_trust_level decides what is accepted, so a new level
    // has to be added in both places.
    return std::unexpected(unknown_variant(text, {"trusted", "guarded", "locked"}));
  }
};

CommandResult get_workspace_trust(AppState& state, const std::string& workspace) {
  // The load is used without QUARRO_TRY, so this handler has no error of its own to return.
  return std::string(guard::trust_level_text(guard::load_workspace_trust(state.db, expand_home(workspace))));
}

CommandResult set_workspace_trust(AppState& state, const std::string& workspace, TrustArg trust) {
  QUARRO_TRY(guard::save_workspace_trust(state.db, expand_home(workspace), trust.level));
  return nullptr;
}

CommandResult get_runner_mode(AppState& state, const std::string& workspace, const std::string& runner) {
  return nullable(engine::load_runner_mode(state.connections, expand_home(workspace), runner));
}

CommandResult set_runner_mode(AppState& state, const std::string& workspace, const std::string& runner,
                              const std::string& mode) {
  // The mode is not checked here; if the engine refuses it, that error becomes the command's
  // answer.
  QUARRO_TRY(engine::save_runner_mode(state.connections, expand_home(workspace), runner, mode));
  return nullptr;
}

}  // namespace

// The two writes use separate order lines, so a trust change and a mode change are not ordered
// against each other.
std::vector<CommandEntry> trust_commands() {
  return {
      {"get_workspace_trust", CommandMode::Async, with_args(get_workspace_trust, arg<std::string>("workspace"))},
      {"set_workspace_trust", CommandMode::Async,
       with_args(set_workspace_trust, arg<std::string>("workspace"), arg<TrustArg>("trust")), InOrder{"trust", ""}},
      {"get_runner_mode", CommandMode::Async,
       with_args(get_runner_mode, arg<std::string>("workspace"), arg<std::string>("runner"))},
      {"set_runner_mode", CommandMode::Async,
       with_args(set_runner_mode, arg<std::string>("workspace"), arg<std::string>("runner"),
                 arg<std::string>("mode")),
       InOrder{"runner_mode", ""}},
  };
}

}  // namespace quarro::app
