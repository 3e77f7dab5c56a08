// The places of a home folder a trusted folder's command must not see: those the guard names, and
// what a bounded walk of the home's dot folders finds, kept while the home is unchanged.
#include "platform/confinement.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/confinement_parts.h"

namespace quarro::platform {

namespace confinement_parts {

bool inside(const fs::path& path, const fs::path& folder) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// Where `path` really is, through every link; the path itself when that cannot be made.
fs::path real_path(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  return error || real.empty() ? path : real;
}

// The sockets a command needs to look up names and users: glibc's name service cache, and the
// services the name service switch asks (systemd's resolver for hosts and its user database for
// users and groups, SSSD's responder, Avahi's for .local hosts). Each only answers lookups.
constexpr std::string_view kLookupSockets[]{
    "/run/nscd/socket",       "/run/systemd/resolve/io.systemd.Resolve", "/run/systemd/userdb/",
    "/var/lib/sss/pipes/nss", "/run/avahi-daemon/socket",
};

// The kernel's list is read this far, far past what a busy desktop lists.
constexpr std::size_t kMaxSocketListBytes = 16 << 20;

std::vector<std::filesystem::path> session_sockets(const std::filesystem::path& workspace,
                                                   const std::filesystem::path& listing) {
  namespace fs = std::filesystem;
  std::vector<fs::path> sockets;
  std::ifstream in(listing);
  std::string line;
  std::size_t read = 0;
  std::set<std::string> seen;
  // "Num RefCount Protocol Flags Type St Inode Path": a path socket's name is what follows the
  // seventh field; an abstract one's begins with '@' and no file reaches it.
  while (read < kMaxSocketListBytes && std::getline(in, line)) {
    read += line.size() + 1;
    std::size_t at = 0;
    for (int field = 0; field < 7 && at != std::string::npos; ++field) {
      at = line.find_first_not_of(' ', at);
      if (at != std::string::npos) at = line.find(' ', at);
    }
    if (at == std::string::npos || at + 1 >= line.size() || line[at + 1] != '/') continue;
    std::string name = line.substr(at + 1);
    if (!seen.insert(name).second) continue;
    const fs::path real = real_path(name);
    // A name the kernel lists for another mount namespace may be some other file here.
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    const auto& text = real.native();
    const bool lookup = std::ranges::any_of(kLookupSockets, [&](std::string_view allowed) {
      return allowed.ends_with('/') ? text.starts_with(allowed) : text == allowed;
    });
    if (!lookup && !inside(real, workspace)) sockets.push_back(real);
  }
  return sockets;
}

}  // namespace confinement_parts

namespace {

namespace fs = std::filesystem;
using confinement_parts::inside;
using confinement_parts::real_path;

constexpr int kMaxDepth = 4;
// A folder once, however many links lead to it.
struct FolderId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

// A place that holds the workspace cannot be hidden whole; its other entries are, and theirs on the
// way down to the workspace. A folder on that way is read only this far.
constexpr std::size_t kMaxEntriesBesideWorkspace = 4096;
// Past this many, folders the walk left unread are hidden by the folder that holds them.
constexpr std::size_t kMaxUnreadHidden = 64;

// Adds `place` (when it exists) to `hidden` as the real path it leads to.
void add_place(const fs::path& place, const fs::path& workspace, std::vector<fs::path>& hidden) {
  std::error_code error;
  if (!fs::exists(place, error)) return;
  fs::path folder = real_path(place);
  if (!inside(workspace, folder)) {
    hidden.push_back(std::move(folder));
    return;
  }
  while (folder != workspace) {
    const fs::path next = folder / *std::next(workspace.begin(), std::distance(folder.begin(), folder.end()));
    std::size_t read = 0;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator() && read < kMaxEntriesBesideWorkspace;
         entries.increment(error), ++read)
      if (entries->path() != next) hidden.push_back(real_path(entries->path()));
    folder = next;
  }
}

// A folder the walk read to the end, as it was then: what the walk found there holds while the
// folder is the same folder with the same modification time (an entry made, removed or renamed
// changes it).
struct FolderRead {
  fs::path path;
  dev_t device;
  ino_t inode;
  std::int64_t modified_ns;
  std::int64_t read_ns;  // when the walk that read it began
  int depth;             // of its entries
  std::size_t entries;   // of the walk's budget it took
};

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

// File systems stamp changes with a coarse clock; a folder changed this close before the walk began
// could change again with the same stamp, so it is not trusted to show a later change.
constexpr std::int64_t kStampGrainNs = 50'000'000;

bool unchanged(const FolderRead& folder) {
  struct stat info {};
  return folder.modified_ns < folder.read_ns - kStampGrainNs && ::stat(folder.path.c_str(), &info) == 0 &&
         info.st_dev == folder.device && info.st_ino == folder.inode && nanoseconds(info.st_mtim) == folder.modified_ns;
}

// The dot folders below `start` (the home folder, its entries at depth 1, or a folder of the home's
// at `depth`) read breadth first, `budget` entries at most, none of the folders `seen` (read
// already): the places `check` names, and the folders left unread when the budget ran out (fewer
// than kMaxUnreadHidden, by hiding what holds them instead, never the home folder itself).
// The folders passed over as read already go to `skipped`: what was found in them holds only while
// the folder that read them stands.
void walk(const fs::path& start, int depth, const CredentialCheck& check, const fs::path& workspace,
          std::size_t budget, std::set<FolderId> seen, std::vector<fs::path>& found, std::vector<fs::path>& unread,
          std::vector<FolderRead>& read, std::set<FolderId>& skipped) {
  struct Folder {
    fs::path path;
    int depth;          // of its entries
    struct stat found;  // as the folder was when it was come to, before it was read
  };
  const std::int64_t began_ns = wall_clock_ns();
  std::deque<Folder> folders;
  if (struct stat info {}; ::stat(start.c_str(), &info) == 0) {
    seen.insert({info.st_dev, info.st_ino});
    folders.push_back({start, depth, info});
  } else {
    folders.push_back({start, depth, {}});
  }
  const auto workspace_id = folder_id(workspace);
  std::vector<Folder> left;
  while (!folders.empty()) {
    Folder folder = std::move(folders.front());
    folders.pop_front();
    if (budget == 0 && folder.depth > 1) {
      left.push_back(std::move(folder));
      continue;
    }
    std::error_code error;
    fs::directory_iterator entries(folder.path, fs::directory_options::skip_permission_denied, error);
    bool finished = true;
    std::size_t taken = 0;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      // The home folder's own entries are all read, so that only folders below it are left unread.
      if (folder.depth > 1 && budget == 0) {
        left.push_back(std::move(folder));
        finished = false;
        break;
      }
      ++taken;
      if (budget > 0) --budget;
      const fs::path& path = entries->path();
      if (check(path.string())) {
        found.push_back(path);
        continue;
      }
      if (folder.depth == 1 && !path.filename().string().starts_with('.')) continue;
      if (folder.depth >= kMaxDepth) continue;
      std::error_code ignored;
      if (!entries->is_directory(ignored) && !entries->is_symlink(ignored)) continue;
      // Links are followed, to folders not read before: a linked ~/.config is read as it is.
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      const FolderId id{info.st_dev, info.st_ino};
      if (id == workspace_id) continue;
      if (!seen.insert(id).second) {
        skipped.insert(id);
        continue;
      }
      folders.push_back({path, folder.depth + 1, info});
    }
    // A folder that could not be looked at (no inode) is checked as one that has changed.
    if (finished)
      read.push_back({folder.path, folder.found.st_dev, folder.found.st_ino,
                      folder.found.st_ino != 0 ? nanoseconds(folder.found.st_mtim) : -1, began_ns, folder.depth,
                      taken});
  }
  // Fewer mounts: the deepest of what is left unread give way to the folders holding them.
  while (left.size() > kMaxUnreadHidden) {
    const int deepest = std::ranges::max(left, {}, &Folder::depth).depth;
    if (deepest <= 2) break;
    std::vector<Folder> coarser;
    std::set<fs::path> kept;
    for (auto& folder : left) {
      if (folder.depth == deepest) folder = {folder.path.parent_path(), deepest - 1, {}};
      if (kept.insert(folder.path).second) coarser.push_back(std::move(folder));
    }
    left = std::move(coarser);
  }
  for (auto& folder : left) unread.push_back(std::move(folder.path));
}
}  // namespace

