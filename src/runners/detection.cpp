/*
 * Looks up each program of a fixed table along a search path and turns the outcomes into rows,
 * which can be written as JSON one at a time.
 */
#include "runners/detection.h"

#include "base/json.h"
#include "base/text.h"
#include "platform/login_shell.h"
#include "runners/programs.h"

namespace quarro::runners {
namespace {

struct KnownRunner {
  std::string_view id, label, program;
};
// The order here is the order of the rows.
constexpr KnownRunner kKnownRunners[] = {
    {"claude-code", "Claude Code", "claude"},
    {"codex", "Codex", "codex"},
    {"open-code", "OpenCode", "opencode"},
};

}  // namespace

nlohmann::ordered_json runner_info_to_json(const RunnerInfo& info) {
  return {{"id", info.id}, {"label", info.label}, {"installed", info.installed}, {"path", nullable(info.path)}};
}

std::vector<RunnerInfo> detect_runners() { return detect_runners(platform::login_shell_path()); }

std::vector<RunnerInfo> detect_runners(std::string_view search_path) {
  std::vector<RunnerInfo> rows;
  for (const auto& runner : kKnownRunners) {
    // One lookup fills both fields, so path is set exactly when installed is true.
    const auto found = find_executable(runner.program, search_path);
    // Where bytes were replaced, this text no longer names the file on disk.
    rows.push_back({std::string(runner.id), std::string(runner.label), found.has_value(),
                    found ? std::optional(lossy_utf8(found->string())) : std::nullopt});
  }
  return rows;
}

}  // namespace quarro::runners
