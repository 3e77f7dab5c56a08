#include "tools/bash_tool.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "guard/paths.h"
#include "platform/confinement.h"
#include "platform/data_folder.h"
#include "platform/login_shell.h"
#include "tools/file_tools.h"
#include "tools/secret_variables.h"

extern char** environ;

namespace quarro::tools {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultTimeoutMs = 120000;
constexpr std::uint64_t kMaxTimeoutMs = 600000;
constexpr std::string_view kCannotConfine =
    "This computer cannot confine commands (bubblewrap or user namespaces are missing), so ";

platform::ConfinementPlan confinement_plan(const ToolContext& context,
                                           const std::vector<std::pair<std::string, std::string>>& env) {
  platform::ConfinementPlan plan;
  plan.read_only = context.policy->trust != guard::TrustLevel::trusted;
  plan.workspace = context.policy->root;
  plan.data_folder = platform::data_folder_location();
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    plan.home = home;
    plan.named_places = guard::credential_paths(*plan.home);
  }
  plan.credential_check = [](const std::string& path) -> std::optional<std::string> {
    if (auto kind = guard::classify_sensitive_path(path)) return std::string(*kind);
    return std::nullopt;
  };
  plan.env = env;
  return plan;
}

class BashTool final : public Tool {
 public:
  std::string name() const override { return "Bash"; }
  std::string description() const override {
    return "Run a shell command in the workspace. Use for builds, tests, git, and anything without a dedicated tool. "
           "Prefer Read/Glob/Grep over cat/ls/grep \u2014 they are cheaper and give better output.";
  }
  json input_schema() const override {
    return object_schema(json{{"command", schema_property("string")},
                              {"timeout_ms", schema_property("integer", "Default 120000, max 600000")}},
                         json::array({"command"}));
  }
  guard::Risk risk(const json& input) const override { return guard::tool_risk("Bash", input); }
  bool read_only() const override { return false; }

  ToolOutput call(const ToolContext& context, json input) const override {
    auto command = required_string(input, "command");
    if (!command) return ToolOutput::error(command.error());
    const std::uint64_t timeout_ms = std::min(whole_number(input, "timeout_ms").value_or(kDefaultTimeoutMs), kMaxTimeoutMs);

    ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", *command};
    spec.env = command_environment(platform::login_shell_path());
    spec.cwd = context.workspace;
    std::shared_ptr<const void> held;
    bool confined = false;
    // What the guard let through unasked runs held to what it decided: a spelling it misread still
    // cannot write, reach out or read the credential places. What the person approved runs as approved.
    if (!context.approved && context.policy && platform::confinement_available()) {
      // The process limit is set by the command's own shell, on the command's first line, rather than
      // by a program run before it: one exec less, and the command is read as it stands (its line
      // numbers, $0 and arguments unchanged), since a complete first command and `;` end nothing
      // that follows. The shell's `ulimit -u` is bash's; dash and BusyBox call it -p.
      std::vector<std::string> inner{
          "sh", "-c",
          fmt::format("ulimit -u {0} 2>/dev/null || ulimit -p {0} || exit 126; {1}", platform::kConfinedProcessLimit,
                      *command)};
      auto wrapped = platform::confined_command(confinement_plan(context, *spec.env), inner);
      // Never on the computer's own network instead of the one it could not have.
      if (!wrapped) return ToolOutput::error(fmt::format("Could not start command: {}", wrapped.error()));
      confined = true;
      held = std::move(wrapped->holds);
      spec.namespaces = std::move(wrapped->namespaces);
      spec.cgroup = wrapped->cgroup;
      // The app's session keyring is the person's session's, not the command's.
      spec.own_session_keyring = true;
      spec.program = wrapped->argv.front();
      spec.args.assign(std::make_move_iterator(wrapped->argv.begin() + 1), std::make_move_iterator(wrapped->argv.end()));
    } else {
      // Outside the confinement the kernel counts every process of the person's against this.
      // Inside, the command's own user namespace counts only its own, and a limit set out here
      // would count the person's others against the command's.
      spec.process_limit = platform::unconfined_process_limit();
    }
    // The app's own standard input is no business of the command's.
    spec.in = ProcessSpec::Stdio::Null;
    // Neither the command nor what it starts outlives the app, however the app ends. A confined
    // command is the first process of a process namespace of its own, which ends with everything
    // in it when the command ends, or when bubblewrap (which ends with the app) does: no watcher,
    // a second copy of the app, is needed to reach what it leaves running.
    if (confined) spec.die_with_app = true;
    else spec.group_dies_with_app = true;
    auto output = run_process(spec, std::chrono::milliseconds(timeout_ms), {}, kDefaultMaxOutput, context.stop);
    if (!output) return ToolOutput::error(fmt::format("Could not start command: {}", output.error()));
    if (output->stopped) return ToolOutput::error("Command cancelled.");
    if (output->timed_out)
      return ToolOutput::error(fmt::format(
          "Command timed out after {}s. Re-run with a larger timeout_ms, or run it in the background and poll for "
          "results.",
          timeout_ms / 1000));

    const std::string out = lossy_utf8(output->out), err = lossy_utf8(output->err);
    std::string body;
    if (!is_blank(out)) body = trim_end_unicode(out);
    if (!is_blank(err)) {
      if (!body.empty()) body += "\n\n";
      body += "stderr:\n";
      body += trim_end_unicode(err);
    }
    if (body.empty()) body = "(no output)";
    body = cap_tool_output(std::move(body));
    const int code = output->exit_code.value_or(-1);
    if (code == 0) return ToolOutput::ok(std::move(body));
    return ToolOutput::error(fmt::format("Exit code {}\n\n{}", code, body));
  }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> command_environment(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    if (name == "PATH" || holds_secret(name, value)) continue;
    variables.emplace_back(name, value);
  }
  variables.emplace_back("PATH", path);
  return variables;
}

SharedTool make_bash_tool() { return std::make_shared<BashTool>(); }

std::optional<std::string> unconfined_bash_reason(const guard::WorkspacePolicy& policy) {
  if (policy.trust == guard::TrustLevel::trusted || platform::confinement_available()) return std::nullopt;
  return fmt::format("{}each one needs your OK here.", kCannotConfine);
}

std::optional<std::string> unconfined_bash_note(const guard::WorkspacePolicy& policy) {
  if (policy.trust != guard::TrustLevel::trusted) return std::nullopt;
  if (!platform::confinement_available())
    return fmt::format("{}in this trusted folder they can read the places where credentials are kept.", kCannotConfine);
  if (platform::own_network_offline())
    return std::string(
        "This computer is off-line, so commands in this trusted folder run in a network of their own with loopback "
        "only: the servers on this computer are out of their reach until the network is back.");
  return std::nullopt;
}

}  // namespace quarro::tools
