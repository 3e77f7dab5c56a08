#include "changes/worktree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/file_io.h"
#include "changes/tree_objects.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t nanos_of(const timespec& time) { return time.tv_sec * kNanosPerSecond + time.tv_nsec; }

FolderStamp stamp_of(const struct stat& info) {
  return FolderStamp{nanos_of(info.st_mtim), nanos_of(info.st_ctim), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_dev)};
}

// The folders between a tracked folder inside a repository and the repository's top, whose
// ".gitignore" and ".gitattributes" files apply to it too.
std::vector<fs::path> folders_above(const VersionedFolder& folder) {
  std::vector<fs::path> above;
  fs::path at = folder.policy_root;
  for (const char c : folder.prefix)
    if (c == '/') {
      at = at.parent_path();
      above.push_back(at);
    }
  return above;
}

// Where git looks for the user's own settings, ignore and attributes files: $XDG_CONFIG_HOME/git,
// else ~/.config/git; empty when neither is set.
fs::path user_git_folder() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "git";
  if (home && *home) return fs::path(home) / ".config" / "git";
  return {};
}

// Where git finds ignore rules and the settings that name more of them, besides the tree's own
// ".gitignore" files. A shadow repository's own settings are rewritten at every open, so they
// stand for nothing; its exclude file does.
// The ignore files git reads outside the tree where core.excludesFile is not set: the repository's
// exclude file, the ".gitignore" files of the folders above, and the user's default ignore file.
std::vector<fs::path> default_ignore_files(const VersionedFolder& folder) {
  std::vector<fs::path> paths{common_git_dir(folder.git_dir) / "info" / "exclude"};
  for (const auto& above : folders_above(folder)) paths.push_back(above / ".gitignore");
  if (const fs::path user = user_git_folder(); !user.empty()) paths.push_back(user / "ignore");
  return paths;
}

std::vector<fs::path> rule_file_paths(const VersionedFolder& folder) {
  std::vector<fs::path> paths = default_ignore_files(folder);
  paths.push_back("/etc/gitconfig");
  if (folder.shadow) {
    paths.push_back(shadow_excludes_file(folder.git_dir));
  } else {
    paths.push_back(common_git_dir(folder.git_dir) / "config");
    paths.push_back(folder.git_dir / "config.worktree");
  }
  if (const fs::path user = user_git_folder(); !user.empty()) paths.push_back(user / "config");
  if (const char* home = std::getenv("HOME"); home && *home) paths.push_back(fs::path(home) / ".gitconfig");
  return paths;
}

std::vector<std::optional<FolderStamp>> rule_file_stamps(const VersionedFolder& folder) {
  std::vector<std::optional<FolderStamp>> stamps;
  for (const auto& path : rule_file_paths(folder)) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
      stamps.push_back(stamp_of(info));
    else
      stamps.push_back(std::nullopt);
  }
  return stamps;
}

// Whether an ignore file may hold a rule: a line that is neither empty nor a comment. A file that
// is absent holds none; one that cannot be read or is past the bound is left to git.
bool may_hold_ignore_rules(const fs::path& file) {
  constexpr std::size_t kLargestJudged = 1 << 20;
  auto bytes = read_regular_file(file, Links::Follow, kLargestJudged);
  if (!bytes)
    return bytes.error() != std::errc::no_such_file_or_directory && bytes.error() != std::errc::not_a_directory;
  for (std::string_view rest = *bytes; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.front() != '#') return true;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return false;
}

