#include "base/file_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarro {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Set once the kernel has said it lacks openat2 (or a filter forbids it), so later opens skip the try.
std::atomic<bool> openat2_missing{false};

// One folder below `dir`, never through a link. O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a link,
// which is told apart here so that every refused link reads ELOOP.
int open_folder_no_follow(int dir, const fs::path& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat info {};
    errno = ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
  }
  return fd;
}

}  // namespace

std::string temporary_name(const fs::path& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.quarro-{:012x}", name.native(), random() & 0xffffffffffffULL);
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".quarro-";
  constexpr std::size_t kDigits = 12;
  if (name.size() < 2 + kMark.size() + kDigits || !name.starts_with('.')) return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  return name.substr(0, name.size() - kDigits).ends_with(kMark) &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace {

// The temporaries this process holds now, by name (their random part makes each name its own): a
// clean-up passes them by, from before the file exists to after it has gone, including while a swap
// leaves the file it replaced under the temporary's name. The lock a writer holds on its temporary
// covers writers of other processes.
struct TemporariesInUse {
  std::mutex mutex;
  std::multiset<std::string> names;
};

TemporariesInUse& temporaries_in_use() {
  static TemporariesInUse in_use;
  return in_use;
}

class HeldTemporary {
 public:
  HeldTemporary() = default;
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  ~HeldTemporary() { release(); }
  void hold(std::string name) {
    release();
    auto& in_use = temporaries_in_use();
    std::lock_guard lock(in_use.mutex);
    name_ = *in_use.names.insert(std::move(name));
  }
  void release() {
    if (!name_) return;
    auto& in_use = temporaries_in_use();
    std::lock_guard lock(in_use.mutex);
    if (auto found = in_use.names.find(*name_); found != in_use.names.end()) in_use.names.erase(found);
    name_.reset();
  }

 private:
  std::optional<std::string> name_;
};

bool temporary_held_here(const std::string& name) {
  auto& in_use = temporaries_in_use();
  std::lock_guard lock(in_use.mutex);
  return in_use.names.contains(name);
}

// A fresh temporary in `dir`, created, locked and held: nullopt (errno set) when none could be made.
// A clean-up that took the lock between the create and ours has removed the file: another name then.
std::optional<std::string> make_temporary(int dir, const fs::path& name, int flags, mode_t mode, UniqueFd& file,
                                          HeldTemporary& held) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temporary = temporary_name(name);
    held.hold(temporary);
    file = UniqueFd{::openat(dir, temporary.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (file.fd < 0) {
      if (errno != EEXIST) return std::nullopt;
      continue;
    }
    struct stat info {};
    if (::flock(file.fd, LOCK_EX) == 0 && ::fstat(file.fd, &info) == 0 && info.st_nlink > 0) return temporary;
    file = UniqueFd{};
  }
  errno = EEXIST;
  return std::nullopt;
}

}  // namespace

bool remove_leftover_temporary(int dir, const std::string& name) {
  if (!is_temporary_name(name) || name.find('/') != std::string::npos || temporary_held_here(name)) return false;
  const UniqueFd file{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return false;
  // A writer of another process holds its temporary locked until it is renamed into place.
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != info.st_dev ||
      named.st_ino != info.st_ino || temporary_held_here(name))
    return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd, -1); }

