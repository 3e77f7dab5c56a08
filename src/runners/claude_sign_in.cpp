/*
 * Runs the `claude` program's own commands to learn whether someone is signed in and to sign them
 * in. Both paths build their child process the same way, from one search path that serves to find
 * the program and is also its PATH. The status path turns the printed JSON into a status value,
 * and a sign-in that exits with 0 ends by taking that same path. No state is kept between calls,
 * so each answer comes from a fresh run.
 */
#include "runners/claude_sign_in.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/login_shell.h"
#include "runners/programs.h"

namespace quarro::runners {
namespace {

using nlohmann::json;

// A member of another type, such as null or a number, counts as absent; without the type test, get
// would throw on it.
std::optional<std::string> text_member(const json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

ProcessSpec claude_spec(const std::string& search_path, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = claude_program(search_path);
  spec.args = std::move(args);
  set_child_variable(spec, "PATH", search_path);
  spec.in = ProcessSpec::Stdio::Null;
  return spec;
}

std::string search_path_of(const ClaudeAuthOptions& options) {
  return options.search_path.value_or(platform::login_shell_path());
}

}  // namespace

nlohmann::ordered_json claude_auth_status_to_json(const ClaudeAuthStatus& status) {
  // The keys are written whatever the status holds, and ordered_json keeps them in this order.
  return {{"logged_in", status.logged_in},
          {"auth_method", nullable(status.auth_method)},
          {"subscription_type", nullable(status.subscription_type)},
          {"email", nullable(status.email)},
          {"checked", status.checked}};
}

ClaudeAuthStatus read_claude_auth_status(std::string_view output) {
  if (!is_valid_utf8(output)) return {};
  const auto parsed = parse_json(output, RepeatedNames::KeepLast);
  if (!parsed) return {};
  ClaudeAuthStatus status;
  status.checked = true;
  if (!parsed->is_object()) return status;
  const auto logged_in = parsed->find("loggedIn");
  // The type test must come before get<bool>, which throws on other types. The string "true" or
  // the number 1 therefore reads as signed out.
  status.logged_in = logged_in != parsed->end() && logged_in->is_boolean() && logged_in->get<bool>();
  status.auth_method = text_member(*parsed, "authMethod");
  status.subscription_type = text_member(*parsed, "subscriptionType");
  status.email = text_member(*parsed, "email");
  return status;
}

std::string claude_program() { return claude_program(platform::login_shell_path()); }

std::string claude_program(std::string_view search_path) {
  const auto found = find_executable("claude", search_path);
  return found ? lossy_utf8(found->string()) : std::string("claude");
}

ClaudeAuthStatus probe_claude_auth(const ClaudeAuthOptions& options) {
  auto spec = claude_spec(search_path_of(options), {"auth", "status", "--json"});
  spec.err = ProcessSpec::Stdio::Null;
  const auto output = run_process(spec, options.status_limit);
  // The exit status says nothing here: signed out, the program prints its JSON and ends with 1.
  if (!output || output->timed_out) return {};
  return read_claude_auth_status(output->out);
}

ClaudeAuthStatus claude_auth_status(const ClaudeAuthOptions& options) { return probe_claude_auth(options); }

std::expected<ClaudeAuthStatus, std::string> claude_auth_login(const ClaudeAuthOptions& options) {
  const auto spec = claude_spec(search_path_of(options), {"auth", "login"});
  const auto output = run_process(spec, kNoTimeLimit);
  if (!output) return std::unexpected(fmt::format("Could not start Claude Code's sign-in: {}", output.error()));
  // Unlike in the status probe, the exit code decides here. Standard error holding only white
  // space counts as empty and gives the fixed sentence.
  if (output->exit_code != 0) {
    const std::string said(trim_unicode(lossy_utf8(output->err)));
    if (said.empty()) return std::unexpected(std::string("Claude Code's sign-in closed without finishing."));
    return std::unexpected(said);
  }
  // An exit code of 0 is not taken as proof of a sign-in: the value returned may still say signed
  // out or unchecked, so callers must look at its fields.
  return probe_claude_auth(options);
}

}  // namespace quarro::runners
