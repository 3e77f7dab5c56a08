/*
 * Thin adapters between the command table and the runners' own functions: they pass the work on,
 * turn the answer into JSON where it needs converting, and let QUARRO_TRY return a failure as the
 * command's error.
 */
#include "app/runner_setup_commands.h"

#include "app/app_state.h"
#include "runners/claude_sign_in.h"
#include "runners/detection.h"
#include "runners/local_servers.h"
#include "runners/opencode_local_setup.h"

namespace quarro::app {
namespace {

CommandResult detect_runners() {
  // Made an array from the start, so that finding no runner answers with an empty list and not
  // with null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : runners::detect_runners()) rows.push_back(runners::runner_info_to_json(row));
  return rows;
}

CommandResult claude_auth_status() { return runners::claude_auth_status_to_json(runners::claude_auth_status()); }

CommandResult claude_auth_login() {
  // A failed sign-in returns its error here, before there is a status to convert; the plain status
  // query above has no such path.
  return runners::claude_auth_status_to_json(QUARRO_TRY(runners::claude_auth_login()));
}

CommandResult startable_runners() { return runners::startable_runners(); }

CommandResult start_local_runner(const std::string& id) { return QUARRO_TRY(runners::start_local_runner(id)); }

// Passes the provider holder itself, not a list read from it beforehand.
CommandResult setup_opencode_local(AppState& state) {
  return runners::opencode_setup_to_json(
      QUARRO_TRY(runners::setup_opencode_local(*state.gateway.providers, runners::opencode_config_place())));
}

}  // namespace

std::vector<CommandEntry> runner_setup_commands() {
  // Only the catalogue answer never waits; the others start programs or touch files.
  return {
      {"detect_runners", CommandMode::Async, with_args(detect_runners)},
      {"claude_auth_status", CommandMode::Async, with_args(claude_auth_status)},
      {"claude_auth_login", CommandMode::Async, with_args(claude_auth_login)},
      {"startable_runners", CommandMode::Sync, with_args(startable_runners)},
      {"start_local_runner", CommandMode::Async, with_args(start_local_runner, arg<std::string>("id"))},
      {"setup_opencode_local", CommandMode::Async, with_args(setup_opencode_local)},
  };
}

}  // namespace quarro::app
