/*
 * File access on raw descriptors, with failures reported as the system's error codes. Where links
 * must be refused, a path is either resolved by the kernel in one call or walked one folder at a
 * time, each opened relative to the descriptor of the one before, so that a folder renamed or
 * replaced on the way cannot redirect the walk. UniqueFd closes the descriptors on every early
 * return. The reading functions end in one loop that enforces a byte limit.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/os_error.h"

namespace quarro {
namespace {

namespace fs = std::filesystem;

// Drops the root and the empty part a trailing slash leaves, so "/a/b/" gives "a" and "b"; "." and
// ".." are kept for the caller to judge.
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

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

// Without the self check, a move onto itself would close the descriptor and then keep its dead
// number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd, -1); }

// For "/a/b/c" the loop opens "a" and "b" as folders, and only "c" gets the caller's flags and
// mode. Answers -1 on failure, with the reason in errno.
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
    // After the swap `next` holds the parent and closes it at the end of the turn, so a deep path
    // does not pile up descriptors.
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
    // Other errors, such as ELOOP for a link, are the real answer and must not lead to a second
    // try. An EPERM that was about the file itself is met again, or not, by the walk below.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // Relaxed order is enough: the flag guards no other data, and a thread that misses it only
    // tries once more.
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
    // With a limit of 10 and 10 bytes read, this asks for 1 more: end of file returns the 10, a
    // byte fails with EFBIG. Comparing before adding keeps `left + 1` from wrapping when the limit
    // is SIZE_MAX.
    const ssize_t got = ::read(fd, buffer.data(), left >= buffer.size() ? buffer.size() : left + 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (got == 0) return bytes;
    // The bytes kept never exceed the limit, so the subtraction cannot wrap.
    if (static_cast<std::size_t>(got) > limit - bytes.size())
      return std::unexpected(std::error_code(EFBIG, std::system_category()));
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::expected<std::string, std::error_code> read_fd(int fd) { return read_fd_up_to(fd, SIZE_MAX); }

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(last_os_error());
  return read_fd(file.fd);
}

std::expected<OpenFile, std::error_code> open_regular_file(const fs::path& path, Links links) {
  // Non-blocking, so that a FIFO cannot hold the open up; cleared again once the file is known to be regular.
  const int flags = O_RDONLY | O_NONBLOCK;
  const int final_link = links == Links::RefuseFinal ? O_NOFOLLOW : 0;
  OpenFile opened{UniqueFd{links == Links::RefuseAny ? open_no_follow(path, flags)
                                                     : ::open(path.c_str(), flags | final_link | O_CLOEXEC)}};
  if (opened.file.fd < 0) return std::unexpected(last_os_error());
  // The type is taken from the open descriptor, not the path, so the file checked is the one later
  // read.
  if (::fstat(opened.file.fd, &opened.info) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(opened.info.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(opened.info.st_mode)) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  // F_SETFL leaves the access mode alone; here it only drops O_NONBLOCK.
  if (::fcntl(opened.file.fd, F_SETFL, O_RDONLY) != 0) return std::unexpected(last_os_error());
  return opened;
}

std::expected<std::string, std::error_code> read_regular_file(const fs::path& path, Links links, std::size_t limit) {
  auto opened = open_regular_file(path, links);
  if (!opened) return std::unexpected(opened.error());
  // Spares reading a file already known to be too large; the limit is passed on as well, because
  // the file may grow after the fstat.
  if (static_cast<std::uint64_t>(opened->info.st_size) > limit)
    return std::unexpected(std::error_code(EFBIG, std::system_category()));
  return read_fd_up_to(opened->file.fd, limit);
}

std::expected<std::string, std::error_code> read_file_no_follow(const fs::path& path, std::size_t limit) {
  return read_regular_file(path, Links::RefuseAny, limit);
}


std::expected<UniqueFd, std::error_code> open_folder_beneath(int start, const fs::path& relative, bool make) {
  if (relative.is_absolute()) return std::unexpected(std::error_code(EXDEV, std::system_category()));
  // A duplicate, so that the walk can close what it holds while `start` stays open for the caller.
  // An empty path or "." returns this duplicate.
  UniqueFd dir{::fcntl(start, F_DUPFD_CLOEXEC, 0)};
  if (dir.fd < 0) return std::unexpected(last_os_error());
  for (const auto& part : components(relative)) {
    // Refused even where it would stay inside: "a/../b" fails with EXDEV.
    if (part == "..") return std::unexpected(std::error_code(EXDEV, std::system_category()));
    if (part == ".") continue;
    UniqueFd next{open_folder_no_follow(dir.fd, part)};
    if (next.fd < 0 && errno == ENOENT && make) {
      // EEXIST means someone else made the name first; the open that follows decides whether it is
      // a folder, and still refuses a link.
      if (::mkdirat(dir.fd, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
      next.fd = open_folder_no_follow(dir.fd, part);
    }
    if (next.fd < 0) return std::unexpected(last_os_error());
    std::swap(dir.fd, next.fd);
  }
  return dir;
}

// Answers how many folders this call made: 2 for "/a/b/c" when only "/a" was there, 0 when all
// were. Folders made before a failure stay.
std::expected<std::size_t, std::error_code> create_directories_no_follow(const fs::path& path) {
  UniqueFd dir{::open(path.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(last_os_error());
  std::size_t made = 0;
  for (const auto& part : components(path)) {
    UniqueFd next{open_folder_no_follow(dir.fd, part)};
    if (next.fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.fd, part.c_str(), 0777) == 0)
        ++made;
      else if (errno != EEXIST)
        return std::unexpected(last_os_error());
      next.fd = open_folder_no_follow(dir.fd, part);
    }
    if (next.fd < 0) return std::unexpected(last_os_error());
    std::swap(dir.fd, next.fd);
  }
  return made;
}

}  // namespace quarro
