#include "app/trust_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "guard/approvals.h"
#include "store/home_path.h"

namespace quarro::app {
namespace {

// The `trust` argument, read with the bridge's own wording for an unknown value.
struct TrustArg {
  guard::TrustLevel level;
  static std::expected<TrustArg, std::string> read_json(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "enum TrustLevel"));
    const auto& text = value.get_ref<const std::string&>();
    if (auto level = guard::parse_trust_level(text)) return TrustArg{*level};
    return std::unexpected(unknown_variant(text, {"trusted", "guarded", "locked"}));
  }
};

}  // namespace

std::vector<CommandEntry> trust_commands() {
  return {
      {"get_workspace_trust", CommandMode::Async,
       [](AppState& state, const CommandArgs& args) -> CommandResult {
         auto workspace = args.required<std::string>("workspace");
         if (!workspace) return std::unexpected(workspace.error());
         auto level = guard::load_workspace_trust(state.db, store::expand_home(*workspace));
         return nlohmann::ordered_json(std::string(guard::trust_level_text(level)));
       }},
      {"set_workspace_trust", CommandMode::Async,
       [](AppState& state, const CommandArgs& args) -> CommandResult {
         auto workspace = args.required<std::string>("workspace");
         if (!workspace) return std::unexpected(workspace.error());
         auto trust = args.required<TrustArg>("trust");
         if (!trust) return std::unexpected(trust.error());
         auto saved = guard::save_workspace_trust(state.db, store::expand_home(*workspace), trust->level);
         if (!saved) return std::unexpected(saved.error());
         return nullptr;
       }},
  };
}

}  // namespace quarro::app
