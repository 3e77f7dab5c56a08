#include "base/checked_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/temporary_files.h"

namespace quarro {

std::expected<void, std::error_code> swap_in_checked(int dir, const char* name, const std::string& temporary,
                                                     const std::function<bool(int fd)>& check) {
  const auto checked = [&](const char* at) {
    const UniqueFd file{::openat(dir, at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat info {};
    return file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && check(file.fd);
  };
  if (::renameat2(dir, temporary.c_str(), dir, name, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL) return std::unexpected(last_os_error());
    if (!checked(name)) return std::unexpected(std::error_code(ECANCELED, std::system_category()));
    if (::renameat(dir, temporary.c_str(), dir, name) != 0) return std::unexpected(last_os_error());
    return {};
  }
  if (checked(temporary.c_str())) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return {};
  }
  // Swapped back, the temporary holds the new bytes again, and the caller removes it.
  if (::renameat2(dir, temporary.c_str(), dir, name, RENAME_EXCHANGE) != 0)
    return std::unexpected(std::error_code(EXDEV, std::system_category()));
  return std::unexpected(std::error_code(ECANCELED, std::system_category()));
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
      if (file.fd < 0) return std::unexpected(last_os_error());
      if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || !check(file.fd))
        return std::unexpected(std::error_code(ECANCELED, std::system_category()));
      if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(last_os_error());
      return {};
    }
    if (errno != EEXIST) return std::unexpected(last_os_error());
    temporary.clear();
  }
  if (temporary.empty()) return std::unexpected(std::error_code(EEXIST, std::system_category()));
  const UniqueFd file{::openat(folder, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  const bool passed = file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && check(file.fd);
  if (passed) {
    if (::unlinkat(folder, temporary.c_str(), 0) != 0) return std::unexpected(last_os_error());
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

}  // namespace quarro