// Whether git would trust the entry without reading its file: the stat git keeps matches the
// file's, and the entry is not racily clean. Every field git may compare is compared, and the
// racy test is in whole seconds, so this names at least every entry git itself reads again.
bool stat_matches(const IndexRecord& record, const struct stat& info) {
  const std::uint32_t type = record.entry.mode & kTypeBits;
  if (type == kRegularFile) {
    if (!S_ISREG(info.st_mode) || ((info.st_mode & 0100) != 0) != ((record.entry.mode & 0100) != 0)) return false;
  } else if (type == kSymbolicLink) {
    if (!S_ISLNK(info.st_mode)) return false;
  } else {
    return false;  // a submodule: git looks at its checked-out commit
  }
  const auto low = [](auto value) { return static_cast<std::uint32_t>(value); };
  return low(info.st_mtim.tv_sec) == record.mtime_s && low(info.st_mtim.tv_nsec) == record.mtime_ns &&
         low(info.st_ctim.tv_sec) == record.ctime_s && low(info.st_ctim.tv_nsec) == record.ctime_ns &&
         low(info.st_ino) == record.ino && low(info.st_uid) == record.uid && low(info.st_gid) == record.gid &&
         low(info.st_size) == record.size && !record.racy;
}

// Which entries a look over the index names.
enum class Look {
  Stale,            // those whose files may have changed
  StoredOtherwise,  // files whose stat the entry holds, but whose bytes are not the entry's blob
};

// The tracked paths under the folder that `wanted` names, in index order. The files are looked at
// from several threads: one stat call costs little work and much waiting.
std::vector<std::string> look_at_entries(const VersionedFolder& folder, const IndexFile& index, Look wanted,
                                         FileHashes& hashes) {
  // Before any file's stat is taken: an id is remembered only for a file that had settled by then.
  timespec began {};
  ::clock_gettime(CLOCK_REALTIME, &began);
  const auto blob_id = [&](const std::string& path, const struct stat& info, std::size_t oid_bytes) {
    return hashes.blob_id(path, info, oid_bytes, began.tv_sec);
  };
  const auto& records = index.records;
  const auto first = first_record_from(records, folder.prefix);
  auto last = first;
  while (last != records.end() && last->entry.path.starts_with(folder.prefix)) ++last;
  const std::size_t count = static_cast<std::size_t>(last - first);
  const std::string root = folder.root.native() + "/";
  const std::size_t threads = std::clamp<std::size_t>(count / 2000, 1, 8);
  std::vector<std::vector<std::size_t>> found(threads);
  const auto look = [&](std::size_t part) {
    std::string path = root;
    for (std::size_t i = count * part / threads; i < count * (part + 1) / threads; ++i) {
      const IndexRecord& record = first[static_cast<std::ptrdiff_t>(i)];
      if (record.left_alone) continue;
      path.resize(root.size());
      path.append(record.entry.path, folder.prefix.size());
      struct stat info {};
      if (wanted == Look::StoredOtherwise) {
        if (!record.intent_to_add && (record.entry.mode & kTypeBits) == kRegularFile &&
            ::lstat(path.c_str(), &info) == 0 && stat_matches(record, info) &&
            blob_id(path, info, record.entry.oid.size()) != record.entry.oid)
          found[part].push_back(i);
      } else if (record.intent_to_add || ::lstat(path.c_str(), &info) != 0) {
        found[part].push_back(i);
      } else if (!stat_matches(record, info)) {
        // A file whose bytes are still the entry's blob is unchanged whatever its stat says: a
        // touched file, or one git would read again as racily clean. Only one of the size git
        // last saw can be; the rest goes to git.
        const bool same_blob = S_ISREG(info.st_mode) && (record.entry.mode & kTypeBits) == kRegularFile &&
                               static_cast<std::uint32_t>(info.st_size) == record.size &&
                               ((info.st_mode & 0100) != 0) == ((record.entry.mode & 0100) != 0) &&
                               blob_id(path, info, record.entry.oid.size()) == record.entry.oid;
        if (!same_blob) found[part].push_back(i);
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t part = 1; part < threads; ++part) workers.emplace_back(look, part);
    look(0);
  }
  std::vector<std::string> stale;
  for (const auto& part : found)
    for (const std::size_t i : part) stale.push_back(first[static_cast<std::ptrdiff_t>(i)].entry.path.substr(folder.prefix.size()));
  return stale;
}

NameKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return NameKind::File;
  if (S_ISLNK(mode)) return NameKind::Link;
  if (S_ISDIR(mode)) return NameKind::Folder;
  return NameKind::Other;
}

