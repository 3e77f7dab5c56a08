#include "base/checked_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/temporary_files.h"

namespace quarro {

namespace {

// The digest of everything an open file holds, read from its start.
std::optional<Sha256Digest> digest_of(int fd) {
  Sha256 hasher;
  std::array<char, 65536> buffer;
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return hasher.finish();
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    at += got;
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the name in `dir` holds the file open as `fd`.
bool named_file_is(int dir, const char* name, int fd) {
  struct stat named {}, held {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 && same_file(named, held);
}

}  // namespace

std::string kept_name(const std::string& temporary) {
  const auto dash = temporary.rfind('-');
  return temporary.substr(0, dash) + "-kept" + temporary.substr(dash);
}

std::expected<void, std::error_code> swap_in_checked(int dir, const char* name, const std::string& temporary, int ours,
                                                     const std::function<bool(int fd)>& check, std::string* kept_as) {
  const auto checked = [&](const char* at) {
    const UniqueFd file{::openat(dir, at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat info {};
    return file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && check(file.fd);
  };
  const auto written = digest_of(ours);
  if (!written) return std::unexpected(last_os_error());
  if (::renameat2(dir, temporary.c_str(), dir, name, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL) return std::unexpected(last_os_error());
    if (!checked(name)) return std::unexpected(std::error_code(ECANCELED, std::system_category()));
    if (::renameat(dir, temporary.c_str(), dir, name) != 0) return std::unexpected(last_os_error());
    return {};
  }
  // The file now under the temporary's name is the person's: locked while it is there, so that no
  // clean-up of another process takes it for a writer's leftover.
  const UniqueFd theirs{::openat(dir, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  if (theirs.fd >= 0) ::flock(theirs.fd, LOCK_EX);
  if (theirs.fd >= 0 && ::fstat(theirs.fd, &info) == 0 && S_ISREG(info.st_mode) && check(theirs.fd)) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return {};
  }
  // Refused. Only our own bytes, untouched, leave the place again: a save that landed there since (by
  // rename, or written into our file) stays where it is, and the file taken out is kept beside it.
  const auto untouched = [&](const char* at) { return named_file_is(dir, at, ours) && digest_of(ours) == written; };
  const auto keep = [&]() -> std::expected<void, std::error_code> {
    const std::string kept = kept_name(temporary);
    const bool renamed = ::renameat2(dir, temporary.c_str(), dir, kept.c_str(), RENAME_NOREPLACE) == 0;
    if (kept_as) *kept_as = renamed ? kept : temporary;
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
  };
  if (untouched(name) && ::renameat2(dir, temporary.c_str(), dir, name, RENAME_EXCHANGE) == 0) {
    // Swapped back, the temporary holds our bytes again, and the caller removes them.
    if (untouched(temporary.c_str())) return std::unexpected(std::error_code(ECANCELED, std::system_category()));
    // A save landed between the look and the swap: it goes back to its place, and the file taken
    // out, which the swap put there, is kept. Should that fail, the save itself is kept.
    ::renameat2(dir, temporary.c_str(), dir, name, RENAME_EXCHANGE);
    return keep();
  }
  // The place is empty (our file was removed meanwhile): the file taken out goes back to it.
  if (::renameat2(dir, temporary.c_str(), dir, name, RENAME_NOREPLACE) == 0)
    return std::unexpected(std::error_code(ENOENT, std::system_category()));
  return keep();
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
  const std::string kept = kept_name(temporary);
  if (::renameat2(folder, temporary.c_str(), folder, kept.c_str(), RENAME_NOREPLACE) == 0) {
    if (kept_as) *kept_as = kept;
  } else if (kept_as) {
    *kept_as = temporary;
  }
  return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

}  // namespace quarro
