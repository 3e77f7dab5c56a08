// Which repository holds a folder's snapshots: the project's own, or a hidden one in the data folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "changes/git_command.h"

namespace quarro::changes {

// One tracked folder: in the project's own repository (no shadow) or in a shadow repository
// kept in the data folder with the folder as its work tree.
struct VersionedFolder {
  std::filesystem::path root;     // as the caller gave it
  std::filesystem::path git_dir;  // absolute
  std::string prefix;             // place inside the repository, "app/web/"; empty at the top
  std::filesystem::path policy_root;  // root resolved with links followed; records are confined to it
  std::optional<std::filesystem::path> shadow;
  // The repository's settings when they were read while the folder was opened; otherwise a
  // snapshot reads them itself.
  std::optional<SnapshotSettings> settings = std::nullopt;
  // The data folder: a shadow repository lives under it, and every snapshot's private index.
  std::filesystem::path data_folder = {};
  // The files the settings come from as they were when the folder was opened (settings_files_stamp).
  std::string settings_stamp = {};
};

struct TrackedFolders {
  std::filesystem::path workspace;
  std::vector<VersionedFolder> folders;  // never empty
  std::size_t repos_not_listed = 0;
};

struct FoundRepos {
  std::vector<std::filesystem::path> repos;  // at most kMaxRepos, in path order
  std::size_t not_listed = 0;
};

inline constexpr std::size_t kMaxRepos = 40;

// The exclude file's lines, written in full at every open of a shadow repository.
extern const char* const kShadowExcludes[22];

// root resolved against the current folder with links followed; as given when that fails.
std::filesystem::path resolve_root(const std::filesystem::path& root);

std::optional<VersionedFolder> open_own_repo(const std::filesystem::path& folder,
                                             const std::filesystem::path& data_folder);
// Never for "/" or the home folder itself, nor for a folder inside a repository.
std::optional<VersionedFolder> open_shadow_repo(const std::filesystem::path& folder,
                                                const std::filesystem::path& data_folder);
std::optional<VersionedFolder> open_tracked_folder(const std::filesystem::path& folder,
                                                   const std::filesystem::path& data_folder);
// The folder as `opened` found it, settings and all, while the files those come from stay as they
// were: a session opens its folder once, not at every sweep. Opened again otherwise.
std::optional<VersionedFolder> reopen_tracked_folder(const VersionedFolder& opened);
// The files git reads a folder's settings from, and for a shadow repository its exclude file and
// the folder's own ".git", each by size, inode and change time or as missing.
std::string settings_files_stamp(const VersionedFolder& folder);
bool write_excludes(const std::filesystem::path& git_dir);
// The directory a linked work tree shares with its main one (named in its "commondir" file),
// which holds the objects, settings and exclude file; the git directory itself otherwise.
std::filesystem::path common_git_dir(const std::filesystem::path& git_dir);
// The exclude file of a shadow repository, named by its core.excludesFile.
std::filesystem::path shadow_excludes_file(const std::filesystem::path& git_dir);
// The shadow folder's name under "history": slug, "-", 16 hex digits of the path's SHA-256.
std::string shadow_folder_name(const std::filesystem::path& key_path);
FoundRepos find_git_repos(const std::filesystem::path& folder);
std::optional<TrackedFolders> snapshot_folders(const std::filesystem::path& workspace,
                                              const std::filesystem::path& data_folder);

// A folder of the data folder, and each missing folder above it up to `data_folder`, made 0700; one
// made by an earlier version with wider modes is narrowed. False when it cannot be made.
bool make_private_folder(const std::filesystem::path& data_folder, const std::filesystem::path& folder);

}  // namespace quarro::changes
