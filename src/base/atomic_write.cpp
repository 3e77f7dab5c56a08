#include "base/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/checked_swap.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/temporary_files.h"

namespace quarro {

namespace fs = std::filesystem;

namespace {

// Gives the new file `to` the owner and group of the old one, `from`: where that is refused, a
// strict caller's write fails.
std::expected<void, std::error_code> keep_owner(const struct stat& from, int to, bool strict) {
  struct stat now {};
  if (::fstat(to, &now) != 0) return std::unexpected(last_os_error());
  if ((now.st_uid == from.st_uid && now.st_gid == from.st_gid) || ::fchown(to, from.st_uid, from.st_gid) == 0 || !strict)
    return {};
  return std::unexpected(last_os_error());
}

// Copies every extended attribute of the old file, the POSIX ACL among them, to the new one. The
// security and trusted ones the system keeps for itself may be refused to this process; any other
// that cannot be kept fails a strict caller's write.
std::expected<void, std::error_code> keep_attributes(int dir, const fs::path& name, int to, bool strict) {
  const UniqueFd from{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  const auto failed = [strict](int error) -> std::expected<void, std::error_code> {
    if (!strict || error == ENOTSUP) return {};
    return std::unexpected(std::error_code(error, std::system_category()));
  };
  if (from.fd < 0) return failed(errno);
  const ssize_t listed = ::flistxattr(from.fd, nullptr, 0);
  if (listed <= 0) return listed == 0 ? std::expected<void, std::error_code>{} : failed(errno);
  std::string names(static_cast<std::size_t>(listed), '\0');
  const ssize_t got = ::flistxattr(from.fd, names.data(), names.size());
  if (got < 0) return failed(errno);
  names.resize(static_cast<std::size_t>(got));
  for (std::size_t at = 0; at < names.size();) {
    const std::string attribute = names.c_str() + at;
    at += attribute.size() + 1;
    if (attribute.empty()) continue;
    const bool the_systems = attribute.starts_with("security.") || attribute.starts_with("trusted.");
    const ssize_t size = ::fgetxattr(from.fd, attribute.c_str(), nullptr, 0);
    std::string value(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    const ssize_t read = size < 0 ? -1 : ::fgetxattr(from.fd, attribute.c_str(), value.data(), value.size());
    if (read < 0 || ::fsetxattr(to, attribute.c_str(), value.data(), static_cast<std::size_t>(read), 0) != 0) {
      if (the_systems) continue;
      if (auto kept = failed(errno); !kept) return kept;
    }
  }
  return {};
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
  if (dir.fd < 0) return std::unexpected(last_os_error());
  return write_file_atomic_at(dir.fd, name, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

std::expected<void, std::error_code> write_file_atomic_at(
    int folder, const fs::path& name, const std::function<std::expected<void, std::error_code>(int fd)>& fill,
    const AtomicWriteOptions& options) {
  if (name.empty() || name == "." || name == ".." || name.has_parent_path())
    return std::unexpected(std::error_code(EISDIR, std::system_category()));
  const UniqueFd dir{::fcntl(folder, F_DUPFD_CLOEXEC, 0)};
  if (dir.fd < 0) return std::unexpected(last_os_error());

  struct stat old {};
  const bool existed = ::fstatat(dir.fd, name.c_str(), &old, options.no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  if (!existed && errno != ENOENT) return std::unexpected(last_os_error());
  if (existed) {
    if (S_ISLNK(old.st_mode)) return std::unexpected(std::error_code(ELOOP, std::system_category()));
    if (S_ISDIR(old.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
    // A file this process may not write stays refused, though its folder would let it be replaced.
    if (::faccessat(dir.fd, name.c_str(), W_OK, AT_EACCESS | (options.no_follow ? AT_SYMLINK_NOFOLLOW : 0)) != 0)
      return std::unexpected(last_os_error());
  }

  if (existed && options.only_new) return std::unexpected(std::error_code(EEXIST, std::system_category()));
  if (!existed && options.replaces_only) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  if (existed && options.replaces_only && !S_ISREG(old.st_mode))
    return std::unexpected(std::error_code(ECANCELED, std::system_category()));
  if (existed && options.replaces_only && old.st_nlink > 1)
    return std::unexpected(std::error_code(EMLINK, std::system_category()));

  UniqueFd file;
  HeldTemporary held;
  // An existing file's content must not show under looser bits while it is written.
  // A checked swap reads back what it wrote.
  const auto made = make_temporary(dir.fd, name, options.readable || options.replaces_only ? O_RDWR : O_WRONLY,
                                   existed || options.owner_only ? 0600 : options.new_mode, file, held);
  if (!made) return std::unexpected(last_os_error());
  const std::string& temporary = *made;

  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto written = fill(file.fd); !written) return fail(written.error());
  const bool strict = static_cast<bool>(options.replaces_only);
  if (existed && !options.owner_only) {
    // The owner first: a change of owner clears the set-id bits, which the mode then gives back.
    if (auto owned = keep_owner(old, file.fd, strict); !owned) return fail(owned.error());
    if (::fchmod(file.fd, old.st_mode & 07777) != 0) return fail(last_os_error());
    if (auto kept = keep_attributes(dir.fd, name, file.fd, strict); !kept) return fail(kept.error());
  }
  if (::fsync(file.fd) != 0) return fail(last_os_error());
  // The lock stays until the rename: it goes with the last descriptor of the file.
  const UniqueFd lock_holder{::fcntl(file.fd, F_DUPFD_CLOEXEC, 0)};
  if (::close(std::exchange(file.fd, -1)) != 0) return fail(last_os_error());
  if (options.replaces_only) {
    if (auto swapped = swap_in_checked(dir.fd, name.c_str(), temporary, lock_holder.fd, options.replaces_only,
                                       options.kept_as);
        !swapped) {
      // What the temporary's name holds then is the person's, kept.
      if (swapped.error().value() == EEXIST) return std::unexpected(swapped.error());
      return fail(swapped.error());
    }
  } else if (options.only_new) {
    if (::renameat2(dir.fd, temporary.c_str(), dir.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
      // A file system that cannot refuse to replace: a link, which never replaces, stands in.
      if (errno != EINVAL) return fail(last_os_error());
      if (::linkat(dir.fd, temporary.c_str(), dir.fd, name.c_str(), 0) != 0) return fail(last_os_error());
      ::unlinkat(dir.fd, temporary.c_str(), 0);
    }
  } else if (::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) {
    return fail(last_os_error());
  }
  // The rename itself must survive a crash too; a folder that cannot be synced is no reason to fail.
  ::fsync(dir.fd);
  return {};
}

}  // namespace quarro
