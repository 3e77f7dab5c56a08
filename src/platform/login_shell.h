// The search path of the person's login shell, which every outside program is started with.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quarro::platform {

// What the capture reads from the process; each optional is nullopt when unset.
struct LoginShellInputs {
  std::optional<std::string> shell;  // SHELL
  std::optional<std::string> path;   // PATH
  std::optional<std::string> home;   // HOME
  std::chrono::milliseconds deadline{2000};
};

// Folders separated by ":", merged from the login shell's answer, the process PATH, the well-known
// folders that exist and the fixed fallback; every entry once, absolute entries only (a relative one
// would run programs out of whatever folder a child starts in).
std::string capture_login_shell_path(const LoginShellInputs& inputs);

// A variable of this process's environment, when set and valid UTF-8.
std::optional<std::string> utf8_environment(const char* name);

// Captured once per process from the environment; later calls answer the kept text. Never fails.
const std::string& login_shell_path();

}  // namespace quarro::platform
