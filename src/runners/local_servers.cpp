/*
 * Starts a local model server by trying known program locations in turn until one spawns. A small
 * table of ids decides which servers are accepted and supplies the label used in answers and
 * messages; the candidates say where each program may lie and with which arguments it runs. A
 * failed search is told apart from a failed start, so the error can name the places searched or
 * say that the program would not run.
 */
#include "runners/local_servers.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/home_path.h"
#include "base/process.h"
#include "gateway/catalog.h"
#include "platform/wording.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;

struct LocalServer {
  std::string_view id, label;
};
constexpr LocalServer kLocalServers[] = {{"ollama", "Ollama"}, {"lm-studio", "LM Studio"}};

// Matches the id exactly, case included. The pointer is into the constant table, so it stays
// valid; null means an unknown id.
const LocalServer* local_server(std::string_view id) {
  for (const auto& server : kLocalServers)
    if (server.id == id) return &server;
  return nullptr;
}

}  // namespace

std::vector<LocalRunnerCandidate> local_runner_candidates() {
  // Application bundles and `open -a` have no counterpart here; the servers' own programs do.
  return {
      {"ollama", "/usr/local/bin/ollama", {"serve"}},
      {"ollama", "/usr/bin/ollama", {"serve"}},
      {"lm-studio", "~/.lmstudio/bin/lms", {"server", "start"}},
  };
}

// Keeps only catalogue endpoints whose id is in the table above, so a server missing from either
// one is not offered.
std::vector<std::string> startable_runners() {
  std::vector<std::string> ids;
  for (const auto& endpoint : gateway::builtin_endpoints())
    if (local_server(endpoint.id)) ids.push_back(endpoint.id);
  return ids;
}

std::expected<std::string, std::string> start_local_runner(std::string_view id, const LocalRunnerPlaces& places) {
  const LocalServer* server = local_server(id);
  if (!server) return std::unexpected(fmt::format("`{}` is not a local runner quarro knows how to start.", id));
  // Counts programs that exist but did not spawn; zero at the end means that none was found.
  int failures = 0;
  std::vector<std::string> looked;
  for (const auto& candidate : places.candidates) {
    if (candidate.server_id != server->id) continue;
    std::string program = candidate.program;
    if (program.starts_with("~/")) {
      looked.push_back(program);
      // The place is noted before this check, so the message still names it when there is no home
      // folder.
      if (!places.home) continue;
      // With home /home/ana, "~/.lmstudio/bin/lms" becomes "/home/ana/.lmstudio/bin/lms".
      program = fmt::format("{}/{}", *places.home, program.substr(2));
    } else {
      looked.push_back(program);
    }
    std::error_code error;
    // A path that cannot be examined counts as absent and not as a failed start.
    if (!fs::exists(program, error)) continue;
    ProcessSpec spec;
    spec.program = program;
    spec.args = candidate.args;
    spec.in = spec.out = spec.err = ProcessSpec::Stdio::Null;
    auto child = ChildProcess::spawn(spec);
    if (child) {
      // The server outlives this command and the app; it is reaped in the background when it ends.
      child->detach();
      return std::string(server->label);
    }
    fmt::print(stderr, "could not start {} via {}: {}\n", server->label, program, child.error());
    ++failures;
  }
  if (failures == 0) {
    // Where it looked, so the person knows where to put the program or what to install.
    std::string places_text;
    // Two places read "a and b", three read "a, b and c".
    for (std::size_t i = 0; i < looked.size(); ++i)
      places_text += fmt::format("{}{}", i == 0 ? "" : i + 1 == looked.size() ? " and " : ", ", looked[i]);
    // The list is empty when no candidate carries this server's id; the second sentence is then
    // left out.
    return std::unexpected(fmt::format("{} does not look installed on {}.{}", server->label, platform::wording::kThisComputer,
                                       looked.empty() ? "" : fmt::format(" quarro looked for {}.", places_text)));
  }
  return std::unexpected(fmt::format("{} is installed but would not start. Try opening it yourself.", server->label));
}

std::expected<std::string, std::string> start_local_runner(std::string_view id) {
  return start_local_runner(id, LocalRunnerPlaces{local_runner_candidates(), home_folder()});
}

}  // namespace quarro::runners
