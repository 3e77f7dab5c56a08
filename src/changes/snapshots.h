// Git snapshots of a workspace: which repository holds them, the snapshot tree and tree diffs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "changes/git_command.h"
#include "changes/git_index.h"
#include "changes/path_checks.h"
#include "changes/tree_objects.h"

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
};

struct TrackedFolders {
  std::filesystem::path workspace;
  std::vector<VersionedFolder> folders;  // never empty
  std::size_t repos_not_listed = 0;
};

struct Baseline {
  std::filesystem::path root;
  std::string tree;
  // The tree's entries when they were in hand as it was taken, so that the first sweep need not list them.
  std::shared_ptr<const TreeEntries> entries = nullptr;
  // The folder as it was opened then, with its settings: a session's first sweep scans it while it
  // opens the folder again, and keeps that scan only if the folder opens the same.
  std::optional<VersionedFolder> opened = std::nullopt;
};

enum class TreeChangeKind { Added, Modified, Deleted };

struct TreeChange {
  std::string path;  // relative to the tracked folder
  TreeChangeKind kind;
  std::optional<std::string> old_blob;
};

struct WorktreeState;
struct AttributeAnswers;

// The paths a session's sweep looks at again, with the folders as the scan read them, and what
// check-attr answered for them meanwhile.
struct ScanAhead {
  std::vector<std::string> paths;
  std::shared_ptr<const WorktreeState> worktree;
  std::shared_ptr<const AttributeAnswers> attributes = nullptr;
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

// The private indexes of one session's sweeps, one per tracked root, removed with this object.
// A kept index already holds the last sweep's files and stats, so the next sweep re-reads only
// the files whose stat changed (or that git's racy-clean rule names) instead of starting again
// from a copy of the project's index.
class SessionIndexes {
 public:
  SessionIndexes() = default;
  SessionIndexes(const SessionIndexes&) = delete;
  SessionIndexes& operator=(const SessionIndexes&) = delete;
  ~SessionIndexes();

  // A kept index with the tree last written from it, and that tree's entries when the index
  // could be read (null otherwise).
  struct Kept {
    std::filesystem::path index;
    std::string tree;
    std::shared_ptr<const TreeEntries> entries = nullptr;
    // The folders as the last sweep read them, when it found its changes in this process.
    std::shared_ptr<const WorktreeState> worktree = nullptr;
    // The entries with their stats, held here in place of the index file, which then no longer
    // matches them: the last sweep stored the changed files itself.
    std::shared_ptr<const IndexFile> records = nullptr;
    // The folder as that sweep opened it.
    std::optional<VersionedFolder> folder = std::nullopt;
    // check-attr's answers so far, while the attribute files stay as they were.
    std::shared_ptr<const AttributeAnswers> attributes = nullptr;
    // This sweep's scan, run ahead while the folder was opened again (scan_ahead).
    std::shared_ptr<const ScanAhead> ahead = nullptr;
  };

  // By root and repository: a folder that moves to another repository starts afresh.
  std::optional<Kept> find(const VersionedFolder& folder) const;
  void keep(const VersionedFolder& folder, Kept kept);
  void forget(const VersionedFolder& folder);

  // Scans the folder kept under this root, as the last sweep opened it, for the next snapshot of
  // the same folder: run while the folder is opened again, since it seldom moves within a session.
  void scan_ahead(const std::filesystem::path& root, const PathChecks& checks, std::size_t oid_bytes);

  // For a root no index is kept for yet: a copy of the project's index, read, and the folder scanned
  // from it, as a first snapshot would make them, for the folder as it was last opened, made while it
  // is opened again. The snapshot takes them only when the folder opened the same, with the same settings.
  void scan_first(const VersionedFolder& folder, const PathChecks& checks, std::size_t oid_bytes);
  // Drops the first scans no snapshot took.
  void drop_first_scans();
  struct FirstScan {
    VersionedFolder folder;
    std::filesystem::path index;          // the copy, in the data folder
    std::shared_ptr<IndexFile> records;  // read from it; no one else holds them
    std::optional<ScanAhead> scan;        // nullopt when a name could not be judged
  };
  // The first scan made for exactly this folder, settings and all, taken; any other for its key goes.
  std::optional<FirstScan> take_first_scan(const VersionedFolder& folder);

  // The entries of the folder's baseline tree, listed once per session; null when another tree's are kept.
  std::shared_ptr<const TreeEntries> baseline_entries(const VersionedFolder& folder, const std::string& tree) const;
  void keep_baseline_entries(const VersionedFolder& folder, std::string tree, std::shared_ptr<const TreeEntries> entries);