// The folder's names and stamp; nullopt when it is no longer a folder that can be read, or has
// become a link.
std::optional<FolderListing> read_folder(const std::string& path) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  DIR* folder = ::fstat(fd, &info) == 0 ? ::fdopendir(fd) : nullptr;
  if (!folder) {
    ::close(fd);
    return std::nullopt;
  }
  FolderListing listing;
  listing.stamp = stamp_of(info);
  listing.settled = std::max(listing.stamp.mtime_ns, listing.stamp.ctime_ns) + kNanosPerSecond <= nanos_of(now);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    NameKind kind = NameKind::Other;
    switch (entry->d_type) {
      case DT_REG: kind = NameKind::File; break;
      case DT_LNK: kind = NameKind::Link; break;
      case DT_DIR: kind = NameKind::Folder; break;
      case DT_UNKNOWN: {
        struct stat entry_info {};
        if (::fstatat(fd, entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) == 0) kind = kind_of(entry_info.st_mode);
        break;
      }
      default: break;
    }
    listing.names.push_back(ListedName{std::string(name), kind});
  }
  ::closedir(folder);
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

class Walk {
 public:
  Walk(const VersionedFolder& folder, const IndexFile& index, IgnoreRules& rules, WorktreeChanges& out)
      : folder_(folder), index_(index), rules_(rules), out_(out), root_(folder.root.native() + "/") {}

  // Reads each folder (old listing or null), then the folders found in them, round by round; git
  // judges a round's untracked names at once.
  bool run(std::vector<std::pair<std::string, const FolderListing*>> to_read) {
    for (const auto& [path, listing] : out_.state.listings) ignore_files_ = ignore_files_ || holds_ignore_file(listing);
    while (!to_read.empty()) {
      std::vector<std::pair<std::string, NameKind>> to_judge;
      std::vector<std::pair<std::string, const FolderListing*>> next;
      for (const auto& [path, old] : to_read) {
        // A folder is opened without following a link in its place; the tracked folder itself may be one.
        auto listing = read_folder(path.empty() ? root_ : root_ + path.substr(0, path.size() - 1));
        if (!listing) continue;  // gone: its entries show as stale
        ignore_files_ = ignore_files_ || holds_ignore_file(*listing);
        for (const auto& name : listing->names) {
          if (old && std::binary_search(old->names.begin(), old->names.end(), name)) continue;
          if (name.name == ".gitignore") rules_touched = true;
          std::string child = path + name.name;
          if (tracked_as(child, name.kind)) continue;  // its entry is looked at anyway
          if (name.kind == NameKind::Folder && has_records_under(index_.records, folder_.prefix + child + "/"))
            next.emplace_back(child + "/", nullptr);
          else if (name.kind != NameKind::Other)
            to_judge.emplace_back(std::move(child), name.kind);
        }
        if (old)
          for (const auto& name : old->names)
            if (name.name == ".gitignore" && !std::binary_search(listing->names.begin(), listing->names.end(), name))
              rules_touched = true;
        out_.state.listings.insert_or_assign(path, std::move(*listing));
      }
      if (!to_judge.empty()) {
        std::vector<std::string> paths;
        for (const auto& [path, kind] : to_judge) paths.push_back(path);
        // With no rule anywhere git ignores nothing.
        auto ignored = ignore_files_ || rules_.rules_outside_tree() ? rules_.ignored(paths)
                                                                     : std::vector<bool>(paths.size(), false);
        if (!ignored || ignored->size() != paths.size()) return false;
        for (std::size_t i = 0; i < to_judge.size(); ++i) {
          if ((*ignored)[i]) continue;
          auto& [path, kind] = to_judge[i];
          if (kind != NameKind::Folder) {
            out_.untracked.push_back(std::move(path));
          } else {
            struct stat info {};
            // An embedded repository is not walked into.
            if (::lstat((root_ + path + "/.git").c_str(), &info) != 0) next.emplace_back(path + "/", nullptr);
          }
        }
      }
      to_read = std::move(next);
    }
    return true;
  }

