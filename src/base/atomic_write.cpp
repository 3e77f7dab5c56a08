#include "base/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

  UniqueFd file;
  HeldTemporary held;
  // An existing file's content must not show under looser bits while it is written.
  const auto made = make_temporary(dir.fd, name, options.readable ? O_RDWR : O_WRONLY,
                                   existed || options.owner_only ? 0600 : options.new_mode, file, held);
  if (!made) return std::unexpected(last_os_error());
  const std::string& temporary = *made;

  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto written = fill(file.fd); !written) return fail(written.error());
  if (existed && !options.owner_only && ::fchmod(file.fd, old.st_mode & 07777) != 0) return fail(last_os_error());
  if (::fsync(file.fd) != 0) return fail(last_os_error());
  // The lock stays until the rename: it goes with the last descriptor of the file.
  const UniqueFd lock_holder{::fcntl(file.fd, F_DUPFD_CLOEXEC, 0)};
  if (::close(std::exchange(file.fd, -1)) != 0) return fail(last_os_error());
  if (options.replaces_only) {
    if (auto swapped = swap_in_checked(dir.fd, name.c_str(), temporary, options.replaces_only); !swapped) {
      if (swapped.error().value() != EXDEV) return fail(swapped.error());
      held.release();  // what it holds is not ours to remove
      return std::unexpected(std::error_code(EIO, std::system_category()));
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