 private:
  using Key = std::pair<std::filesystem::path, std::filesystem::path>;  // root, git directory
  mutable std::mutex mutex_;
  std::map<Key, Kept> indexes_;
  std::map<Key, FirstScan> first_scans_;
  std::map<Key, std::pair<std::string, std::shared_ptr<const TreeEntries>>> baselines_;
};

// A snapshot whose changes are stored, with its tree written, or being written by git meanwhile.
class PendingSnapshot {
 public:
  PendingSnapshot(PendingSnapshot&&) noexcept;
  PendingSnapshot& operator=(PendingSnapshot&&) = delete;
  ~PendingSnapshot();

  // The entries of the tree to come; null when no session keeps the index, or when git keeps it
  // in a form not read here (a split index, a sparse one). Ready before finish().
  const std::shared_ptr<const TreeEntries>& entries() const;
  // The ids of the tree's folders when this process wrote it (with entries); null otherwise.
  const std::shared_ptr<const FolderIds>& folders() const;
  // No entry changed: finish() gives the kept tree without writing one.
  bool tree_unchanged() const;
  // The tree is already in hand (kept, or written by this process): finish() waits for no git.
  bool tree_known() const;
  // The tree: the kept one when no entry changed, the one written here, or write-tree's once it has
  // answered; the index is handed back to the session only then. Once per object.
  std::optional<std::string> finish();

 private:
  friend std::optional<PendingSnapshot> start_snapshot(const VersionedFolder&, const PathChecks&, SessionIndexes*,
                                                       std::size_t, const std::function<void()>&);
  struct State;
  explicit PendingSnapshot(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A tree of the folder as it is now, written through a private index: a fresh copy of the
// project's index, or the one `kept` holds for the root (which then keeps it for the next call).
// When the add finds no file whose content, mode or presence changed in a kept index, the tree
// last written from it is still the folder's and no tree is written.
// In a shadow repository files that the credential check names are left out, so their contents
// are never stored.
std::optional<std::string> snapshot_tree(const VersionedFolder& folder, const PathChecks& checks,
                                         SessionIndexes* kept = nullptr);
// snapshot_tree in two steps, so that the caller can work while the tree is written. With `kept`
// and object ids of `oid_bytes`, a session's sweep: it finds the changes itself and hands git only
// those paths, or stores them itself where nothing converts content, and gives the entries too.
// `on_change` runs once something is found changed, before git reads it, so that the caller can
// start work it will then need.
std::optional<PendingSnapshot> start_snapshot(const VersionedFolder& folder, const PathChecks& checks,
                                              SessionIndexes* kept, std::size_t oid_bytes,
                                              const std::function<void()>& on_change = {});

// The entries of a tree from `ls-tree -r`; nullopt when git fails.
std::optional<TreeEntries> list_tree_entries(const VersionedFolder& folder, const std::string& tree);
// The entries of a tree: the repository's index's when they make up that very tree, read in this
// process, as at a session's start; list_tree_entries' otherwise.
std::optional<TreeEntries> tree_entries(const VersionedFolder& folder, const std::string& tree);
// What diff_trees gives for the trees that hold these entries.
std::vector<TreeChange> diff_entries(const VersionedFolder& folder, const TreeEntries& old_entries,
                                     const TreeEntries& new_entries);
std::vector<TreeChange> diff_trees(const VersionedFolder& folder, const std::string& old_tree,
                                   const std::string& new_tree);
// Tree diffs from a git process started ahead of the trees, so that its start-up overlaps the
// snapshot that writes them.
class TreeDiffer {
 public:
  explicit TreeDiffer(const VersionedFolder& folder);
  // Several tree diffs (old, new) at once, in order; an empty list for each when git fails.
  // Once per object.
  std::vector<std::vector<TreeChange>> diff(std::span<const std::pair<std::string, std::string>> pairs);

 private:
  const VersionedFolder& folder_;
  std::optional<ChildProcess> child_;
};

// Several tree diffs (old, new) from one git process, in order; an empty list for each when
// git fails.
std::vector<std::vector<TreeChange>> diff_tree_pairs(const VersionedFolder& folder,
                                                     std::span<const std::pair<std::string, std::string>> pairs);
std::optional<Baseline> snapshot_baseline(const VersionedFolder& folder, const PathChecks& checks);
// Run at session start; nullopt when the workspace is not tracked.
std::optional<std::vector<Baseline>> take_baselines(const std::string& workspace,
                                                    const std::filesystem::path& data_folder, const PathChecks& checks);

}  // namespace quarro::changes
