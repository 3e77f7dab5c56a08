#include "changes/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/uuid.h"
#include "changes/folder_history.h"
#include "changes/git_command.h"
#include "changes/ledger.h"
#include "changes/tree_objects.h"
#include "changes/worktree_scan.h"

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

void remove_index(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(fs::path(path.native() + ".lock"), ignored);
}

}  // namespace

// Removes the private index and its lock file whatever happened in between, unless kept. Outside the
// unnamed namespace, as the snapshot's state, which the header declares, holds one.
struct PrivateIndex {
  fs::path path;
  bool kept = false;
  ~PrivateIndex() {
    if (!kept && !path.empty()) remove_index(path);
  }
};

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

// An untracked file too large for the change tracking's text, judged by its stat: it is left out of
// snapshots, so that nothing ever reads it.
bool too_large_to_track(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_size) > kMaxTextBytes;
}

// Whether a snapshot may read an untracked file: not one too large to track, and in a shadow
// repository not one the credential check names.
bool may_add_untracked(const VersionedFolder& folder, const std::string& relative, const PathChecks& checks) {
  const fs::path file = folder.root / relative;
  if (folder.shadow && (!checks.classify_sensitive || checks.classify_sensitive(file.string()))) return false;
  return !too_large_to_track(file);
}

// The add's pathspecs: the whole folder, less the untracked files may_add_untracked refuses.
std::string add_pathspecs(const VersionedFolder& folder, const fs::path& index,
                          const std::vector<std::pair<std::string, std::string>>& overrides,
                          const PathChecks& checks) {
  GitCall list = git_call(folder.root, folder.shadow, {"ls-files", "-z", "--others", "--exclude-standard"}, index);
  list.config = overrides;
  auto listed = run_git(list);
  std::string specs(".\0", 2);
  if (!listed) return specs;
  for (const auto& relative : split_nul(*listed)) {
    if (relative.empty()) continue;
    if (!may_add_untracked(folder, std::string(relative), checks)) {
      specs += ":(exclude,literal)" + std::string(relative);
      specs.push_back('\0');
    }
  }
  return specs;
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
  return VersionedFolder{folder,       fs::path(git_dir), prefix, resolve_root(folder),
                         std::nullopt, std::move(settings), data_folder};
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
  return VersionedFolder{folder, shadow, "", resolve_root(folder), shadow, std::nullopt, data_folder};
}

std::optional<VersionedFolder> open_tracked_folder(const fs::path& folder, const fs::path& data_folder) {
  if (auto own = open_own_repo(folder, data_folder)) return own;
  return open_shadow_repo(folder, data_folder);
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

namespace {

// The paths a session's sweep looks at again: entries whose stat moved, and new names git does not
// ignore (in a shadow repository less the untracked files the credential check names). nullopt
// when a name cannot be judged here.
std::optional<ScanAhead> changed_paths(const VersionedFolder& folder, const IndexFile& index,
                                       const WorktreeState* previous, const SnapshotSettings& settings,
                                       const PathChecks& checks) {
  IgnoreRules rules(folder, settings.overrides, settings.default_excludes);
  auto changes = scan_worktree(folder, index, previous, rules);
  if (!changes) return std::nullopt;
  ScanAhead scan{std::move(changes->stale), nullptr};
  for (auto& path : changes->untracked)
    if (may_add_untracked(folder, path, checks)) scan.paths.push_back(std::move(path));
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

}  // namespace

SessionIndexes::~SessionIndexes() {
  for (const auto& [key, kept] : indexes_) remove_index(kept.index);
  for (const auto& [key, first] : first_scans_) remove_index(first.index);
}

namespace {

bool same_folder(const VersionedFolder& a, const VersionedFolder& b) {
  return a.root == b.root && a.git_dir == b.git_dir && a.prefix == b.prefix && a.policy_root == b.policy_root &&
         a.shadow == b.shadow && a.settings == b.settings && a.data_folder == b.data_folder;
}

}  // namespace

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
  first.scan = changed_paths(folder, *first.records, nullptr, *folder.settings, checks);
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
                            kept.folder->settings ? *kept.folder->settings : SnapshotSettings{}, checks);
  if (!scan) return;
  // git is asked about the changed files' attributes now too, while the folder is opened.
  if (kept.folder->settings && kept.folder->settings->content_as_is && stored_here(*records)) {
    scan->attributes = kept.attributes;
    attributes_leave_content(*kept.folder, *records, *scan->worktree, scan->paths, kept.folder->settings->overrides,
                             scan->attributes);
  }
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
  std::shared_ptr<const AttributeAnswers> attributes;
  std::optional<ChildProcess> writer;  // after index, so that git has ended before the index goes
};

