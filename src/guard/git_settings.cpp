/*
 * Decides whether a resolved path is one that steers git, by comparing it with known settings
 * locations, with the files the repository's config includes, and with the shape of a hooks
 * folder. git_control_file asks these tests in turn and words the first hit. The include list is
 * cached per thread, so repeated questions about one repository need not read its config again.
 */
#include "guard/git_settings.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "base/file_io.h"
#include "base/home_path.h"
#include "guard/paths.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;

// A text scan, not a parser: any "path" with a "=" later on its line yields a value, whatever its
// section. An unreadable config gives an empty list.
std::vector<std::string> read_included_settings_files(const fs::path& config) {
  std::vector<std::string> found;
  auto read = read_regular_file(config, Links::Follow, 64u << 10);
  if (!read) return found;
  const std::string& text = *read;
  for (std::size_t at = text.find("path"); at != std::string::npos; at = text.find("path", at + 4)) {
    std::size_t eq = text.find('=', at), eol = text.find('\n', at);
    // On a last line without a newline eol is npos, the largest value, so the test still passes.
    if (eq == std::string::npos || eq > eol) continue;
    // For "path = a\n", eq is 5 and eol is 8, so 8 - 5 - 1 = 2 characters, " a", are taken and
    // then trimmed to "a".
    std::string value = text.substr(eq + 1, (eol == std::string::npos ? text.size() : eol) - eq - 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '"')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '"' || value.back() == '\r'))
      value.pop_back();
    if (!value.empty()) found.push_back(std::move(value));
  }
  return found;
}

}  // namespace

const std::vector<std::string>& included_settings_files(const fs::path& root) {
  struct Seen {
    std::string config;
    // No real file has -1 nanoseconds, so a config that appears later differs from this stamp and
    // is read.
    std::tuple<long, long, ino_t, off_t> stamp{-1, -1, 0, 0};
    std::uint64_t reading = 0;
    std::vector<std::string> files;
  };
  // Holds one repository at a time; a later call on this thread may replace the list behind the
  // returned reference.
  thread_local Seen seen;
  const std::uint64_t reading = LookupScope::current();
  fs::path config = root / ".git/config";
  // Within one nonzero reading even the stat is skipped; a reading of 0 checks the file again.
  if (seen.config == config.native() && seen.reading == reading && reading != 0) return seen.files;
  struct stat info {};
  if (::stat(config.c_str(), &info) != 0) {
    seen = Seen{config.native(), {-1, -1, 0, 0}, reading, {}};
    return seen.files;
  }
  std::tuple<long, long, ino_t, off_t> stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ino, info.st_size};
  seen.reading = reading;
  // The stamp was taken before this read, so a change made in between shows up as a new stamp at
  // the next check.
  if (seen.config != config.native() || seen.stamp != stamp)
    seen = Seen{config.native(), stamp, reading, read_included_settings_files(config)};
  return seen.files;
}

bool is_git_settings_file(const fs::path& root, const fs::path& resolved) {
  auto home = home_folder();
  std::vector<fs::path> files{root / ".git/config", root / ".git/config.worktree"};
  if (home) {
    files.push_back(fs::path(*home) / ".gitconfig");
    files.push_back(fs::path(*home) / ".config/git/config");
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) files.push_back(fs::path(xdg) / "git/config");
  // Matches any repository's config, not just the one under root.
  if (resolved.filename() == "config" && resolved.parent_path().filename() == ".git") return true;
  for (const auto& file : files)
    if (resolve_path("/", file).value_or(file) == resolved) return true;
  for (std::string value : included_settings_files(root)) {  // a copy: "~/" is put in place
    if (value.starts_with("~/") && home) value = *home + value.substr(1);
    // Git takes a relative include from the folder of the file naming it: `shared.inc` means
    // `.git/shared.inc`.
    auto included = resolve_path(root / ".git", fs::path(value));
    if (included && *included == resolved) return true;
  }
  return false;
}

bool is_git_hook(const fs::path& resolved) {
  // A "hooks" folder with ".git" above it: .git/hooks, .git/modules/NAME/hooks.
  bool in_git = false;
  // Whole components are compared, in order: `/r/.git/hooks/pre-commit` matches, `/r/hooks/a` does
  // not.
  for (const auto& part : resolved) {
    if (part == ".git") in_git = true;
    if (part == "hooks" && in_git) return true;
  }
  return false;
}

std::optional<std::string_view> git_control_file(const fs::path& root, const fs::path& resolved) {
  if (is_git_settings_file(root, resolved)) return "a git settings file, which can define aliases and gc expiry";
  if (is_git_hook(resolved)) return "a git hook, which runs on git's own commands (a commit, a merge, a push)";
  return std::nullopt;
}

}  // namespace quarro::guard
