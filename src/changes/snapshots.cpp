#include "changes/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "base/file_io.h"
#include "base/run_each.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/uuid.h"
#include "changes/git_command.h"
#include "changes/ledger.h"
#include "changes/tree_objects.h"
#include "changes/worktree_scan.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

// The index diff-tree is pointed at: it reads the index at start, though a diff of two trees
// never uses it, and for a large repository that read costs more than the diff.
std::optional<fs::path> absent_index(const fs::path& data_folder) {
  if (data_folder.empty()) return std::nullopt;
  return data_folder / "change-index" / "none";
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    const auto end = text.find('\0');
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

// The add's pathspecs: the whole folder, less the untracked files may_add_untracked refuses.
std::string add_pathspecs(const VersionedFolder& folder, const fs::path& index,
                          const std::vector<std::pair<std::string, std::string>>& overrides,
                          const PathChecks& checks) {
  GitCall list = git_call(folder.root, folder.shadow, {"ls-files", "-z", "--others", "--exclude-standard"}, index);
  list.config = overrides;
  auto listed = run_git_bytes(list);
  std::string specs(".\0", 2);
  if (!listed) return specs;
  for (const auto& relative : split_nul(*listed)) {
    if (relative.empty() || remove_leftover(folder, relative)) continue;
    if (!may_add_untracked(folder, std::string(relative), checks)) {
      specs += ":(exclude,literal)" + std::string(relative);
      specs.push_back('\0');
    }
  }
  return specs;
}

}  // namespace

struct PendingSnapshot::State {
  const VersionedFolder* folder = nullptr;
  SessionIndexes* kept = nullptr;
  PrivateIndex index;
  std::size_t oid_bytes = 0;
  std::optional<std::string> unchanged_tree;  // the kept tree, when the add changed no entry
  std::optional<std::string> written_tree;    // a tree this process wrote
  std::shared_ptr<const TreeEntries> entries;
  std::shared_ptr<const FolderIds> folders;
  std::shared_ptr<const WorktreeState> worktree;
  std::shared_ptr<const IndexFile> records;  // held in place of the index file
  std::optional<ChildProcess> writer;  // after index, so that git has ended before the index goes
};

