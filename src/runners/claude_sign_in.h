// Whether the person is signed in to Claude Code, and Claude Code's own sign-in, run as the program's
// "auth" commands.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarro::runners {

struct ClaudeAuthStatus {
  bool logged_in = false;
  std::optional<std::string> auth_method;
  std::optional<std::string> subscription_type;
  std::optional<std::string> email;
  bool checked = false;  // the status command ran and printed JSON
  bool operator==(const ClaudeAuthStatus&) const = default;
};

nlohmann::ordered_json claude_auth_status_to_json(const ClaudeAuthStatus& status);

// What `claude auth status --json` printed, read leniently: any one JSON value is checked; only an
// object fills the rest, and only the JSON value true signs the person in.
ClaudeAuthStatus read_claude_auth_status(std::string_view output);

// A status command still running after this is killed and read as unchecked, so the settings page
// never waits for ever on a hung program. The sign-in itself has no limit: it waits for the person.
inline constexpr std::chrono::milliseconds kClaudeStatusLimit{30'000};

struct ClaudeAuthOptions {
  std::optional<std::string> search_path;  // nullopt: the login shell's
  std::chrono::milliseconds status_limit = kClaudeStatusLimit;
};

// The `claude` found along the search path (bytes that are not UTF-8 replaced), else the bare name.
std::string claude_program();
std::string claude_program(std::string_view search_path);

// Never fails: a program that cannot start, hangs or prints no JSON gives an unchecked status.
ClaudeAuthStatus probe_claude_auth(const ClaudeAuthOptions& options = {});
ClaudeAuthStatus claude_auth_status(const ClaudeAuthOptions& options = {});

// Runs `claude auth login` to its end, then reports the status. Fails with the program's own
// standard error when it ends unsuccessfully.
std::expected<ClaudeAuthStatus, std::string> claude_auth_login(const ClaudeAuthOptions& options = {});

}  // namespace quarro::runners
