/*
 * Collects the files below a folder for the search tools, tells in words what was left out, and
 * matches relative paths against patterns. walk_workspace builds one Walker per walk; its loop
 * reads one entry at a time from the topmost open folder, and enter pushes each subfolder that may
 * be walked. The caller's file list and WalkNotes are filled in place, so a walk that ends early
 * still leaves what it had found. relative_text turns a found path into the slash-separated text
 * that GlobPattern expects, and walk_notes_text turns the notes into a closing remark.
 */
#include "tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "guard/paths.h"

namespace quarro::tools {
namespace {

namespace fs = std::filesystem;

// Compared only with the names of folders met during the walk. The start folder is not checked, so
// naming "build" itself as the start does read it, and a plain file called "build" is listed.
constexpr std::array<std::string_view, 28> kSkippedDirNames = {
    ".git", "node_modules", "vendor", "target", "dist", "build", ".svelte-kit", ".next", ".nuxt", ".output",
    ".open-next", ".vercel", ".turbo", ".parcel-cache", ".vite", ".astro", ".wrangler", ".mf", ".cache",
    "__pycache__", ".venv", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".tox", ".nyc_output", ".gradle",
    ".terraform"};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One open folder of the walk: its stream, read entry by entry, and its path.
struct Frame {
  // Owns the descriptor too: popping the frame closes the folder, and children are opened relative
  // to it, so it has to stay open until its entries are used up.
  std::unique_ptr<DIR, DirCloser> dir;
  fs::path path;
  bool in_claude = false;
};

// Depth-first over an explicit stack of open folders, each opened relative to its parent, so no path
// the walk opens grows with the depth and no call stack does either. Every file path it hands out
// stays within PATH_MAX, since the tools that read the files open them by path.
class Walker {
 public:
  // Root, files and notes are kept as references and must outlive the walker.
  Walker(const fs::path& root, std::vector<fs::path>& files, WalkNotes& notes, std::stop_token stop)
      : root_(root), files_(files), notes_(notes), stop_(std::move(stop)) {}

