#include "app/setup_hook.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "app/app_state.h"
#include "base/task_runner.h"
#include "changes/folder_history.h"
#include "engine/seat_launcher.h"
#include "gateway/rate_manifest.h"
#include "skills/discovery.h"
#include "store/turns.h"
#include "tools/agent_tool.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSupersededPrefix = "quarro.db.superseded-";
// A conversion's new file, left only when the program ended inside one: none runs at start.
constexpr std::string_view kConvertingName = "quarro.db.converting";

void remove_policies_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder / "policies", ignored);
}

// Copies of the history that encryption and decryption set aside, and a conversion's unfinished
// copy. Each is unlinked as a file:
// a folder of that name cannot be, and a link goes without what it points at. The listing
// advances without throwing, so an entry that cannot be read ends the sweep, not the start.
void remove_superseded_copies(const fs::path& folder, const WarningSink& warn) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  std::size_t removed = 0;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    // Names compare as bytes: a replaced invalid byte could never match the ASCII prefix anyway.
    const fs::path path = entries->path();
    const std::string name = path.filename().string();
    if ((name.starts_with(kSupersededPrefix) || name == kConvertingName) && ::unlink(path.c_str()) == 0) ++removed;
  }
  if (removed > 0) warn(fmt::format("removed {} file(s) left over from converting the database", removed));
}

void remove_setting_temporaries(const fs::path& folder, const WarningSink& warn) {
  if (auto removed = changes::remove_folder_history_temporaries(folder); removed > 0)
    warn(fmt::format("removed {} unfinished save(s) of the folder-history setting", removed));
}

void sweep_interrupted_turns(AppState& state, const WarningSink& warn) {
  auto marked = store::interrupt_all_running_turns(state.db);
  if (!marked) {
    warn(fmt::format("could not sweep interrupted turns: {}", marked.error()));
    return;
  }
  if (*marked > 0) warn(fmt::format("marked {} chat turn(s) interrupted that the last session left running", *marked));
}

engine::SeatParts seat_parts(const AppState& state) {
  engine::SeatParts parts;
  parts.providers = state.harness.providers;
  parts.rates = state.harness.price_tables;
  parts.approvals = state.harness.approvals;
  parts.ledger = state.harness.ledger;
  parts.db = state.db;
  parts.connections = state.connections;
  parts.skill_roots = skills::person_skill_roots(state.data_folder);
  parts.local_seats = state.harness.local_seat_gate;
  parts.remote_seats = state.harness.seat_gate;
  parts.tasks = state.harness.session_tasks;
  return parts;
}

void register_agent_tool(AppState& state, const WarningSink& warn) {
  auto tool = std::make_shared<tools::AgentTool>(std::make_shared<engine::SeatLauncher>(seat_parts(state)));
  if (auto added = state.harness.tools->register_tool(std::move(tool)); !added)
    warn(fmt::format("Agent tool unavailable: {}", added.error().text()));
}

}  // namespace

void setup_app(AppState& state, const WarningSink& warn) {
  remove_policies_folder(state.data_folder);
  remove_superseded_copies(state.data_folder, warn);
  remove_setting_temporaries(state.data_folder, warn);
  sweep_interrupted_turns(state, warn);
  register_agent_tool(state, warn);
}

void start_rate_manifest_refresh(AppState& state) {
  // A copy shares the manifest map, so the swap reaches every holder of the tables.
  task_runner().spawn([table = state.gateway.price_tables,
                       place = gateway::ManifestPlace{state.db, state.data_folder}](std::stop_token) mutable {
    gateway::refresh_rate_manifest(table, place);
  });
}

void setup_app(AppState& state) {
  setup_app(state, [](std::string_view line) {
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
  });
  start_rate_manifest_refresh(state);
}

}  // namespace quarro::app