PendingSnapshot::PendingSnapshot(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingSnapshot::PendingSnapshot(PendingSnapshot&&) noexcept = default;
PendingSnapshot::~PendingSnapshot() = default;

const std::shared_ptr<const TreeEntries>& PendingSnapshot::entries() const { return state_->entries; }

const std::shared_ptr<const FolderIds>& PendingSnapshot::folders() const { return state_->folders; }

bool PendingSnapshot::tree_known() const { return state_->unchanged_tree || state_->written_tree; }

std::optional<std::string> PendingSnapshot::finish() {
  State& state = *state_;
  std::optional<std::string> tree = state.unchanged_tree ? std::move(state.unchanged_tree) : std::move(state.written_tree);
  if (!tree) {
    if (!state.writer) return std::nullopt;
    auto written = finish_git(*state.writer, {});
    state.writer.reset();
    keep_index_private(state.index.path);
    if (!written) return std::nullopt;
    tree = std::string(trim_unicode(*written));
  }
  if (tree->empty()) return std::nullopt;
  if (state.kept) {
    auto entries = tree->size() == 2 * state.oid_bytes ? state.entries : nullptr;
    state.kept->keep(*state.folder, SessionIndexes::Kept{state.index.path, *tree, std::move(entries),
                                                         std::move(state.worktree), std::move(state.records)});
    state.index.kept = true;
  }
  return tree;
}


std::optional<PendingSnapshot> start_snapshot(const VersionedFolder& folder, const PathChecks& checks,
                                              SessionIndexes* kept, std::size_t oid_bytes,
                                              const std::function<void()>& on_change) {
  if (folder.data_folder.empty()) return std::nullopt;
  const fs::path index_folder = folder.data_folder / "change-index";
  if (!make_private_folder(folder.data_folder, index_folder)) return std::nullopt;
  std::optional<SessionIndexes::Kept> reused = kept ? kept->find(folder) : std::nullopt;
  // Forgotten until this snapshot succeeds: a failed one may leave the index half written.
  if (reused) kept->forget(folder);
  // Every call that reads the work tree gets the filter overrides: write-tree may re-read
  // files whose index entries look racy, and that runs filters as add does. Line endings are left
  // as they are too, as far as settings can say it (attributes still convert in git's hands).
  const SnapshotSettings settings = folder.settings ? *folder.settings : read_snapshot_settings(folder.root, folder.shadow);
  auto overrides = settings.overrides;
  overrides.emplace_back("core.autocrlf", "false");
  overrides.emplace_back("core.safecrlf", "false");
  const bool in_session = kept && oid_bytes > 0;
  // Records held in memory stand for an index file that no longer matches them; outside a
  // session's sweep they are of no use.
  if (reused && reused->records && !in_session) {
    remove_index(reused->index);
    reused.reset();
  }
  // The copy and scan a first snapshot makes, when they were made while the folder opened again.
  std::optional<SessionIndexes::FirstScan> first = in_session && !reused ? kept->take_first_scan(folder) : std::nullopt;
  auto state = std::make_unique<PendingSnapshot::State>();
  state->folder = &folder;
  state->kept = kept;
  state->oid_bytes = oid_bytes;
  PrivateIndex& index = state->index;
  index.path = reused ? reused->index : first ? first->index : index_folder / ("idx-" + new_uuid_v4());
  if (!reused && !first && !copy_index(folder.git_dir / "index", index.path)) return std::nullopt;

  const auto unchanged = [&](std::shared_ptr<const TreeEntries> entries) {
    state->unchanged_tree = reused->tree;
    state->entries = std::move(entries);
    return PendingSnapshot(std::move(state));
  };
  const auto written = [&](std::shared_ptr<const TreeEntries> entries, ObjectWriter& objects) -> std::optional<PendingSnapshot> {
    // Contents as they were, stats refreshed: the tree last written still holds.
    if (reused && reused->entries && *entries == *reused->entries && !reused->tree.empty()) return unchanged(reused->entries);
    // The trees are written here: write-tree would read the whole index again to learn what
    // this process already holds.
    auto folders = std::make_shared<FolderIds>();
    state->written_tree = write_tree_objects(objects, *entries, folders.get());
    if (!state->written_tree) return std::nullopt;
    state->entries = std::move(entries);
    state->folders = std::move(folders);
    return PendingSnapshot(std::move(state));
  };

  // A session's sweep finds what changed itself. Where lstat's modes are git's it stores the
  // changed files itself too, and keeps the index in memory; otherwise git reads only those paths
  // again. The whole folder is added only when a name cannot be judged here.
  std::shared_ptr<const IndexFile> records;
  // The records as this snapshot read them from the index file: no one else holds them, so the
  // refresh takes them over instead of copying every one.
  std::shared_ptr<IndexFile> read_here;
  std::optional<ScanAhead> scan;
  const auto find_changes = [&] {
    if (first) {  // once: a second look starts afresh
      records = read_here = std::move(first->records);
      scan = std::move(first->scan);
      first.reset();
      return;
    }
    records = reused ? kept_records(*reused, oid_bytes) : nullptr;
    read_here.reset();
    if (!reused)
      if (auto read = read_index_file(index.path, oid_bytes)) records = read_here = std::make_shared<IndexFile>(std::move(*read));
    if (!records)
      scan.reset();
    else if (reused && reused->ahead && reused->folder && same_folder(*reused->folder, folder))
      scan = *reused->ahead;
    else
      scan = changed_paths(folder, *records, reused ? reused->worktree.get() : nullptr, settings, checks, !reused,
                           kept->hashes());
  };
  if (in_session) find_changes();
  if (scan && scan->paths.empty() && reused && !reused->tree.empty()) {
    state->worktree = scan->worktree;
    state->records = reused->records;
    return unchanged(reused->entries);
  }
  ObjectWriter objects(common_git_dir(folder.git_dir) / "objects", oid_bytes, settings.private_objects);
  // Stored here as their bytes, whatever git would convert: the snapshots keep the work tree's own.
  if (scan && settings.modes_as_is && stored_here(*records)) {
    if (on_change) on_change();
    if (auto refreshed = refresh_records(folder, read_here ? std::move(*read_here) : IndexFile(*records), scan->paths, objects)) {
      auto entries = std::make_shared<TreeEntries>();
      entries->reserve(refreshed->records.size());
      for (const auto& record : refreshed->records) entries->push_back(record.entry);
      state->worktree = scan->worktree;
      state->records = std::make_shared<const IndexFile>(std::move(*refreshed));
      return written(std::move(entries), objects);
    }
  }
  // Records held in memory stand for an index file that no longer matches them: git starts
  // afresh from a copy of the project's.
  if (reused && reused->records) {
    remove_index(reused->index);
    reused.reset();
    index.path = index_folder / ("idx-" + new_uuid_v4());
    if (!copy_index(folder.git_dir / "index", index.path)) return std::nullopt;
    find_changes();
  }
  if (scan) {
    state->worktree = scan->worktree;
    if (!scan->paths.empty()) {
      if (on_change) on_change();
      GitCall update = git_call(folder.root, folder.shadow,
                                {"update-index", "--add", "--remove", "--replace", "-z", "--stdin"}, index.path);
      update.config = overrides;
      // Explicitly threaded, git also records where each part of the index starts, and the next
      // read of this index is spread over threads.
      update.config.emplace_back("index.threads", "true");
      for (const auto& path : scan->paths) {
        update.input += path;
        update.input.push_back('\0');
      }
      if (!run_git(update)) return std::nullopt;
    }
    auto entries = read_index_entries(index.path, oid_bytes);
    if (!entries) return std::nullopt;
    return written(std::make_shared<const TreeEntries>(std::move(*entries)), objects);
  }

  // "-v" names every path whose entry the add gave new content or mode, added or removed; an
  // entry whose stat alone changed (or that was racily clean and found unchanged) is not named.
  GitCall add = git_call(folder.root, folder.shadow, {"add", "-A", "-v", "--pathspec-from-file=-", "--pathspec-file-nul"},
                         index.path);
  add.config = overrides;
  add.input = add_pathspecs(folder, index.path, overrides, checks);
  auto added = run_git(add);
  if (!added) return std::nullopt;
  // The entries are those write-tree last saw, so its tree is unchanged.
  if (reused && added->empty() && !reused->tree.empty()) return unchanged(reused->entries);
  GitCall write = git_call(folder.root, folder.shadow, {"write-tree"}, index.path);
  write.config = overrides;
  state->writer = start_git(write);
  if (!state->writer) return std::nullopt;
  // Read while write-tree runs: it rewrites the index whole (a rename), with the same entries.
  if (in_session)
    if (auto entries = read_index_entries(index.path, oid_bytes))
      state->entries = std::make_shared<const TreeEntries>(std::move(*entries));
  return PendingSnapshot(std::move(state));
}

namespace {

// One path's change as a change inside the folder; regular files only. `status` is diff-tree's
// letter; a change of type (T) is none.
std::optional<TreeChange> file_change(const VersionedFolder& folder, char status, bool old_file, bool new_file,
                                      std::string old_blob, const std::string& path, std::uint32_t old_mode) {
  if (!path.starts_with(folder.prefix)) return std::nullopt;
  std::string relative = path.substr(folder.prefix.size());
  switch (status) {
    case 'M':
      if (old_file && new_file)
        return TreeChange{std::move(relative), TreeChangeKind::Modified, std::move(old_blob), old_mode};
      break;
    case 'D':
      if (old_file) return TreeChange{std::move(relative), TreeChangeKind::Deleted, std::move(old_blob), old_mode};
      break;
    case 'A':
      if (new_file) return TreeChange{std::move(relative), TreeChangeKind::Added, std::nullopt, 0};
      break;
    default:
      break;
  }
  return std::nullopt;
}

// One "--raw" record (status fields and path) as a change inside the folder.
std::optional<TreeChange> raw_change(const VersionedFolder& folder, std::string_view status, const std::string& path) {
  while (status.starts_with(':')) status.remove_prefix(1);
  std::istringstream fields{std::string(status)};
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) parts.push_back(part);
  if (parts.size() != 5 || parts[4].size() != 1) return std::nullopt;
  std::uint32_t old_mode = 0;
  for (const char c : parts[0]) {
    if (c < '0' || c > '7' || old_mode > 0777777) return std::nullopt;
    old_mode = old_mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return file_change(folder, parts[4][0], parts[0].starts_with("100"), parts[1].starts_with("100"), parts[2], path,
                     old_mode);
}

bool by_path(const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; }

bool is_object_id(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::optional<TreeEntries> list_tree_entries(const VersionedFolder& folder, const std::string& tree) {
  if (!is_object_id(tree)) return std::nullopt;
  auto listed = run_git_bytes(
      git_call(folder.root, folder.shadow, {"ls-tree", "-r", "-z", "--full-tree", tree}, absent_index(folder.data_folder)));
  if (!listed) return std::nullopt;
  // "<mode> <type> <id>\t<path>" records, each ended by a NUL.
  TreeEntries entries;
  entries.reserve(static_cast<std::size_t>(std::count(listed->begin(), listed->end(), '\0')));
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view record = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const auto space = record.find(' ');
    const auto second_space = record.find(' ', space == std::string_view::npos ? space : space + 1);
    const auto tab = record.find('\t');
    if (space == std::string_view::npos || second_space == std::string_view::npos || tab == std::string_view::npos ||
        tab < second_space || tab + 1 == record.size())
      return std::nullopt;
    std::uint32_t mode = 0;
    for (const char c : record.substr(0, space)) {
      if (c < '0' || c > '7' || mode > 0777777) return std::nullopt;
      mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    auto oid = bytes_of_hex(record.substr(second_space + 1, tab - second_space - 1));
    if (!oid) return std::nullopt;
    entries.push_back(TreeEntry{std::string(record.substr(tab + 1)), mode, std::move(*oid)});
  }
  if (!std::is_sorted(entries.begin(), entries.end(), by_path)) std::sort(entries.begin(), entries.end(), by_path);
  return entries;
}

std::optional<TreeEntries> tree_entries(const VersionedFolder& folder, const std::string& tree) {
  // A tree of the same id holds the same entries: no git process, and no listing to parse.
  if (auto indexed = read_index_entries(folder.git_dir / "index", tree.size() / 2);
      indexed && tree_id(*indexed, tree.size() / 2) == tree)
    return indexed;
  return list_tree_entries(folder, tree);
}

std::vector<TreeChange> diff_entries(const VersionedFolder& folder, const TreeEntries& old_entries,
                                     const TreeEntries& new_entries) {
  std::vector<TreeChange> changes;
  const auto record = [&](char status, const TreeEntry* old_entry, const TreeEntry* new_entry) {
    const bool old_file = old_entry && (old_entry->mode & kTypeBits) == kRegularFile;
    const bool new_file = new_entry && (new_entry->mode & kTypeBits) == kRegularFile;
    const std::string& path = (old_entry ? old_entry : new_entry)->path;
    if (auto change = file_change(folder, status, old_file, new_file, old_entry ? lower_hex(old_entry->oid) : std::string(),
                                  path, old_entry ? old_entry->mode : 0))
      changes.push_back(std::move(*change));
  };
  auto old_at = old_entries.begin();
  auto new_at = new_entries.begin();
  while (old_at != old_entries.end() || new_at != new_entries.end()) {
    if (new_at == new_entries.end() || (old_at != old_entries.end() && old_at->path < new_at->path)) {
      record('D', &*old_at++, nullptr);
    } else if (old_at == old_entries.end() || new_at->path < old_at->path) {
      record('A', nullptr, &*new_at++);
    } else {
      if (old_at->mode != new_at->mode || old_at->oid != new_at->oid)
        record((old_at->mode & kTypeBits) == (new_at->mode & kTypeBits) ? 'M' : 'T', &*old_at, &*new_at);
      ++old_at;
      ++new_at;
    }
  }
  return changes;
}

TreeDiffer::TreeDiffer(const VersionedFolder& folder)
    : folder_(folder),
      child_(start_git(git_call(folder.root, folder.shadow, {"diff-tree", "--stdin", "-r", "--no-renames", "--raw", "-z"},
                                absent_index(folder.data_folder)))) {}

std::vector<std::vector<TreeChange>> TreeDiffer::diff(std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::vector<TreeChange>> diffs(pairs.size());
  std::string input;
  for (const auto& [old_tree, new_tree] : pairs) {
    if (!is_object_id(old_tree) || !is_object_id(new_tree)) return diffs;
    input += old_tree + " " + new_tree + "\n";
  }
  if (pairs.empty() || !child_) return diffs;
  // The paths as git keeps them: a name that is not UTF-8 stays the file's own.
  auto out = finish_git_bytes(*child_, input);
  if (!out) return diffs;
  // Each pair's records follow a line that repeats the pair; records are NUL-separated status
  // and path, so such a line starts the status field that follows it.
  const auto pieces = split_nul(*out);
  std::size_t section = 0;
  bool started = false;
  for (std::size_t at = 0; at < pieces.size();) {
    std::string_view status = pieces[at];
    while (!status.empty() && !status.starts_with(':')) {
      const auto line_end = status.find('\n');
      section += started ? 1 : 0;
      started = true;
      status = line_end == std::string_view::npos ? std::string_view{} : status.substr(line_end + 1);
    }
    if (status.empty() || at + 1 >= pieces.size()) break;
    if (section < diffs.size())
      if (auto change = raw_change(folder_, status, pieces[at + 1])) diffs[section].push_back(std::move(*change));
    at += 2;
  }
  return diffs;
}

std::optional<Baseline> snapshot_baseline(const VersionedFolder& folder, const PathChecks& checks,
                                          std::shared_ptr<FileHashes> hashes) {
  // Taken as a session's sweep takes its snapshot: the changes found in this process from the
  // project's index, rather than the whole folder added through git, which reads every file's
  // stat and every folder twice more.
  VersionedFolder with_settings = folder;
  if (!with_settings.settings) with_settings.settings = read_snapshot_settings(folder.root, folder.shadow);
  const std::size_t oid_bytes = with_settings.settings->oid_bytes;
  SessionIndexes scratch;
  scratch.share_hashes(hashes);
  auto pending = start_snapshot(with_settings, checks, oid_bytes > 0 ? &scratch : nullptr, oid_bytes);
  if (!pending) return std::nullopt;
  auto entries = pending->entries();
  auto tree = pending->finish();
  if (!tree) return std::nullopt;
  if (tree->size() != 2 * oid_bytes) entries = nullptr;
  return Baseline{folder.root, std::move(*tree), std::move(entries), std::move(with_settings), scratch.shared_hashes()};
}

std::optional<std::vector<Baseline>> take_baselines(const std::string& workspace, const fs::path& data_folder,
                                                    const PathChecks& checks) {
  auto tracked = snapshot_folders(workspace, data_folder);
  if (!tracked) return std::nullopt;
  std::vector<Baseline> baselines;
  std::vector<std::optional<Baseline>> taken(tracked->folders.size());
  // One memory of the files read for the whole session, which its sweeps take over, and which the
  // sessions after it start from.
  auto hashes = remembered_file_hashes();
  run_each(tracked->folders.size(), [&](std::size_t i) {
    try {
      taken[i] = snapshot_baseline(tracked->folders[i], checks, hashes);
    } catch (...) {
      taken[i].reset();
    }
  });
  for (auto& baseline : taken)
    if (baseline) baselines.push_back(std::move(*baseline));
  return baselines;
}

}  // namespace quarro::changes
