/*
 * Finds agent programs, prepares the environment they start with, prices their turns and puts
 * their tool calls to the guard. For a launch, launch_route looks the model up among the
 * providers, and program_route turns the result into variables plus, where the route has a forward
 * target, a running forwarder. apply_provider_env puts such variables into a ProcessSpec in place
 * of inherited ones. After a turn, price_served_turn works from the usage served by model. The
 * guard functions build a new policy for each call, so no decision depends on an earlier one.
 */
#include "runners/programs.h"

#include "base/try.h"
#include "guard/decision.h"
#include "platform/login_shell.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;

// An unset `env` means the child inherits, while a set one is its whole environment. The copy
// therefore comes before the first change, or setting one variable would leave the child without
// PATH and the rest; later calls edit the same list.
std::vector<std::pair<std::string, std::string>>& child_environment(ProcessSpec& spec) {
  if (!spec.env) {
    spec.env.emplace();
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view text(*entry);
      // The first "=" splits the entry, so "A=b=c" becomes "A" with the value "b=c".
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      spec.env->emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  return *spec.env;
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name) {
  return find_executable(name, platform::login_shell_path());
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path) {
  std::error_code error;
  if (name.find('/') != std::string_view::npos) {
    if (fs::exists(fs::path(name), error)) return fs::path(name);
    return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  while (true) {
    const auto colon = search_path.find(':');
    // An empty entry is passed over and not read as the current folder: "/a::/b" looks in /a, then
    // /b.
    if (const auto folder = search_path.substr(0, colon); !folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      // With the error code given, a folder that cannot be examined counts as no match and the
      // search goes on.
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::string opencode_program(const OpenCodeLookup& lookup) {
  if (lookup.override_program) return *lookup.override_program;
  if (lookup.home) {
    const std::string candidate = *lookup.home + "/.local/bin/opencode";
    std::error_code error;
    if (fs::exists(candidate, error)) return candidate;
  }
  // A given search path, even an empty one, keeps the login shell out of the lookup.
  const auto found = lookup.search_path ? find_executable("opencode", *lookup.search_path) : find_executable("opencode");
  if (found) return found->string();
  return "opencode";
}

std::string opencode_program() {
  return opencode_program(OpenCodeLookup{platform::utf8_environment("QUARRO_OPENCODE_BIN"), platform::utf8_environment("HOME"), std::nullopt});
}

void set_child_variable(ProcessSpec& spec, std::string_view name, std::string value) {
  auto& env = child_environment(spec);
  for (auto& [existing, old_value] : env) {
    if (existing == name) {
      old_value = std::move(value);
      return;
    }
  }
  env.emplace_back(name, std::move(value));
}

// Takes out every entry of that name. Even when there is none, an inherited environment becomes an
// explicit copy.
void remove_child_variable(ProcessSpec& spec, std::string_view name) {
  std::erase_if(child_environment(spec), [&](const auto& variable) { return variable.first == name; });
}

void apply_provider_env(const std::map<std::string, std::string>& route_env, ProcessSpec& spec) {
  // Removal comes first so that a variable the route does not set cannot arrive from this process,
  // such as an inherited ANTHROPIC_API_KEY beside a route that sets ANTHROPIC_AUTH_TOKEN. An empty
  // route still clears the four.
  for (const auto name : kRouteVariables) remove_child_variable(spec, name);
  for (const auto& [name, value] : route_env) set_child_variable(spec, name, value);
}

std::expected<ProgramRoute, std::string> program_route(const std::optional<gateway::ClaudeCliRoute>& route) {
  if (!route) return ProgramRoute{};
  auto target = gateway::forward_target(*route);
  // Without a forward target the program gets the route's own variables unchanged.
  if (!target) return ProgramRoute{route->env, nullptr};
  auto forwarder = QUARRO_TRY(gateway::ModelForwarder::start(std::move(*target)));
  // The token in the variable the route's key was in: a program may read only one of them.
  const char* variable = route->env.contains("ANTHROPIC_API_KEY") ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN";
  // Braced initializers are evaluated left to right, so the token and address are read before the
  // forwarder is moved away.
  return ProgramRoute{{{variable, forwarder->token()}, {"ANTHROPIC_BASE_URL", forwarder->base_url()}}, std::move(forwarder)};
}

bool has_cost(const store::Usage& usage) {
  return usage.input_tokens != 0 || usage.output_tokens != 0 || usage.cache_read_tokens.value_or(0) != 0 ||
         usage.cache_write_tokens.value_or(0) != 0;
}

void price_served_turn(guard::DoneEvent& done, std::map<std::string, store::Usage> served, std::string_view unnamed_model,
                       store::CostBasis basis, const gateway::RateTable& rates) {
  if (served.empty()) {
    done.cost = std::nullopt;
    // Reported tokens, say 1200 input, make the basis Unrecorded; a turn that reports none keeps
    // the given basis.
    done.cost_basis = has_cost(done.usage) ? store::CostBasis::Unrecorded : basis;
    return;
  }
  // Taken out before pricing so that these tokens are priced under a model name. With 100 input
  // tokens under "" and 50 under "m", an `unnamed_model` of "m" ends with 150.
  if (auto unnamed = served.extract(""); !unnamed.empty())
    gateway::add_usage(served[std::string(unnamed_model)], unnamed.mapped());
  store::Usage whole;
  for (const auto& [model, usage] : served) gateway::add_usage(whole, usage);
  done.usage = whole;
  done.cost_basis = basis;
  // Priced from the usage by model and not from the total, since rates can differ between models.
  done.cost = has_cost(whole) ? gateway::sum_turn_cost(served, {}, rates) : std::nullopt;
}

std::expected<std::optional<gateway::ClaudeCliRoute>, std::string> launch_route(std::string_view model,
                                                                              const engine::RunnerInputs& inputs) {
  // No providers is a success without a route, which program_route turns into an empty environment
  // and no forwarder.
  if (!inputs.providers) return std::nullopt;
  auto providers = QUARRO_TRY(inputs.providers->read());
  return gateway::claude_cli_route(model, *providers);
}

std::optional<std::string> guard_refusal(std::string_view workspace, std::string_view command) {
  std::error_code error;
  const std::string root = workspace.empty() ? fs::current_path(error).string() : std::string(workspace);
  const auto policy = guard::WorkspacePolicy::create(root, guard::default_permission_rules(), guard::TrustLevel::trusted);
  const auto judged = guard::decide_tool_call(policy, "Bash", nlohmann::json{{"command", std::string(command)}},
                                              guard::Risk::Execute);
  // A decision to ask counts as no refusal here, just like one to allow.
  if (judged.kind != guard::PolicyDecision::Kind::Deny) return std::nullopt;
  return judged.reason;
}

guard::PolicyDecision guard_tool_decision(std::string_view workspace, std::string_view tool, const nlohmann::json& input,
                                          guard::TrustLevel trust) {
  std::error_code error;
  const std::string root = workspace.empty() ? fs::current_path(error).string() : std::string(workspace);
  const auto policy = guard::WorkspacePolicy::create(root, guard::default_permission_rules(), trust);
  return guard::decide_tool_call(policy, tool, input, guard::tool_risk(tool, input));
}

}  // namespace quarro::runners
