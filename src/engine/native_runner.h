// The native runner's entry: sets a session up (prompt, tools, guard policy), announces it and runs
// its task, one turn per message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task_runner.h"
#include "engine/native_turn.h"
#include "engine/session_engine.h"

namespace quarro::engine {

// Opens every native system prompt: how the model is to read tool output.
extern const std::string_view kToolResultsSection;

// The tool-results section, then the caller's prompt when there is one.
std::string native_system_prompt(const std::optional<std::string>& caller_prompt);

// Sets the session up, sends its `init` and spawns its task on `tasks`. Never fails.
AgentSession start_native(SessionLaunch launch, NativeRunConfig config, TaskRunner& tasks);

// Takes inputs one at a time and runs a turn for each, until the input channel closes or the stop
// signal is set.
void run_native_session(NativeSession session, InputChannel& inputs);

// The runner table's entry for `native`: the run's config from what the engine hands over, then
// `adjust` (when given) for a run with other limits.
RunnerEntry native_runner_entry(std::function<void(NativeRunConfig&)> adjust = nullptr);

}  // namespace quarro::engine
