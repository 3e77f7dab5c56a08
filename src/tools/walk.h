// The workspace walk that Glob and Grep share, and their path-pattern matcher with *, ** and ?.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::tools {

inline constexpr std::size_t kMaxWalkFiles = 20000;
// Folders below this many levels under the start are not opened; each level holds one open folder.
inline constexpr std::size_t kMaxWalkDepth = 64;

struct WalkNotes {
  std::vector<std::string> skipped;  // each once, in the order first met
  std::size_t files_seen = 0;
  bool stopped = false;    // the walk reached kMaxWalkFiles
  bool cancelled = false;  // the stop signal ended the walk early
  std::size_t too_deep = 0;  // folders left unopened past kMaxWalkDepth or near PATH_MAX
  std::size_t unopened = 0;  // folders that would not open (permissions, removed meanwhile)
};

// Appends the files under `folder` (paths kept as bytes) and fills `notes`. Never enters generated or
// duplicate folders nor a link out of `root`; a folder reached twice (a link cycle) is walked once.
// Folders it cannot reach (too deep, or not opened) are counted in `notes`.
// The stop signal is looked at before every entry, so a stopped walk ends within one entry's work.
void walk_workspace(const std::filesystem::path& folder, const std::filesystem::path& root,
                    std::vector<std::filesystem::path>& files, WalkNotes& notes, std::stop_token stop = {});

// "\n\n[…]" naming what was skipped and whether the walk stopped; empty when there is nothing to say.
std::string walk_notes_text(const WalkNotes& notes);

// The file's path below root as text (lossy UTF-8, "/" separators); nullopt outside root.
std::optional<std::string> relative_text(const std::filesystem::path& file, const std::filesystem::path& root);

// A path pattern split once into its segments, for matching many paths. A run of "**" segments
// matches any number of path segments, itself included none; the match follows every way through the
// pattern at once, one path segment at a time, so its work grows with the path times the pattern and
// never with the number of ways "**" can split a path.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  // `steps`, when given, is increased by the byte comparisons and pattern positions the match went
  // through: a measure of its work that tests and benchmarks can bound.
  bool matches(std::string_view path, std::uint64_t* steps = nullptr) const;

 private:
  std::vector<std::string> segments_;
};

bool glob_match(std::string_view pattern, std::string_view path, std::uint64_t* steps = nullptr);

}  // namespace quarro::tools
