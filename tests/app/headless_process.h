// The real binary as the tests start it: headless, with exactly the given variables plus what a bus and the sanitizers need.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "clone_paths.h"

namespace quarro::app {

// Runs quarro --headless with these variables (plus PATH, the session bus and the sanitizers' settings,
// so a sanitized program reports as the tests around it do) and a piped standard input.
inline ProcessSpec headless_spec(std::vector<std::pair<std::string, std::string>> env) {
  for (const char* passed : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(passed)) env.emplace_back(passed, value);
  ProcessSpec spec;
  spec.program = quarro::test::clone::quarro_binary;
  spec.args = {"--headless"};
  spec.env = std::move(env);
  spec.in = ProcessSpec::Stdio::Pipe;
  return spec;
}

}  // namespace quarro::app
