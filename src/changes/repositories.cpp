#include "changes/repositories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/file_io.h"
#include "base/sha256.h"
#include "base/text.h"
#include "changes/folder_history.h"
#include "changes/git_command.h"

namespace quarro::changes {

namespace fs = std::filesystem;

const char* const kShadowExcludes[22] = {
    ".env",  ".env.*", "*.pem",  "*.key",   "*.p12",   ".git-credentials", ".netrc",       ".ssh/",
    ".aws/", ".quarro/", "node_modules/", "target/", "dist/", "build/", "vendor/", ".venv/",
    "venv/", "__pycache__/", ".next/", ".svelte-kit/", ".DS_Store", "*.log",
};

namespace {

constexpr std::size_t kSlugChars = 40;
constexpr int kMaxSearchDepth = 4;

bool skipped_in_search(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {"dist",   "venv",    "build",       ".venv",      ".next",
                                                  "target", "vendor",  ".Trash",      "Library",    "__pycache__",
                                                  ".svelte-kit", "node_modules"};
  if (name.starts_with('.')) return true;
  for (auto skipped : kSkipped)
    if (name == skipped) return true;
  return false;
}

std::string slug_of(const fs::path& key_path) {
  const fs::path last = key_path.filename();
  const std::string name = last.empty() || last == "." || last == ".." ? std::string("folder")
                                                                       : lossy_utf8(last.native());
  std::string slug;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < name.size() && chars < kSlugChars; ++chars) {
    const auto lead = static_cast<unsigned char>(name[at]);
    const std::size_t length = utf8_sequence_length(lead);
    const bool kept = lead < 0x80 && (std::isalnum(lead) || lead == '-' || lead == '_');
    slug.push_back(kept ? static_cast<char>(lead) : '-');
    at += length;
  }
  return slug;
}

// "/" and the home folder hold far more than one project, much of it private: no shadow history.
bool too_broad_for_history(const fs::path& key_path) {
  if (key_path == key_path.root_path()) return true;
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::error_code error;
    fs::path home_path = fs::canonical(home, error);
    if (error) home_path = home;
    if (key_path == home_path) return true;
  }
  return false;
}

}  // namespace

// A folder of the data folder, and each missing folder above it up to `data_folder`, made 0700; one
// made by an earlier version with wider modes is narrowed. False when it cannot be made.
bool make_private_folder(const fs::path& data_folder, const fs::path& folder) {
  const fs::path relative = folder.lexically_relative(data_folder);
  fs::path built = data_folder;
  for (const auto& part : relative) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    struct stat info {};
    if (errno != EEXIST || ::lstat(built.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if ((info.st_mode & 077) != 0 && ::chmod(built.c_str(), info.st_mode & 07700) != 0) return false;
  }
  return true;
}

namespace {

// Everything under `folder` made readable by its owner alone: a shadow repository made before its
// objects were kept private.
void narrow_tree(const fs::path& folder) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    if ((info.st_mode & 077) != 0) ::chmod(it->path().c_str(), info.st_mode & 07700);
  }
}

}  // namespace

fs::path common_git_dir(const fs::path& git_dir) {
  // The folder's own git files are read as any outside file: a regular file, and no more than a path's worth.
  if (auto pointer = read_regular_file(git_dir / "commondir", Links::Follow, PATH_MAX)) {
    const std::string_view relative = trim_unicode(*pointer);
    if (!relative.empty()) return fs::path(relative).is_absolute() ? fs::path(relative) : git_dir / relative;
  }
  return git_dir;
}

fs::path shadow_excludes_file(const fs::path& git_dir) { return git_dir / "info" / "quarro-excludes"; }

fs::path resolve_root(const fs::path& root) {
  std::error_code error;
  fs::path absolute = root.is_absolute() ? root : fs::current_path(error) / root;
  if (error) absolute = fs::path("/") / root;
  fs::path resolved = fs::canonical(absolute, error);
  return error ? root : resolved;
}

