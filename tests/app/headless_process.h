// The real binary as the tests start it: headless, with exactly the given variables plus what a bus needs.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace quarro::app {

// Runs quarro --headless with these variables (plus PATH and the session bus) and a piped standard input.
inline ProcessSpec headless_spec(std::vector<std::pair<std::string, std::string>> env) {
  for (const char* passed : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(passed)) env.emplace_back(passed, value);
  ProcessSpec spec;
  spec.program = QUARRO_BINARY;
  spec.args = {"--headless"};
  spec.env = std::move(env);
  spec.in = ProcessSpec::Stdio::Pipe;
  return spec;
}

}  // namespace quarro::app
