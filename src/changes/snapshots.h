// Git snapshots of a workspace: the snapshot tree, tree diffs and the baselines of a session.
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
#include "changes/repositories.h"
#include "changes/session_indexes.h"
#include "changes/tree_objects.h"

namespace quarro::changes {

struct Baseline {
  std::filesystem::path root;
  std::string tree;
  // The tree's entries when they were in hand as it was taken, so that the first sweep need not list them.
  std::shared_ptr<const TreeEntries> entries = nullptr;
  // The folder as it was opened then, with its settings: a session's first sweep scans it while it
  // opens the folder again, and keeps that scan only if the folder opens the same.
  std::optional<VersionedFolder> opened = std::nullopt;
  // The ids of the files read as it was taken, by their stat, for the session's sweeps.
  std::shared_ptr<FileHashes> hashes = nullptr;
};

enum class TreeChangeKind { Added, Modified, Deleted };

struct TreeChange {
  std::string path;  // relative to the tracked folder
  TreeChangeKind kind;
  std::optional<std::string> old_blob;
  std::uint32_t old_mode = 0;  // git's mode on the old side (0100755 for an executable file); 0 when added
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
// It comes in two steps, so that the caller can work while the tree is written. With `kept`
// and object ids of `oid_bytes`, a session's sweep: it finds the changes itself and stores them as
// their bytes, whatever git's settings and attributes would convert (where git keeps modes lstat
// does not read, it hands git only those paths), and gives the entries too.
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
// What a tree diff (TreeDiffer) gives for the trees that hold these entries.
std::vector<TreeChange> diff_entries(const VersionedFolder& folder, const TreeEntries& old_entries,
                                     const TreeEntries& new_entries);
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

// With `hashes`, what it reads is remembered there (and the baseline holds it); otherwise in a memory of its own.
std::optional<Baseline> snapshot_baseline(const VersionedFolder& folder, const PathChecks& checks,
                                          std::shared_ptr<FileHashes> hashes = nullptr);
// Run at session start; nullopt when the workspace is not tracked.
std::optional<std::vector<Baseline>> take_baselines(const std::string& workspace,
                                                    const std::filesystem::path& data_folder, const PathChecks& checks);

}  // namespace quarro::changes