namespace {

// The repository's git directory and the folder's place in it, from one rev-parse. Its output is
// the directory, then the prefix on a line of its own when there is one (a non-empty prefix
// ends with "/"); a name holding a line feed could be split in two ways, so then each is asked alone.
std::optional<std::pair<std::string, std::string>> repo_place(const fs::path& folder) {
  auto both = git_command(folder, std::nullopt, {"rev-parse", "--absolute-git-dir", "--show-prefix"});
  if (!both) return std::nullopt;
  const auto line_feed = both->find('\n');
  if (line_feed == std::string::npos) return std::pair{*both, std::string()};
  std::string prefix = both->substr(line_feed + 1);
  if (prefix.find('\n') == std::string::npos && prefix.ends_with('/'))
    return std::pair{both->substr(0, line_feed), std::move(prefix)};
  auto git_dir = git_command(folder, std::nullopt, {"rev-parse", "--absolute-git-dir"});
  auto alone = git_command(folder, std::nullopt, {"rev-parse", "--show-prefix"});
  if (!git_dir || !alone) return std::nullopt;
  return std::pair{std::move(*git_dir), std::move(*alone)};
}

}  // namespace

std::optional<VersionedFolder> open_own_repo(const fs::path& folder, const fs::path& data_folder) {
  // The questions are asked at once: each git start costs about as much as its answer. The
  // filter drivers are read here too, for a snapshot that follows.
  std::optional<std::pair<std::string, std::string>> place;
  std::optional<SnapshotSettings> settings;
  {
    std::jthread asking_filters([&] {
      try {
        settings = read_snapshot_settings(folder, std::nullopt);
      } catch (...) {
        settings.reset();
      }
    });
    place = repo_place(folder);
  }
  if (!place) return std::nullopt;
  auto& [git_dir, prefix] = *place;
  VersionedFolder opened{folder,       fs::path(git_dir), prefix, resolve_root(folder),
                         std::nullopt, std::move(settings), data_folder};
  opened.settings_stamp = settings_files_stamp(opened);
  return opened;
}

std::string shadow_folder_name(const fs::path& key_path) {
  return slug_of(key_path) + "-" + sha256_hex(key_path.native()).substr(0, 16);
}

bool write_excludes(const fs::path& git_dir) {
  std::string lines;
  for (const char* line : kShadowExcludes) lines += std::string(line) + "\n";
  // Left as it is when it already holds them: a sweep notices a rewritten rule file and walks the
  // whole folder again.
  if (auto current = read_file(shadow_excludes_file(git_dir)); current && *current == lines) return true;
  std::error_code error;
  fs::create_directories(git_dir / "info", error);
  if (error) return false;
  return write_file_atomic(shadow_excludes_file(git_dir), lines, AtomicWriteOptions{.owner_only = true}).has_value();
}

std::optional<VersionedFolder> open_shadow_repo(const fs::path& folder, const fs::path& data_folder) {
  if (data_folder.empty()) return std::nullopt;
  if (git_command(folder, std::nullopt, {"rev-parse", "--absolute-git-dir"})) return std::nullopt;
  std::error_code error;
  fs::path key_path = fs::canonical(folder, error);
  if (error) key_path = folder;
  if (too_broad_for_history(key_path)) return std::nullopt;
  const fs::path shadow = data_folder / "history" / shadow_folder_name(key_path);
  // The copies can hold secrets: git keeps every file and object of the repository its owner's
  // alone (core.sharedRepository 0600), and a repository from before that is narrowed once.
  struct stat before {};
  const bool was_open = ::lstat(shadow.c_str(), &before) == 0 && (before.st_mode & 077) != 0;
  if (!make_private_folder(data_folder, shadow)) return std::nullopt;
  if (was_open) {
    if (!git_command(folder, shadow, {"config", "core.sharedRepository", "0600"})) return std::nullopt;
    narrow_tree(shadow);
  }
  if (!fs::exists(shadow / "HEAD", error)) {
    if (!git_command(folder, shadow, {"init", "--quiet", "--shared=0600"})) return std::nullopt;
    if (!git_command(folder, shadow, {"config", "core.bare", "false"})) return std::nullopt;
    if (!write_excludes(shadow)) return std::nullopt;
  }
  if (!write_excludes(shadow)) return std::nullopt;
  if (!git_command(folder, shadow, {"config", "core.excludesFile", shadow_excludes_file(shadow).string()}))
    return std::nullopt;
  VersionedFolder opened{folder, shadow, "", resolve_root(folder), shadow, std::nullopt, data_folder};
  opened.settings_stamp = settings_files_stamp(opened);
  return opened;
}

