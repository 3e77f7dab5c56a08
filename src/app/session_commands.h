// The commands of agent sessions: start, send and stop, and the answers to approvals and questions.
#pragma once

#include <vector>

#include "app/dispatcher.h"
#include "engine/session_engine.h"

namespace quarro::app {

struct AppState;

std::vector<CommandEntry> session_commands();

// Start-up: the seven native tools into the application's registry (a refusal is fatal) and the
// native runner into the runner table.
void install_native_tools(AppState& state);

// Start-up: the runners of outside agent programs into the engine's runner table.
void install_runners(AppState& state);

// The application's parts as the session engine takes them.
engine::EngineParts engine_parts(AppState& state);

}  // namespace quarro::app
