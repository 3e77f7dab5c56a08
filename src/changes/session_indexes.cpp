#include "changes/session_indexes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/file_io.h"
#include "base/temporary_files.h"
#include "base/uuid.h"
#include "changes/ledger.h"
#include "changes/worktree_scan.h"

namespace quarro::changes {

namespace fs = std::filesystem;

void remove_index(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(fs::path(path.native() + ".lock"), ignored);
}

namespace {

// An untracked file too large for the change tracking's text, judged by its stat: it is left out of
// snapshots, so that nothing ever reads it.
bool too_large_to_track(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_size) > kMaxTextBytes;
}

}  // namespace

// Whether a snapshot may read an untracked file: not one too large to track, and in a shadow
// repository not one the credential check names.
bool may_add_untracked(const VersionedFolder& folder, const std::string& relative, const PathChecks& checks) {
  const fs::path file = folder.root / relative;
  if (folder.shadow && (!checks.classify_sensitive || checks.classify_sensitive(file.string()))) return false;
  return !too_large_to_track(file);
}

// Copies the project's index (only read; a missing one starts empty) with its modification time.
// git trusts an entry whose stat matches the file unless the entry is "racily clean": changed no
// earlier than the index file itself, compared in whole seconds on builds without nanosecond
// stamps. A same-size edit in the second of the entry's stat then has the same stat, and only
// that rule makes git read the content. A fresh copy is younger than every entry, so it would
// hide such edits from the snapshot; with the original's time, git re-reads the entries it
// would re-read for the project's own index, and trusts only the stats it would trust there.
// The time is taken before the copy: if git replaces the index meanwhile, the copy is newer than
// its time says, which only makes more entries re-read. Cheaper than re-hashing every file.
bool copy_index(const fs::path& original, const fs::path& copy) {
  struct stat before {};
  if (::stat(original.c_str(), &before) != 0) return true;
  std::error_code error;
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  if (fs::copy_file(original, copy, error) && ::chmod(copy.c_str(), 0600) == 0 &&
      ::utimensat(AT_FDCWD, copy.c_str(), times, 0) == 0)
    return true;
  // Neither a partial copy nor one git would read as newer than its entries is used: an empty
  // index re-hashes every file.
  fs::remove(copy, error);
  return !error;
}

bool remove_leftover(const VersionedFolder& folder, const std::string& relative) {
  const fs::path path(relative);
  if (!is_temporary_name(path.filename().native())) return false;
  const UniqueFd top{::open(folder.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (top.fd < 0) return false;
  auto dir = open_folder_beneath(top.fd, path.parent_path(), false);
  return dir && remove_leftover_temporary(dir->fd, path.filename().native());
}

// The paths a session's sweep looks at again: entries whose stat moved, and new names git does not
// ignore (in a shadow repository less the untracked files the credential check names). nullopt
// when a name cannot be judged here.
std::optional<ScanAhead> changed_paths(const VersionedFolder& folder, const IndexFile& index,
                                       const WorktreeState* previous, const SnapshotSettings& settings,
                                       const PathChecks& checks, bool copied, FileHashes& hashes) {
  IgnoreRules rules(folder, settings.overrides, settings.default_excludes);
  auto changes = scan_worktree(folder, index, previous, rules, hashes);
  if (!changes) return std::nullopt;
  // The snapshots keep every file as its bytes, so an id git gave converted content is no one's:
  // such a file is stored again. Checking means reading every tracked file, so only where git
  // could have converted one.
  if (copied && (!settings.content_as_is || attribute_files_present(folder, index, changes->state)))
    for (auto& path : entries_stored_otherwise(folder, index, hashes)) changes->stale.push_back(std::move(path));
  ScanAhead scan{std::move(changes->stale), nullptr};
  for (auto& path : changes->untracked)
    if (!remove_leftover(folder, path) && may_add_untracked(folder, path, checks)) scan.paths.push_back(std::move(path));
  scan.worktree = std::make_shared<const WorktreeState>(std::move(changes->state));
  return scan;
}

// Whether a sweep may store the changed files itself: no entry is one git treats apart (intent to
// add, left alone, a submodule).
bool stored_here(const IndexFile& index) {
  return std::none_of(index.records.begin(), index.records.end(), [](const IndexRecord& record) {
    return record.intent_to_add || record.left_alone || (record.entry.mode & kTypeBits) == kSubmodule;
  });
}

// The entries and stats a kept index stands for: those held in memory, or the file's.
std::shared_ptr<const IndexFile> kept_records(const SessionIndexes::Kept& kept, std::size_t oid_bytes) {
  if (kept.records) return kept.records;
  auto read = read_index_file(kept.index, oid_bytes);
  return read ? std::make_shared<const IndexFile>(std::move(*read)) : nullptr;
}

SessionIndexes::~SessionIndexes() {
  for (const auto& [key, kept] : indexes_) remove_index(kept.index);
  for (const auto& [key, first] : first_scans_) remove_index(first.index);
}

bool same_folder(const VersionedFolder& a, const VersionedFolder& b) {
  return a.root == b.root && a.git_dir == b.git_dir && a.prefix == b.prefix && a.policy_root == b.policy_root &&
         a.shadow == b.shadow && a.settings == b.settings && a.data_folder == b.data_folder;
}

void SessionIndexes::scan_first(const VersionedFolder& folder, const PathChecks& checks, std::size_t oid_bytes) {
  if (!folder.settings || folder.data_folder.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, kept] : indexes_)
      if (key.first == folder.root) return;
  }
  const fs::path index_folder = folder.data_folder / "change-index";
  if (!make_private_folder(folder.data_folder, index_folder)) return;
  PrivateIndex index{index_folder / ("idx-" + new_uuid_v4())};
  if (!copy_index(folder.git_dir / "index", index.path)) return;
  auto read = read_index_file(index.path, oid_bytes);
  if (!read) return;
  FirstScan first{folder, index.path, std::make_shared<IndexFile>(std::move(*read)), std::nullopt};
  first.scan = changed_paths(folder, *first.records, nullptr, *folder.settings, checks, true, *hashes_);
  index.kept = true;
  const Key key{folder.root, folder.git_dir};
  std::lock_guard lock(mutex_);
  if (auto old = first_scans_.find(key); old != first_scans_.end()) remove_index(old->second.index);
  first_scans_.insert_or_assign(key, std::move(first));
}