std::optional<VersionedFolder> open_tracked_folder(const fs::path& folder, const fs::path& data_folder) {
  if (auto own = open_own_repo(folder, data_folder)) return own;
  return open_shadow_repo(folder, data_folder);
}

std::optional<VersionedFolder> reopen_tracked_folder(const VersionedFolder& opened) {
  if (opened.settings && !opened.settings_stamp.empty() && settings_files_stamp(opened) == opened.settings_stamp)
    return opened;
  return open_tracked_folder(opened.root, opened.data_folder);
}

std::string settings_files_stamp(const VersionedFolder& folder) {
  std::vector<fs::path> files{common_git_dir(folder.git_dir) / "config", folder.git_dir / "config.worktree",
                              "/etc/gitconfig"};
  const char* home = std::getenv("HOME");
  if (home && *home) files.push_back(fs::path(home) / ".gitconfig");
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    files.push_back(fs::path(xdg) / "git" / "config");
  else if (home && *home)
    files.push_back(fs::path(home) / ".config" / "git" / "config");
  if (folder.shadow) {
    files.push_back(shadow_excludes_file(folder.git_dir));
    files.push_back(folder.root / ".git");
  }
  std::string stamp;
  for (const auto& file : files) {
    struct stat info {};
    stamp += file.native();
    if (::stat(file.c_str(), &info) == 0)
      stamp += fmt::format(" {} {} {}.{}\n", info.st_size, info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
    else
      stamp += " -\n";
  }
  return stamp;
}

FoundRepos find_git_repos(const fs::path& folder) {
  FoundRepos found;
  std::deque<std::pair<fs::path, int>> queue{{folder, 0}};
  while (!queue.empty()) {
    auto [directory, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth > kMaxSearchDepth) continue;
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) continue;
    std::vector<fs::path> subfolders;
    bool is_repo = false;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      const std::string name = lossy_utf8(it->path().filename().native());
      if (name == ".git") {
        is_repo = true;
        break;
      }
      if (skipped_in_search(name)) continue;
      std::error_code type_error;
      const auto status = it->symlink_status(type_error);
      if (!type_error && fs::is_directory(status)) subfolders.push_back(it->path());
    }
    if (is_repo) {
      if (found.repos.size() >= kMaxRepos)
        ++found.not_listed;
      else
        found.repos.push_back(directory);
      continue;
    }
    for (auto& subfolder : subfolders) queue.emplace_back(std::move(subfolder), depth + 1);
  }
  std::sort(found.repos.begin(), found.repos.end());
  return found;
}

std::optional<TrackedFolders> snapshot_folders(const fs::path& workspace, const fs::path& data_folder) {
  if (auto own = open_own_repo(workspace, data_folder)) return TrackedFolders{workspace, {std::move(*own)}, 0};
  const FoundRepos found = find_git_repos(workspace);
  TrackedFolders tracked{workspace, {}, found.not_listed};
  for (const auto& repo : found.repos)
    if (auto opened = open_own_repo(repo, data_folder)) tracked.folders.push_back(std::move(*opened));
  if (!tracked.folders.empty()) return tracked;
  if (!folder_history_enabled(data_folder)) return std::nullopt;
  auto shadow = open_shadow_repo(workspace, data_folder);
  if (!shadow) return std::nullopt;
  tracked.folders.push_back(std::move(*shadow));
  return tracked;
}

}  // namespace quarro::changes
