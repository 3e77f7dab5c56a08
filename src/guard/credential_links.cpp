#include "guard/decision_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "guard/paths.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;

// Whether a folder holds a link of that name, from the names of its links read again only when
// the folder changes: one stat per question instead of one lstat per word, and most words name
// nothing at all.
// Each decision looks at the folder once: its words are judged against one reading of it.
bool root_has_link(const fs::path& folder, std::string_view name) {
  struct Seen {
    std::string folder;
    std::tuple<long, long, ino_t> stamp{-1, -1, 0};
    std::uint64_t reading = 0;
    std::vector<std::string> links;
  };
  thread_local Seen seen;
  const std::uint64_t reading = LookupScope::current();
  if (seen.folder == folder.native() && seen.reading == reading && reading != 0)
    return std::find(seen.links.begin(), seen.links.end(), name) != seen.links.end();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  std::tuple<long, long, ino_t> stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ino};
  seen.reading = reading;
  if (seen.folder != folder.native() || seen.stamp != stamp) {
    seen = Seen{folder.native(), stamp, reading, {}};
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (it->is_symlink(error)) seen.links.push_back(it->path().filename().native());
  }
  return std::find(seen.links.begin(), seen.links.end(), name) != seen.links.end();
}

}  // namespace

namespace decision_parts {

bool is_link(const fs::path& root, std::string_view word) {
  if (word.empty() || word.size() > 4096 || word.starts_with('-') ||
      word.find_first_of(std::string_view("=\0 \t\n", 5)) != std::string_view::npos ||
      word.find_first_not_of("0123456789") == std::string_view::npos)
    return false;
  if (word.find('/') == std::string_view::npos) return root_has_link(root, word);
  struct stat info {};
  return ::lstat((root / std::string(word)).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<std::pair<std::string, std::string_view>> credential_link_below(const fs::path& folder,
                                                                             const std::vector<fs::path>& places,
                                                                             bool& overflow) {
  constexpr std::size_t kMaxEntries = 4096;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
  std::size_t seen = 0;
  for (; !error && it != end; it.increment(error)) {
    if (++seen > kMaxEntries) {
      overflow = true;
      return std::nullopt;
    }
    if (!it->is_symlink(error)) continue;
    auto target = resolve_path(it->path().parent_path(), it->path().filename());
    if (!target) continue;
    if (auto description = classify_sensitive_path(target->native())) return std::pair{it->path().string(), *description};
    if (auto description = holds_credential_place(*target, places)) return std::pair{it->path().string(), *description};
  }
  return std::nullopt;
}

}  // namespace decision_parts
}  // namespace quarro::guard