std::optional<SessionIndexes::FirstScan> SessionIndexes::take_first_scan(const VersionedFolder& folder) {
  std::lock_guard lock(mutex_);
  auto found = first_scans_.find(Key{folder.root, folder.git_dir});
  if (found == first_scans_.end()) return std::nullopt;
  FirstScan first = std::move(found->second);
  first_scans_.erase(found);
  if (same_folder(first.folder, folder)) return first;
  remove_index(first.index);
  return std::nullopt;
}

void SessionIndexes::drop_first_scans() {
  std::lock_guard lock(mutex_);
  for (const auto& [key, first] : first_scans_) remove_index(first.index);
  first_scans_.clear();
}

std::optional<SessionIndexes::Kept> SessionIndexes::find(const VersionedFolder& folder) const {
  std::lock_guard lock(mutex_);
  auto found = indexes_.find(Key{folder.root, folder.git_dir});
  if (found == indexes_.end()) return std::nullopt;
  return found->second;
}

void SessionIndexes::keep(const VersionedFolder& folder, Kept kept) {
  kept.folder = folder;
  kept.ahead = nullptr;
  std::lock_guard lock(mutex_);
  indexes_.insert_or_assign(Key{folder.root, folder.git_dir}, std::move(kept));
}

void SessionIndexes::forget(const VersionedFolder& folder) {
  std::lock_guard lock(mutex_);
  indexes_.erase(Key{folder.root, folder.git_dir});
}

void SessionIndexes::scan_ahead(const fs::path& root, const PathChecks& checks, std::size_t oid_bytes) {
  std::optional<std::pair<Key, Kept>> found;
  {
    std::lock_guard lock(mutex_);
    // An earlier sweep's scan that no snapshot took is older than changes made since: gone before
    // anything here can fail, so that the snapshot scans afresh or adds the whole folder.
    for (auto& [key, kept] : indexes_)
      if (key.first == root) kept.ahead = nullptr;
    for (const auto& [key, kept] : indexes_)
      if (key.first == root && kept.folder && kept.worktree) {
        found.emplace(key, kept);
        break;
      }
  }
  if (!found) return;
  const auto& [key, kept] = *found;
  auto records = kept_records(kept, oid_bytes);
  if (!records) return;
  auto scan = changed_paths(*kept.folder, *records, kept.worktree.get(),
                            kept.folder->settings ? *kept.folder->settings : SnapshotSettings{}, checks, false,
                            *hashes_);
  if (!scan) return;
  auto ahead = std::make_shared<const ScanAhead>(std::move(*scan));
  std::lock_guard lock(mutex_);
  if (auto now = indexes_.find(key); now != indexes_.end() && now->second.index == kept.index)
    now->second.ahead = std::move(ahead);
}

std::shared_ptr<const TreeEntries> SessionIndexes::baseline_entries(const VersionedFolder& folder,
                                                                    const std::string& tree) const {
  std::lock_guard lock(mutex_);
  auto found = baselines_.find(Key{folder.root, folder.git_dir});
  if (found == baselines_.end() || found->second.first != tree) return nullptr;
  return found->second.second;
}

void SessionIndexes::keep_baseline_entries(const VersionedFolder& folder, std::string tree,
                                           std::shared_ptr<const TreeEntries> entries) {
  std::lock_guard lock(mutex_);
  baselines_.insert_or_assign(Key{folder.root, folder.git_dir}, std::pair{std::move(tree), std::move(entries)});
}

}  // namespace quarro::changes