std::vector<fs::path> credential_places(const fs::path& home, const std::vector<fs::path>& named,
                                        const CredentialCheck& check, const fs::path& workspace) {
  // The walk is kept, and each command looks again at every folder it read: what was found in the
  // folders unchanged holds, and those that changed are read again, with all below them, so that a
  // credential file made a moment ago is hidden from the next command. The named places are looked
  // at every time.
  struct Kept {
    fs::path workspace;
    std::vector<fs::path> found, unread;
    std::vector<FolderRead> read;
    std::set<FolderId> skipped;
  };
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<const Kept>> kept;
  std::shared_ptr<const Kept> walked;
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(home); it != kept.end() && it->second->workspace == workspace) walked = it->second;
  }
  std::vector<const FolderRead*> changed;
  if (walked)
    for (const auto& folder : walked->read)
      if (!unchanged(folder)) changed.push_back(&folder);
  if (!walked || !changed.empty()) {
    auto fresh = std::make_shared<Kept>(Kept{workspace, {}, {}, {}, {}});
    // The outermost of the folders that changed are read again, each with all below it; all else
    // stands as it was found.
    std::ranges::sort(changed, {}, &FolderRead::path);
    std::vector<const FolderRead*> again;
    for (const auto* folder : changed)
      if (again.empty() || !inside(folder->path, again.back()->path)) again.push_back(folder);
    const auto stale = [&](const fs::path& path) {
      return std::ranges::any_of(again, [&](const FolderRead* folder) { return inside(path, folder->path); });
    };
    // A folder read below one that changed, and passed over elsewhere as read already (a link led
    // to it), may now be reached by that other way alone: then the whole home is read again.
    const bool passed_over = walked && std::ranges::any_of(walked->read, [&](const FolderRead& folder) {
      return stale(folder.path) && walked->skipped.contains({folder.device, folder.inode});
    });
    if (!walked || passed_over) {
      walk(home, 1, check, workspace, kMaxEntriesWalked, {}, fresh->found, fresh->unread, fresh->read, fresh->skipped);
    } else {
      std::set<FolderId> seen;
      std::size_t spent = 0;
      for (const auto& folder : walked->read)
        if (!stale(folder.path)) {
          fresh->read.push_back(folder);
          seen.insert({folder.device, folder.inode});
          spent += folder.entries;
        }
      for (const auto& place : walked->found)
        if (!stale(place)) fresh->found.push_back(place);
      for (const auto& place : walked->unread)
        if (!stale(place)) fresh->unread.push_back(place);
      fresh->skipped = walked->skipped;
      for (const auto* folder : again)
        walk(folder->path, folder->depth, check, workspace, kMaxEntriesWalked - std::min(spent, kMaxEntriesWalked),
             seen, fresh->found, fresh->unread, fresh->read, fresh->skipped);
    }
    walked = fresh;
    std::lock_guard lock(mutex);
    kept[home] = walked;
  }
  std::vector<fs::path> places;
  for (const auto& list : {named, walked->found, walked->unread})
    for (const auto& place : list) add_place(place, workspace, places);
  // Each once, and nothing inside a folder already hidden (a mount there would go on an empty one).
  std::ranges::sort(places);
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<fs::path> outermost;
  std::optional<fs::path> folder;
  for (auto& place : places) {
    if (folder && inside(place, *folder)) continue;
    if (folder_id(place)) folder = place;
    outermost.push_back(std::move(place));
  }
  return outermost;
}

}  // namespace quarro::platform