  bool rules_touched = false;

 private:
  // An entry of this path whose kind the name still has: a submodule for a folder, a file or link
  // otherwise. A file that became a folder is walked into as a new folder.
  bool tracked_as(const std::string& relative, NameKind kind) const {
    const IndexRecord* found = find_record(index_.records, folder_.prefix + relative);
    return found && ((found->entry.mode & kTypeBits) == kSubmodule) == (kind == NameKind::Folder);
  }

  // The names are sorted, and File is the first kind: a ".gitignore" of any kind starts here.
  static bool holds_ignore_file(const FolderListing& listing) {
    const auto at = std::lower_bound(listing.names.begin(), listing.names.end(), ListedName{".gitignore"});
    return at != listing.names.end() && at->name == ".gitignore";
  }

  const VersionedFolder& folder_;
  const IndexFile& index_;
  IgnoreRules& rules_;
  // A ".gitignore" in a folder read: rules only git applies may hold.
  bool ignore_files_ = false;
  WorktreeChanges& out_;
  std::string root_;
};

}  // namespace

IgnoreRules::IgnoreRules(const VersionedFolder& folder, std::vector<std::pair<std::string, std::string>> config,
                         bool default_excludes)
    : folder_(folder),
      default_excludes_(default_excludes),
      call_(git_call(folder.root, folder.shadow, {"check-ignore", "--no-index", "-z", "--stdin", "-v", "-n"})) {
  call_.config = std::move(config);
  call_.flush_each_answer = true;
}

IgnoreRules::~IgnoreRules() {
  if (!child_) return;
  // check-ignore changes nothing, so it is ended rather than waited for.
  child_->kill();
  child_->wait();
}

bool IgnoreRules::rules_outside_tree() {
  if (!rules_outside_tree_) {
    const auto files = default_ignore_files(folder_);
    rules_outside_tree_ = !default_excludes_ || std::any_of(files.begin(), files.end(), may_hold_ignore_rules);
  }
  return *rules_outside_tree_;
}

std::optional<std::vector<bool>> IgnoreRules::ignored(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<bool>{};
  if (failed_) return std::nullopt;
  if (!child_) {
    child_ = start_git(call_);
    if (!child_) {
      failed_ = true;
      return std::nullopt;
    }
    reader_.emplace(child_->stdout_fd(), std::chrono::steady_clock::now() + kGitTimeLimit);
  }
  std::string input;
  for (const auto& path : paths) {
    input += path;
    input.push_back('\0');
  }
  // Written from another thread: git answers while it reads, and both pipes can fill up. The input
  // stays open for the next round.
  std::jthread writer([&] { (void)child_->write_stdin(input); });
  // Each answer is four fields ended by NULs: the rule's source, its line, the rule and the path;
  // the first three empty for a path no rule matches. A matching rule that starts with "!" keeps
  // the path.
  std::vector<bool> answers;
  for (const auto& path : paths) {
    std::string fields[4];
    for (auto& field : fields) {
      field = reader_->read_line('\0');
      if (field.empty()) break;
      field.pop_back();
    }
    if (fields[3] != path) break;
    answers.push_back(!fields[2].empty() && fields[2][0] != '!');
  }
  if (answers.size() != paths.size()) {
    failed_ = true;
    child_->kill();  // also ends a write blocked on a git that stopped reading
    return std::nullopt;
  }
  return answers;
}

