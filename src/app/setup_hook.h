// The set-up hook: tidies what an earlier process left behind and adds the Agent tool, once, before the first event.
#pragma once

#include <functional>
#include <string_view>

namespace quarro::app {

struct AppState;

// Receives each line meant for standard error, without its line feed.
using WarningSink = std::function<void(std::string_view line)>;

// Every step is best effort; failures become one line on the sink and the next step runs. It
// completes the application's tools with Agent.
void setup_app(AppState& state, const WarningSink& warn);
// The same, writing to standard error, and then the signed rate manifest's refresh as a background task.
void setup_app(AppState& state);
// Starts the refresh on the task runner and returns at once.
void start_rate_manifest_refresh(AppState& state);

}  // namespace quarro::app
