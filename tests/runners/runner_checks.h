// Checks the runner tests share: whether a child process is gone, the kinds of a run of events, and
// the JSON lines a fake program logged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "guard/harness_event.h"

namespace quarro::runners {

// True once the process has ended: also when it is a zombie not yet reaped, or dead and being reaped.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state = line.rfind(") ");
  return state != std::string::npos && state + 2 < line.size() && (line[state + 2] == 'Z' || line[state + 2] == 'X');
}

inline std::vector<std::string> event_kinds(const std::vector<guard::HarnessEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.emplace_back(guard::harness_event_kind(event));
  return out;
}

inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace quarro::runners
