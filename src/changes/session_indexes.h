// A session's private indexes, kept from one sweep to the next, and the index files they rest on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "changes/file_hashes.h"
#include "changes/git_command.h"
#include "changes/git_index.h"
#include "changes/path_checks.h"
#include "changes/repositories.h"
#include "changes/tree_objects.h"

namespace quarro::changes {

struct WorktreeState;

// The paths a session's sweep looks at again, with the folders as the scan read them.
struct ScanAhead {
  std::vector<std::string> paths;
  std::shared_ptr<const WorktreeState> worktree;
};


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

  // The session's memory of its files' ids, shared with the snapshots its baselines were taken from.
  FileHashes& hashes() const { return *hashes_; }
  const std::shared_ptr<FileHashes>& shared_hashes() const { return hashes_; }
  void share_hashes(std::shared_ptr<FileHashes> hashes) {
    if (hashes) hashes_ = std::move(hashes);
  }

  // The entries of the folder's baseline tree, listed once per session; null when another tree's are kept.
  std::shared_ptr<const TreeEntries> baseline_entries(const VersionedFolder& folder, const std::string& tree) const;
  void keep_baseline_entries(const VersionedFolder& folder, std::string tree, std::shared_ptr<const TreeEntries> entries);

 private:
  using Key = std::pair<std::filesystem::path, std::filesystem::path>;  // root, git directory
  mutable std::mutex mutex_;
  std::map<Key, Kept> indexes_;
  std::map<Key, FirstScan> first_scans_;
  std::map<Key, std::pair<std::string, std::shared_ptr<const TreeEntries>>> baselines_;
  std::shared_ptr<FileHashes> hashes_ = std::make_shared<FileHashes>();
};

// A private index file and its lock file gone.
void remove_index(const std::filesystem::path& path);

// Removes the private index and its lock file whatever happened in between, unless kept.
struct PrivateIndex {
  std::filesystem::path path;
  bool kept = false;
  ~PrivateIndex() {
    if (!kept && !path.empty()) remove_index(path);
  }
};

// A copy of the project's index for a snapshot, with the original's modification time (see the
// definition); false when no usable copy could be made.
bool copy_index(const std::filesystem::path& original, const std::filesystem::path& copy);
// Whether a snapshot may read an untracked file: not one too large to track, and in a shadow
// repository not one the credential check names.
bool may_add_untracked(const VersionedFolder& folder, const std::string& relative, const PathChecks& checks);
// Removes an untracked file that is a temporary of quarro's own left by a writer killed midway (a
// Write's, an undo's), as remove_leftover_temporary judges it; true when it was removed. A snapshot
// never takes one, and the folder keeps nothing of the app's own after a crash.
bool remove_leftover(const VersionedFolder& folder, const std::string& relative);
// The paths a session's sweep looks at again: entries whose stat moved, and new names git does not
// ignore (in a shadow repository less the untracked files the credential check names). With
// `copied`, the index is a copy of the project's, whose git may have stored files converted: where
// a setting or an attribute file could make it, the files whose bytes are not their entries' blobs
// too. nullopt when a name cannot be judged here.
std::optional<ScanAhead> changed_paths(const VersionedFolder& folder, const IndexFile& index,
                                       const WorktreeState* previous, const SnapshotSettings& settings,
                                       const PathChecks& checks, bool copied, FileHashes& hashes);
// Whether a sweep may store the changed files itself: no entry is one git treats apart (intent to
// add, left alone, a submodule).
bool stored_here(const IndexFile& index);
// The entries and stats a kept index stands for: those held in memory, or the file's.
std::shared_ptr<const IndexFile> kept_records(const SessionIndexes::Kept& kept, std::size_t oid_bytes);
// The same folder, opened with the same settings.
bool same_folder(const VersionedFolder& a, const VersionedFolder& b);

}  // namespace quarro::changes