namespace {

bool is_ignore_file(const std::string& path) { return path == ".gitignore" || path.ends_with("/.gitignore"); }

std::optional<WorktreeChanges> walk_worktree(const VersionedFolder& folder, const IndexFile& index,
                                             const WorktreeState* previous, IgnoreRules& rules,
                                             std::vector<std::string> stale) {
  WorktreeChanges out;
  out.stale = std::move(stale);
  out.state.rule_files = rule_file_stamps(folder);
  std::vector<std::pair<std::string, const FolderListing*>> to_read;
  if (!previous) {
    to_read.emplace_back("", nullptr);
  } else {
    const std::string root = folder.root.native() + "/";
    for (const auto& [path, listing] : previous->listings) {
      struct stat info {};
      if (::lstat((root + path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      if (listing.settled && stamp_of(info) == listing.stamp)
        out.state.listings.emplace(path, listing);
      else
        to_read.emplace_back(path, &listing);
    }
  }
  Walk walk(folder, index, rules, out);
  if (!walk.run(std::move(to_read))) return std::nullopt;
  if (previous && walk.rules_touched) return walk_worktree(folder, index, nullptr, rules, std::move(out.stale));
  return out;
}

}  // namespace

std::optional<WorktreeChanges> scan_worktree(const VersionedFolder& folder, const IndexFile& index,
                                             const WorktreeState* previous, IgnoreRules& rules, FileHashes& hashes) {
  auto stale = look_at_entries(folder, index, Look::Stale, hashes);
  // A changed rule file, or a tracked ".gitignore" that changed, may keep or drop any name.
  if (previous && (previous->rule_files != rule_file_stamps(folder) || std::any_of(stale.begin(), stale.end(), is_ignore_file)))
    previous = nullptr;
  return walk_worktree(folder, index, previous, rules, std::move(stale));
}

namespace {

bool names_attributes_file(const FolderListing& listing) {
  return std::any_of(listing.names.begin(), listing.names.end(),
                     [](const ListedName& name) { return name.name == ".gitattributes"; });
}

bool is_attributes_file(std::string_view path) { return path == ".gitattributes" || path.ends_with("/.gitattributes"); }

}  // namespace

std::vector<std::string> entries_stored_otherwise(const VersionedFolder& folder, const IndexFile& index,
                                                  FileHashes& hashes) {
  return look_at_entries(folder, index, Look::StoredOtherwise, hashes);
}

bool attribute_files_present(const VersionedFolder& folder, const IndexFile& index, const WorktreeState& worktree) {
  if (std::any_of(index.records.begin(), index.records.end(),
                  [](const IndexRecord& record) { return is_attributes_file(record.entry.path); }))
    return true;
  for (const auto& [path, listing] : worktree.listings)
    if (names_attributes_file(listing)) return true;
  std::vector<fs::path> files{common_git_dir(folder.git_dir) / "info" / "attributes", "/etc/gitattributes"};
  for (const auto& folder_above : folders_above(folder)) files.push_back(folder_above / ".gitattributes");
  if (const fs::path user = user_git_folder(); !user.empty()) files.push_back(user / "attributes");
  return std::any_of(files.begin(), files.end(), [](const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
  });
}

namespace {

// Files past this are left to git, which does not hold a whole file in memory to store it.
constexpr std::uint64_t kLargestReadHere = 64ull << 20;

void take_stat(IndexRecord& record, const struct stat& info, std::int64_t observed_s) {
  const auto low = [](auto value) { return static_cast<std::uint32_t>(value); };
  record.ctime_s = low(info.st_ctim.tv_sec);
  record.ctime_ns = low(info.st_ctim.tv_nsec);
  record.mtime_s = low(info.st_mtim.tv_sec);
  record.mtime_ns = low(info.st_mtim.tv_nsec);
  record.ino = low(info.st_ino);
  record.uid = low(info.st_uid);
  record.gid = low(info.st_gid);
  record.size = low(info.st_size);
  record.racy = static_cast<std::int64_t>(info.st_mtim.tv_sec) >= observed_s;
}

// A path's record as the work tree holds it now; none when the path leaves the index.
using Refreshed = std::optional<IndexRecord>;

// nullopt on failure.
std::optional<Refreshed> record_of(const std::string& path, std::string index_path, ObjectWriter& objects) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? std::optional<Refreshed>(Refreshed()) : std::nullopt;
  IndexRecord record;
  record.entry.path = std::move(index_path);
  std::string bytes;
  if (S_ISLNK(info.st_mode)) {
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    const ssize_t length = ::readlink(path.c_str(), bytes.data(), bytes.size());
    if (length < 0 || static_cast<std::size_t>(length) >= bytes.size()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(length));
    record.entry.mode = kSymbolicLink;
  } else if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uint64_t>(info.st_size) > kLargestReadHere) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    bool failed = false;
    while (filled < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed = got < 0;
        break;
      }
      filled += static_cast<std::size_t>(got);
    }
    struct stat after {};
    failed = failed || ::fstat(fd, &after) != 0;
    ::close(fd);
    // Changed while it was read: the bytes may belong to no stat. git is left to it.
    if (failed || filled != static_cast<std::size_t>(info.st_size) || after.st_size != info.st_size ||
        after.st_mtim.tv_sec != info.st_mtim.tv_sec || after.st_mtim.tv_nsec != info.st_mtim.tv_nsec ||
        after.st_ino != info.st_ino)
      return std::nullopt;
    bytes.resize(filled);
    record.entry.mode = (info.st_mode & 0100) ? 0100755 : 0100644;
  } else {
    return Refreshed();  // a folder now, or no file git stores
  }
  auto id = objects.store("blob", bytes);
  if (!id) return std::nullopt;
  record.entry.oid = std::move(*id);
  take_stat(record, info, now.tv_sec);
  return Refreshed(std::move(record));
}

}  // namespace