PendingSnapshot::PendingSnapshot(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingSnapshot::PendingSnapshot(PendingSnapshot&&) noexcept = default;
PendingSnapshot::~PendingSnapshot() = default;

const std::shared_ptr<const TreeEntries>& PendingSnapshot::entries() const { return state_->entries; }

const std::shared_ptr<const FolderIds>& PendingSnapshot::folders() const { return state_->folders; }

bool PendingSnapshot::tree_unchanged() const { return state_->unchanged_tree.has_value(); }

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
    SessionIndexes::Kept kept{state.index.path, *tree, std::move(entries), std::move(state.worktree),
                              std::move(state.records)};
    kept.attributes = std::move(state.attributes);
    state.kept->keep(*state.folder, std::move(kept));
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
  // files whose index entries look racy, and that runs filters as add does.
  const SnapshotSettings settings = folder.settings ? *folder.settings : read_snapshot_settings(folder.root, folder.shadow);
  const auto& overrides = settings.overrides;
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

  // A session's sweep finds what changed itself. Where nothing converts content it stores the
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
      scan = changed_paths(folder, *records, reused ? reused->worktree.get() : nullptr, settings, checks);
  };
  if (in_session) find_changes();
  // check-attr's answers from the scan run ahead, else from the last sweep; kept for the next.
  if (scan) state->attributes = scan->attributes ? scan->attributes : reused ? reused->attributes : nullptr;
  if (scan && scan->paths.empty() && reused && !reused->tree.empty()) {
    state->worktree = scan->worktree;
    state->records = reused->records;
    return unchanged(reused->entries);
  }
  ObjectWriter objects(common_git_dir(folder.git_dir) / "objects", oid_bytes, settings.private_objects);
  if (scan && settings.content_as_is && stored_here(*records) &&
      attributes_leave_content(folder, *records, *scan->worktree, scan->paths, overrides, state->attributes)) {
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

std::optional<std::string> snapshot_tree(const VersionedFolder& folder, const PathChecks& checks,
                                         SessionIndexes* kept) {
  auto pending = start_snapshot(folder, checks, kept, 0);
  if (!pending) return std::nullopt;
  return pending->finish();
}

namespace {

// One path's change as a change inside the folder; regular files only. `status` is diff-tree's
// letter; a change of type (T) is none.
std::optional<TreeChange> file_change(const VersionedFolder& folder, char status, bool old_file, bool new_file,
                                      std::string old_blob, const std::string& path) {
  if (!path.starts_with(folder.prefix)) return std::nullopt;
  std::string relative = path.substr(folder.prefix.size());
  switch (status) {
    case 'M':
      if (old_file && new_file) return TreeChange{std::move(relative), TreeChangeKind::Modified, std::move(old_blob)};
      break;
    case 'D':
      if (old_file) return TreeChange{std::move(relative), TreeChangeKind::Deleted, std::move(old_blob)};
      break;
    case 'A':
      if (new_file) return TreeChange{std::move(relative), TreeChangeKind::Added, std::nullopt};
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
  return file_change(folder, parts[4][0], parts[0].starts_with("100"), parts[1].starts_with("100"), parts[2], path);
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
    // Paths as diff_trees reads them from git's output.
    const std::string path = lossy_utf8((old_entry ? old_entry : new_entry)->path);
    if (auto change = file_change(folder, status, old_file, new_file, old_entry ? lower_hex(old_entry->oid) : std::string(),
                                  path))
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
  auto out = finish_git(*child_, input);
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

std::vector<std::vector<TreeChange>> diff_tree_pairs(const VersionedFolder& folder,
                                                     std::span<const std::pair<std::string, std::string>> pairs) {
  return TreeDiffer(folder).diff(pairs);
}

std::vector<TreeChange> diff_trees(const VersionedFolder& folder, const std::string& old_tree,
                                   const std::string& new_tree) {
  const std::pair<std::string, std::string> pair{old_tree, new_tree};
  auto diffs = diff_tree_pairs(folder, std::span(&pair, 1));
  return std::move(diffs.front());
}

std::optional<Baseline> snapshot_baseline(const VersionedFolder& folder, const PathChecks& checks) {
  // Taken as a session's sweep takes its snapshot: the changes found in this process from the
  // project's index, rather than the whole folder added through git, which reads every file's
  // stat and every folder twice more.
  VersionedFolder with_settings = folder;
  if (!with_settings.settings) with_settings.settings = read_snapshot_settings(folder.root, folder.shadow);
  const std::size_t oid_bytes = with_settings.settings->oid_bytes;
  SessionIndexes scratch;
  auto pending = start_snapshot(with_settings, checks, oid_bytes > 0 ? &scratch : nullptr, oid_bytes);
  if (!pending) return std::nullopt;
  auto entries = pending->entries();
  auto tree = pending->finish();
  if (!tree) return std::nullopt;
  if (tree->size() != 2 * oid_bytes) entries = nullptr;
  return Baseline{folder.root, std::move(*tree), std::move(entries), std::move(with_settings)};
}

std::optional<std::vector<Baseline>> take_baselines(const std::string& workspace, const fs::path& data_folder,
                                                    const PathChecks& checks) {
  auto tracked = snapshot_folders(workspace, data_folder);
  if (!tracked) return std::nullopt;
  std::vector<Baseline> baselines;
  if (tracked->folders.size() == 1) {
    if (auto baseline = snapshot_baseline(tracked->folders.front(), checks)) baselines.push_back(std::move(*baseline));
    return baselines;
  }
  std::vector<std::optional<Baseline>> taken(tracked->folders.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < tracked->folders.size(); ++i)
      workers.emplace_back([&, i] {
        try {
          taken[i] = snapshot_baseline(tracked->folders[i], checks);
        } catch (...) {
          taken[i].reset();
        }
      });
  }
  for (auto& baseline : taken)
    if (baseline) baselines.push_back(std::move(*baseline));
  return baselines;
}

}  // namespace quarro::changes
