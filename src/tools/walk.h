// The workspace walk that Glob and Grep share, and their path-pattern matcher with *, ** and ?.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::tools {

inline constexpr std::size_t kMaxWalkFiles = 20000;

struct WalkNotes {
  std::vector<std::string> skipped;  // each once, in the order first met
  std::size_t files_seen = 0;
  bool stopped = false;  // the walk reached kMaxWalkFiles
};

// Appends the files under `folder` (paths kept as bytes) and fills `notes`. Never enters generated or
// duplicate folders nor a link out of `root`; a folder reached twice (a link cycle) is walked once.
void walk_workspace(const std::filesystem::path& folder, const std::filesystem::path& root,
                    std::vector<std::filesystem::path>& files, WalkNotes& notes);

// "\n\n[…]" naming what was skipped and whether the walk stopped; empty when there is nothing to say.
std::string walk_notes_text(const WalkNotes& notes);

// The file's path below root as text (lossy UTF-8, "/" separators); nullopt outside root.
std::optional<std::string> relative_text(const std::filesystem::path& file, const std::filesystem::path& root);

bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace quarro::tools