std::optional<IndexFile> refresh_records(const VersionedFolder& folder, IndexFile index,
                                         const std::vector<std::string>& paths, ObjectWriter& objects) {
  std::map<std::string, Refreshed> updates;  // by path in the repository
  const std::string root = folder.root.native() + "/";
  for (const auto& path : paths) {
    auto record = record_of(root + path, folder.prefix + path, objects);
    if (!record) return std::nullopt;
    updates.insert_or_assign(folder.prefix + path, std::move(*record));
  }
  if (updates.empty()) return index;
  // Merged into the records in place: fresh memory for a large index costs more than the moves.
  auto& records = index.records;
  std::vector<IndexRecord> added;  // in path order, as the updates are
  std::vector<std::size_t> gone;   // ascending
  for (auto& [path, record] : updates) {
    const auto at = records.begin() + (first_record_from(records, path) - records.cbegin());
    const bool present = at != records.end() && at->entry.path == path;
    if (record && present)
      *at = std::move(*record);
    else if (record)
      added.push_back(std::move(*record));
    else if (present)
      gone.push_back(static_cast<std::size_t>(at - records.begin()));
  }
  if (!gone.empty()) {
    std::size_t kept = gone.front();
    auto next_gone = gone.begin();
    for (std::size_t at = gone.front(); at < records.size(); ++at) {
      if (next_gone != gone.end() && *next_gone == at) {
        ++next_gone;
        continue;
      }
      records[kept++] = std::move(records[at]);
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
  }
  // From the back, so that each record moves once, and only those past the first one added.
  std::size_t from = records.size(), to = records.size() + added.size(), next_added = added.size();
  records.resize(to);
  while (next_added > 0) {
    if (from > 0 && added[next_added - 1].entry.path < records[from - 1].entry.path)
      records[--to] = std::move(records[--from]);
    else
      records[--to] = std::move(added[--next_added]);
  }
  // A file and a folder of one name: git would replace one with the other; left to git.
  for (const auto& [path, record] : updates) {
    if (!record) continue;
    if (has_records_under(records, path + "/")) return std::nullopt;
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      if (find_record(records, std::string_view(path).substr(0, slash))) return std::nullopt;
  }
  return index;
}

}  // namespace quarro::changes
