// The local model servers (Ollama, LM Studio) this system knows how to start, and starting one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::runners {

// One way of starting a local model server. A program beginning with "~/" lies under HOME.
struct LocalRunnerCandidate {
  std::string server_id;
  std::string program;
  std::vector<std::string> args;
};

// The built-in ways, in the order they are tried.
std::vector<LocalRunnerCandidate> local_runner_candidates();

// The built-in catalogue's local servers that can be started, in catalogue order.
std::vector<std::string> startable_runners();

struct LocalRunnerPlaces {
  std::vector<LocalRunnerCandidate> candidates = local_runner_candidates();
  std::optional<std::string> home;  // nullopt: candidates under "~/" are skipped
};

// Starts the first candidate of "ollama" or "lm-studio" that exists and starts, detached with its
// outputs on the null device, and answers the server's label; each failed start is written to
// standard error. Whether the server then serves is not checked.
std::expected<std::string, std::string> start_local_runner(std::string_view id, const LocalRunnerPlaces& places);
std::expected<std::string, std::string> start_local_runner(std::string_view id);

}  // namespace quarro::runners
