// Finding the outside agent programs on the person's search path, and the environment they start with.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/try.h"
#include "engine/session_engine.h"
#include "gateway/claude_route.h"
#include "gateway/cost.h"
#include "guard/decision.h"
#include "guard/harness_event.h"
#include "guard/trust_level.h"

namespace quarro::runners {

// A name with "/" is a path: itself when anything exists there. Otherwise the first regular file
// of that name along the ":"-separated search path (by default the login shell's); folders of that
// name are passed over and the execute permission is not tested.
std::optional<std::filesystem::path> find_executable(std::string_view name);
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view search_path);

// What the OpenCode program lookup reads from the process, each nullopt when unset.
struct OpenCodeLookup {
  std::optional<std::string> override_program;  // QUARRO_OPENCODE_BIN
  std::optional<std::string> home;              // HOME
  std::optional<std::string> search_path;       // nullopt: the login shell's
};
// The override unchecked, else ~/.local/bin/opencode when it exists, else the one on the search path,
// else the bare name.
std::string opencode_program(const OpenCodeLookup& lookup);
std::string opencode_program();

// The model-route variables a child could inherit; apply_provider_env removes them all first.
inline constexpr std::string_view kRouteVariables[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                                                       "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL"};

// Sets (replacing) or removes one variable of the child's environment, which is filled from this
// process's own first when the ProcessSpec still inherits it.
void set_child_variable(ProcessSpec& spec, std::string_view name, std::string value);
void remove_child_variable(ProcessSpec& spec, std::string_view name);

// Removes the four route variables from the child's environment, then sets the route's in name order.
void apply_provider_env(const std::map<std::string, std::string>& route_env, ProcessSpec& spec);

// The environment a program starts with for its route. When quarro routes its model calls to one of
// quarro's endpoints they go through a forwarder of the session's own: the program holds only the
// session's token, so whatever its settings hold or come to hold, its credentials and headers do not
// reach that endpoint, quarro's key goes nowhere else, and what was served is counted there.
struct ProgramRoute {
  std::map<std::string, std::string> env;
  std::shared_ptr<gateway::ModelForwarder> forwarder;  // null when the program goes where it chooses
};
std::expected<ProgramRoute, std::string> program_route(const std::optional<gateway::ClaudeCliRoute>& route);

// Whether a usage record counts any token that has a price.
bool has_cost(const store::Usage& usage);

// Prices a turn by what the route's forwarder served since the last turn (`served`, by model; a
// reply that named none counts as `unnamed_model`), whatever the program reports: nothing served
// leaves what it reports unpriced, as served elsewhere at prices quarro does not know.
void price_served_turn(guard::DoneEvent& done, std::map<std::string, store::Usage> served, std::string_view unnamed_model,
                       store::CostBasis basis, const gateway::RateTable& rates);

// Why the guard refuses a shell command an agent program asks to run, by its tripwires and deny
// rules alone (as a trusted folder judges it, so whatever would only be asked is not refused);
// nothing when it does not refuse.
std::optional<std::string> guard_refusal(std::string_view workspace, std::string_view command);

// The guard's decision for a call of a tool the agent program does not have of its own (an MCP
// server's), classed by its risk (Execute for every tool its tables do not name) and judged by
// quarro's own rules at the folder's trust, as the native loop judges such a call.
guard::PolicyDecision guard_tool_decision(std::string_view workspace, std::string_view tool,
                                          const nlohmann::json& input, guard::TrustLevel trust);

// The route of the chat's model through the application's providers; nothing without providers.
std::expected<std::optional<gateway::ClaudeCliRoute>, std::string> launch_route(std::string_view model,
                                                                              const engine::RunnerInputs& inputs);

// The entry of a program that reaches its model through the application's providers: `start` gets a
// Start (ClaudeStart, OpencodeStart) holding the launch, the route of its model and the rate tables,
// and the inputs for whatever else it takes from them.
template <class Start>
engine::RunnerEntry routed_entry(
    std::function<std::expected<engine::AgentSession, std::string>(Start, const engine::RunnerInputs&)> start) {
  return [start = std::move(start)](engine::SessionLaunch launch,
                                    const engine::RunnerInputs& inputs) -> std::expected<engine::AgentSession, std::string> {
    Start routed;
    routed.route = QUARRO_TRY(launch_route(launch.model, inputs));
    routed.rates = inputs.rates;
    routed.launch = std::move(launch);
    return start(std::move(routed), inputs);
  };
}

}  // namespace quarro::runners