int open_components_no_follow(const fs::path& path, int flags, mode_t mode) {
  UniqueFd dir{::open(path.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return -1;
  const auto parts = components(path);
  if (parts.empty()) {
    // The root or the current folder itself: nothing on the way can be a link.
    return ::openat(dir.fd, ".", flags | O_CLOEXEC, mode);
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next{open_folder_no_follow(dir.fd, parts[i])};
    if (next.fd < 0) return -1;
    std::swap(dir.fd, next.fd);
  }
  return ::openat(dir.fd, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int open_no_follow(const fs::path& path, int flags, mode_t mode) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_components_no_follow(path, flags, mode);
}

std::expected<std::string, std::error_code> read_fd_up_to(int fd, std::size_t limit) {
  std::string bytes;
  std::array<char, 65536> buffer;
  while (true) {
    // One byte past the limit is enough to know the limit is passed.
    const std::size_t left = limit - std::min(limit, bytes.size());
    const ssize_t got = ::read(fd, buffer.data(), left >= buffer.size() ? buffer.size() : left + 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return bytes;
    if (static_cast<std::size_t>(got) > limit - bytes.size())
      return std::unexpected(std::error_code(EFBIG, std::system_category()));
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::expected<std::string, std::error_code> read_fd(int fd) { return read_fd_up_to(fd, SIZE_MAX); }

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(last_error());
  return read_fd(file.fd);
}

std::expected<OpenFile, std::error_code> open_regular_file(const fs::path& path, Links links) {
  // Non-blocking, so that a FIFO cannot hold the open up; cleared again once the file is known to be regular.
  const int flags = O_RDONLY | O_NONBLOCK;
  const int final_link = links == Links::RefuseFinal ? O_NOFOLLOW : 0;
  OpenFile opened{UniqueFd{links == Links::RefuseAny ? open_no_follow(path, flags)
                                                     : ::open(path.c_str(), flags | final_link | O_CLOEXEC)}};
  if (opened.file.fd < 0) return std::unexpected(last_error());
  if (::fstat(opened.file.fd, &opened.info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(opened.info.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(opened.info.st_mode)) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  if (::fcntl(opened.file.fd, F_SETFL, O_RDONLY) != 0) return std::unexpected(last_error());
  return opened;
}

std::expected<std::string, std::error_code> read_regular_file(const fs::path& path, Links links, std::size_t limit) {
  auto opened = open_regular_file(path, links);
  if (!opened) return std::unexpected(opened.error());
  if (static_cast<std::uint64_t>(opened->info.st_size) > limit)
    return std::unexpected(std::error_code(EFBIG, std::system_category()));
  return read_fd_up_to(opened->file.fd, limit);
}

std::expected<std::string, std::error_code> read_file_no_follow(const fs::path& path, std::size_t limit) {
  return read_regular_file(path, Links::RefuseAny, limit);
}

namespace {

// The temporary takes the file's place and the file the temporary's, in one step; the file is then
// checked, and swapped back when it fails. A file system that cannot swap two names is checked just
// before the rename instead.
std::expected<void, std::error_code> swap_in_checked(int dir, const char* name, const std::string& temporary,
                                                     const std::function<bool(int fd)>& check) {
  const auto checked = [&](const char* at) {
    const UniqueFd file{::openat(dir, at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat info {};
    return file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && check(file.fd);
  };
  if (::renameat2(dir, temporary.c_str(), dir, name, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL) return std::unexpected(last_error());
    if (!checked(name)) return std::unexpected(std::error_code(ECANCELED, std::system_category()));
    if (::renameat(dir, temporary.c_str(), dir, name) != 0) return std::unexpected(last_error());
    return {};
  }
  if (checked(temporary.c_str())) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return {};
  }
  // Swapped back, the temporary holds the new bytes again, and the caller removes it. Should the swap
  // back fail, the file stays under the temporary's name, and is not removed: EXDEV says so.
  if (::renameat2(dir, temporary.c_str(), dir, name, RENAME_EXCHANGE) != 0)
    return std::unexpected(std::error_code(EXDEV, std::system_category()));
  return std::unexpected(std::error_code(ECANCELED, std::system_category()));
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                       const AtomicWriteOptions& options) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::error_code(EISDIR, std::system_category()));
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir{options.no_follow ? open_no_follow(folder, O_RDONLY | O_DIRECTORY)
                           : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(last_error());
  return write_file_atomic_at(dir.fd, name, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

std::expected<void, std::error_code> write_file_atomic_at(
    int folder, const fs::path& name, const std::function<std::expected<void, std::error_code>(int fd)>& fill,
    const AtomicWriteOptions& options) {
  if (name.empty() || name == "." || name == ".." || name.has_parent_path())
    return std::unexpected(std::error_code(EISDIR, std::system_category()));
  const UniqueFd dir{::fcntl(folder, F_DUPFD_CLOEXEC, 0)};
  if (dir.fd < 0) return std::unexpected(last_error());

  struct stat old {};
  const bool existed = ::fstatat(dir.fd, name.c_str(), &old, options.no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  if (!existed && errno != ENOENT) return std::unexpected(last_error());
  if (existed) {
    if (S_ISLNK(old.st_mode)) return std::unexpected(std::error_code(ELOOP, std::system_category()));
    if (S_ISDIR(old.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
    // A file this process may not write stays refused, though its folder would let it be replaced.
    if (::faccessat(dir.fd, name.c_str(), W_OK, AT_EACCESS | (options.no_follow ? AT_SYMLINK_NOFOLLOW : 0)) != 0)
      return std::unexpected(last_error());
  }

  if (existed && options.only_new) return std::unexpected(std::error_code(EEXIST, std::system_category()));
  if (!existed && options.replaces_only) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  if (existed && options.replaces_only && !S_ISREG(old.st_mode))
    return std::unexpected(std::error_code(ECANCELED, std::system_category()));

  UniqueFd file;
  HeldTemporary held;
  // An existing file's content must not show under looser bits while it is written.
  const auto made = make_temporary(dir.fd, name, options.readable ? O_RDWR : O_WRONLY,
                                   existed || options.owner_only ? 0600 : options.new_mode, file, held);
  if (!made) return std::unexpected(last_error());
  const std::string& temporary = *made;

  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto written = fill(file.fd); !written) return fail(written.error());
  if (existed && !options.owner_only && ::fchmod(file.fd, old.st_mode & 07777) != 0) return fail(last_error());
  if (::fsync(file.fd) != 0) return fail(last_error());
  // The lock stays until the rename: it goes with the last descriptor of the file.
  const UniqueFd lock_holder{::fcntl(file.fd, F_DUPFD_CLOEXEC, 0)};
  if (::close(std::exchange(file.fd, -1)) != 0) return fail(last_error());
  if (options.replaces_only) {
    if (auto swapped = swap_in_checked(dir.fd, name.c_str(), temporary, options.replaces_only); !swapped) {
      if (swapped.error().value() != EXDEV) return fail(swapped.error());
      held.release();  // what it holds is not ours to remove
      return std::unexpected(std::error_code(EIO, std::system_category()));
    }
  } else if (options.only_new) {
    if (::renameat2(dir.fd, temporary.c_str(), dir.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
      // A file system that cannot refuse to replace: a link, which never replaces, stands in.
      if (errno != EINVAL) return fail(last_error());
      if (::linkat(dir.fd, temporary.c_str(), dir.fd, name.c_str(), 0) != 0) return fail(last_error());
      ::unlinkat(dir.fd, temporary.c_str(), 0);
    }
  } else if (::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) {
    return fail(last_error());
  }
  // The rename itself must survive a crash too; a folder that cannot be synced is no reason to fail.
  ::fsync(dir.fd);
  return {};
}

std::expected<void, std::error_code> remove_file_checked(int folder, const std::string& name,
                                                         const std::function<bool(int fd)>& check,
                                                         std::string* kept_as) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(std::error_code(EISDIR, std::system_category()));
  HeldTemporary held;
  std::string temporary;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary = temporary_name(name);
    held.hold(temporary);
    if (::renameat2(folder, name.c_str(), folder, temporary.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EINVAL) {
      // A file system that cannot move a file without replacing: checked in place, just before it goes.
      const UniqueFd file{::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
      struct stat info {};
      if (file.fd < 0) return std::unexpected(last_error());
      if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || !check(file.fd))
        return std::unexpected(std::error_code(ECANCELED, std::system_category()));
      if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(last_error());
      return {};
    }
    if (errno != EEXIST) return std::unexpected(last_error());
    temporary.clear();
  }
  if (temporary.empty()) return std::unexpected(std::error_code(EEXIST, std::system_category()));
  const UniqueFd file{::openat(folder, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  const bool passed = file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && check(file.fd);
  if (passed) {
    if (::unlinkat(folder, temporary.c_str(), 0) != 0) return std::unexpected(last_error());
    ::fsync(folder);
    return {};
  }
  if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
    return std::unexpected(std::error_code(ECANCELED, std::system_category()));
  // Another file took the place meanwhile: what was moved out stays beside it, under a name that
  // no clean-up of temporaries takes.
  const std::string kept = temporary.substr(0, temporary.rfind('-')) + "-kept" + temporary.substr(temporary.rfind('-'));
  if (::renameat2(folder, temporary.c_str(), folder, kept.c_str(), RENAME_NOREPLACE) == 0) {
    if (kept_as) *kept_as = kept;
  } else if (kept_as) {
    *kept_as = temporary;
  }
  return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

std::expected<UniqueFd, std::error_code> open_folder_beneath(int start, const fs::path& relative, bool make) {
  if (relative.is_absolute()) return std::unexpected(std::error_code(EXDEV, std::system_category()));
  UniqueFd dir{::fcntl(start, F_DUPFD_CLOEXEC, 0)};
  if (dir.fd < 0) return std::unexpected(last_error());
  for (const auto& part : components(relative)) {
    if (part == "..") return std::unexpected(std::error_code(EXDEV, std::system_category()));
    if (part == ".") continue;
    UniqueFd next{open_folder_no_follow(dir.fd, part)};
    if (next.fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(dir.fd, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
      next.fd = open_folder_no_follow(dir.fd, part);
    }
    if (next.fd < 0) return std::unexpected(last_error());
    std::swap(dir.fd, next.fd);
  }
  return dir;
}

std::expected<void, std::error_code> create_directories_no_follow(const fs::path& path) {
  UniqueFd dir{::open(path.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(last_error());
  for (const auto& part : components(path)) {
    UniqueFd next{open_folder_no_follow(dir.fd, part)};
    if (next.fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.fd, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
      next.fd = open_folder_no_follow(dir.fd, part);
    }
    if (next.fd < 0) return std::unexpected(last_error());
    std::swap(dir.fd, next.fd);
  }
  return {};
}

}  // namespace quarro
