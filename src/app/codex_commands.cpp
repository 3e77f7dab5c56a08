#include "app/codex_commands.h"

#include <filesystem>

#include "runners/codex_lists.h"
#include "runners/codex_settings.h"

namespace quarro::app {
namespace {

CommandResult list_codex_models() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& model : runners::list_codex_models(runners::codex_home_folder()))
    out.push_back(runners::codex_model_to_json(model));
  return out;
}

CommandResult list_codex_commands() {
  return nlohmann::ordered_json(runners::list_codex_commands(runners::codex_home_folder()));
}

}  // namespace

// Async: they read files in Codex's folder, which may sit on a slow or network disk.
std::vector<CommandEntry> codex_commands() {
  return {
      {"list_codex_models", CommandMode::Async, with_args(list_codex_models)},
      {"list_codex_commands", CommandMode::Async, with_args(list_codex_commands)},
  };
}

}  // namespace quarro::app