  void walk(const fs::path& folder) {
    if (!enter(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder)) return;
    while (!stack_.empty()) {
      // Checked before each entry, so neither a huge folder nor a deep tree can run past the file
      // limit or a stop request.
      if (full() || cancelled()) return;
      Frame& top = stack_.back();
      const dirent* entry = ::readdir(top.dir.get());
      if (!entry) {
        stack_.pop_back();
        continue;
      }
      // The entry belongs to the stream and lasts until its next readdir or its close, so path and
      // name are copied from it before anything else moves on.
      const std::string_view raw(entry->d_name);
      if (raw == "." || raw == "..") continue;
      const int parent = ::dirfd(top.dir.get());
      fs::path path = top.path / raw;
      unsigned char type = entry->d_type;
      // Some file systems report no entry type. It is then looked up without following links, so
      // that a link still reaches the confinement check below; an entry that vanished meanwhile is
      // passed over.
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
      }
      // The lossy name serves only comparisons and notes; the path keeps the raw bytes, so a file
      // whose name is not valid UTF-8 can still be opened.
      const std::string name = lossy_utf8(raw);
      const bool link = type == DT_LNK;
      if (link) {
        // Has to come before the target is looked at: a link leading outside the root is neither
        // followed nor listed, only noted.
        if (!guard::confine_to_workspace(root_, path)) {
          note(fmt::format("{} (a link out of this folder)", name));
          continue;
        }
        // Follows the link this time. A link to a folder goes on through the folder checks under
        // its own name; any other link, a dangling one included, is listed as a file.
        struct stat target {};
        type = ::fstatat(parent, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode) ? DT_DIR : DT_REG;
      }
      if (type != DT_DIR) {
        files_.push_back(std::move(path));
        continue;
      }
      if (std::find(kSkippedDirNames.begin(), kSkippedDirNames.end(), name) != kSkippedDirNames.end()) {
        note(name);
      } else if (name == "worktrees" && top.in_claude) {
        // Only a "worktrees" folder directly inside ".claude" is skipped; one elsewhere, such as
        // src/worktrees, is walked.
        note(".claude/worktrees");
      } else if (stack_.size() > kMaxWalkDepth || path.native().size() + 1 + NAME_MAX >= PATH_MAX) {
        // The start folder is level 0 with a stack of 1, so level 64 is opened from a stack of 64
        // and level 65 is refused from a stack of 65. The length test leaves room for a slash and
        // the longest name: with PATH_MAX 4096 and NAME_MAX 255, a folder path of 3839 bytes
        // passes and one of 3840 does not. Both cases are counted, not named.
        ++notes_.too_deep;
      } else {
        // A folder that is no link is opened as one, so a link swapped in since it was looked at is refused.
        enter(::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)),
              std::move(path));
      }
    }
  }

  // Measures the whole list, including paths the caller had put there before the walk.
  bool full() {
    if (files_.size() < kMaxWalkFiles) return false;
    notes_.stopped = true;
    return true;
  }

  bool cancelled() {
    if (stop_.stop_requested()) notes_.cancelled = true;
    return notes_.cancelled;
  }

 private:
  // Puts the opened folder on the stack unless it was walked before; a folder that would not open is counted.
  bool enter(int fd, fs::path path) {
    // Takes over the descriptor in every case: it ends up owned by a frame or closed. False means
    // that nothing was pushed.
    if (fd < 0) {
      ++notes_.unopened;
      return false;
    }
    struct stat self {};
    // Device and inode identify the folder whatever path led to it, which is what ends a link
    // cycle. A repeated folder is dropped without being counted as unopened.
    if (::fstat(fd, &self) != 0 || !visited_.emplace(self.st_dev, self.st_ino).second) {
      ::close(fd);
      return false;
    }
    // On success the stream owns the descriptor and closes it; on failure it is still ours, hence
    // the explicit close below.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      ++notes_.unopened;
      return false;
    }
    // Read before the path is moved into the frame on the next line.
    const bool in_claude = path.filename() == ".claude";
    stack_.push_back(Frame{std::move(dir), std::move(path), in_claude});
    return true;
  }

  void note(std::string text) {
    // A linear search keeps the order of first meeting, so fifty node_modules folders give one
    // note.
    if (std::find(notes_.skipped.begin(), notes_.skipped.end(), text) == notes_.skipped.end())
      notes_.skipped.push_back(std::move(text));
  }

  const fs::path& root_;
  std::vector<fs::path>& files_;
  WalkNotes& notes_;
  std::stop_token stop_;
  std::vector<Frame> stack_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

std::string_view without_dot_slashes(std::string_view text) {
  while (text.starts_with("./")) text.remove_prefix(2);
  return text;
}

// Yields at least one segment, and empty ones are kept: "" gives one empty segment and "a/" gives
// "a" and "". The views point into the given text, which must outlive them.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// Matches within one segment, byte by byte, so '?' takes one byte and not one character. On a
// mismatch it returns to the latest star and lets that take one byte more. With "*ab" against
// "aab", the star first takes nothing, 'b' then fails on the second 'a', the star takes the first
// 'a', and "ab" fits the rest.
bool match_segment(std::string_view p, std::string_view s, std::uint64_t& steps) {
  std::size_t i = 0, j = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (j < s.size()) {
    ++steps;
    if (i < p.size() && (p[i] == '?' || p[i] == s[j])) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == '*') {
      star = i;
      mark = j;
      ++i;
    } else if (star) {
      j = ++mark;
      i = *star + 1;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == '*') ++i;
  return i == p.size();
}

// Adds to `live` every position reached from a live one through "**" segments matching nothing.
void through_empty_stars(const std::vector<std::string>& pattern, std::vector<char>& live, std::uint64_t& steps) {
  // Going upwards lets a position made live here carry on through a following "**" in the same
  // pass. The vector has one place more than the pattern, so i + 1 stays inside it.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    ++steps;
    if (live[i] && pattern[i] == "**") live[i + 1] = 1;
  }
}

}  // namespace

