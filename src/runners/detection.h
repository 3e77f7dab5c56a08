// Which of the outside agent programs are installed, looked up along the person's search path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarro::runners {

// One row of detect_runners.
struct RunnerInfo {
  std::string id;
  std::string label;
  bool installed = false;
  std::optional<std::string> path;  // bytes that are not UTF-8 replaced
};

nlohmann::ordered_json runner_info_to_json(const RunnerInfo& info);

// Always three rows, Claude Code, Codex and OpenCode in that order. Nothing is started, and
// QUARRO_OPENCODE_BIN is not consulted: a program reachable only through it is not installed.
std::vector<RunnerInfo> detect_runners();
std::vector<RunnerInfo> detect_runners(std::string_view search_path);

}  // namespace quarro::runners
