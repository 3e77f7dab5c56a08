#include "app/fold_model_commands.h"

#include "app/app_state.h"
#include "base/json.h"
#include "engine/context.h"

namespace quarro::app {
namespace {

CommandResult get_fold_model(AppState& state) { return nullable(engine::load_fold_model(state.connections)); }

CommandResult set_fold_model(AppState& state, const std::string& model) {
  QUARRO_TRY(engine::save_fold_model(state.connections, model));
  return nullptr;
}

}  // namespace

// Async, not Sync: each opens its own history connection, which may wait on SQLite's busy timeout.
std::vector<CommandEntry> fold_model_commands() {
  return {
      {"get_fold_model", CommandMode::Async, with_args(get_fold_model)},
      {"set_fold_model", CommandMode::Async, with_args(set_fold_model, arg<std::string>("model")),
       InOrder{"fold_model", ""}},
  };
}

}  // namespace quarro::app