// Runs one walk. The extra full() call after it records the limit even when the start folder did
// not open and the loop never ran, which happens if the list arrived full.
void walk_workspace(const fs::path& folder, const fs::path& root, std::vector<fs::path>& files, WalkNotes& notes,
                    std::stop_token stop) {
  Walker walker(root, files, notes, std::move(stop));
  walker.walk(folder);
  walker.full();
  notes.files_seen = files.size();
}

// Says nothing about a cancelled walk; a caller that cares has to look at notes.cancelled.
std::string walk_notes_text(const WalkNotes& notes) {
  std::vector<std::string> parts;
  if (!notes.skipped.empty())
    parts.push_back(fmt::format(
        "skipped generated and duplicate directories ({}) \u2014 name a path directly to read inside one",
        fmt::join(notes.skipped, ", ")));
  if (notes.stopped)
    parts.push_back(fmt::format(
        "stopped after {} files, so this search did not reach the whole folder \u2014 narrow it with a subdirectory "
        "or a `glob`",
        notes.files_seen));
  if (notes.too_deep || notes.unopened) {
    std::vector<std::string> unreached;
    const auto folders = [](std::size_t count) { return count == 1 ? "1 folder" : fmt::format("{} folders", count); };
    if (notes.too_deep)
      unreached.push_back(fmt::format("{} more than {} levels deep or past the path length limit", folders(notes.too_deep),
                                      kMaxWalkDepth));
    if (notes.unopened) unreached.push_back(fmt::format("{} that could not be opened", folders(notes.unopened)));
    parts.push_back(fmt::format("could not reach {}, so this search did not look inside them",
                                fmt::join(unreached, " and ")));
  }
  if (parts.empty()) return "";
  return fmt::format("\n\n[{}]", fmt::join(parts, "; "));
}

std::optional<std::string> relative_text(const fs::path& file, const fs::path& root) {
  const std::string_view full = file.native(), base = root.native();
  if (!full.starts_with(base)) return std::nullopt;
  std::string_view rest = full.substr(base.size());
  if (!base.empty() && !base.ends_with('/')) {
    // A shared prefix is not enough: with root "/w/a", the file "/w/ab" leaves "b" without a slash
    // and counts as outside, and so does the root itself. A root that ends in a slash, such as
    // "/", needs no such test.
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  std::string text = lossy_utf8(rest);
  // Together with the lossy decoding this can change a name, so the text is for matching and
  // display and not for opening the file again.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

GlobPattern::GlobPattern(std::string_view pattern) {
  for (auto segment : segments(without_dot_slashes(pattern))) {
    // "**/**" matches what "**" alone does; one of a run is enough.
    if (segment == "**" && !segments_.empty() && segments_.back() == "**") continue;
    segments_.emplace_back(segment);
  }
}

bool GlobPattern::matches(std::string_view path, std::uint64_t* steps) const {
  std::uint64_t counted = 0;
  // live[i]: the first i pattern segments match the path segments taken so far.
  std::vector<char> live(segments_.size() + 1, 0), next(segments_.size() + 1, 0);
  live[0] = 1;
  through_empty_stars(segments_, live, counted);
  for (auto segment : segments(without_dot_slashes(path))) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      ++counted;
      if (!live[i]) continue;
      if (segments_[i] == "**") {
        next[i] = 1;  // "**" takes this segment and may take more
      } else if (match_segment(segments_[i], segment, counted)) {
        next[i + 1] = 1;
      } else {
        continue;
      }
      any = true;
    }
    // Swapped before the break, so when nothing matched, live is all zero and the result below is
    // false.
    live.swap(next);
    if (!any) break;
    through_empty_stars(segments_, live, counted);
  }
  // Added to the caller's counter, so one counter can sum up many paths.
  if (steps) *steps += counted;
  return live[segments_.size()] != 0;
}

bool glob_match(std::string_view pattern, std::string_view path, std::uint64_t* steps) {
  return GlobPattern(pattern).matches(path, steps);
}

}  // namespace quarro::tools
