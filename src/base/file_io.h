// Whole-file reads, files replaced whole through a renamed temporary, and opens that refuse symbolic links.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quarro {

// An owned file descriptor, closed when it goes.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int value) : fd(value) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  ~UniqueFd();
  int release();
};

// Opens a path without following a symbolic link in any of its components: openat2 with
// RESOLVE_NO_SYMLINKS where the kernel has it, else open_components_no_follow. A link anywhere fails
// with ELOOP. Answers the descriptor (close-on-exec), or -1 with errno set.
int open_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The fallback of open_no_follow: one component at a time with O_NOFOLLOW, from "/" or the current folder.
int open_components_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The whole file, following links.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// A regular file opened for reading, reached without following any link (ELOOP when one is met) and
// without waiting on a FIFO; a folder fails with EISDIR, anything else that is not a regular file with
// EINVAL. `size` is its length when opened.
struct RegularFile {
  UniqueFd file;
  std::uint64_t size = 0;
};
std::expected<RegularFile, std::error_code> open_regular_file(const std::filesystem::path& path);

// The whole of a regular file, reached without following any link (ELOOP when one is met); a folder
// fails with EISDIR, anything else that is not a regular file (a FIFO, a device) with EINVAL.
std::expected<std::string, std::error_code> read_file_no_follow(const std::filesystem::path& path);

// Everything left to read from an open descriptor.
std::expected<std::string, std::error_code> read_fd(int fd);

// Writes all of `bytes` to `fd`, going on after interrupted and short writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

struct AtomicWriteOptions {
  // Reach the folder without following links, and refuse a link in the file's own place (ELOOP).
  bool no_follow = false;
  // Mode bits of a file that did not exist (the process's umask applies); an existing file keeps its own.
  mode_t new_mode = 0666;
  // 0600 whatever the file had before: for the data folder's files, which only their owner may read.
  bool owner_only = false;
};

// Replaces the file whole: the bytes go to a new file in the same folder, which is synced and renamed
// over the old one, so a failure at any step leaves the old content (and the temporary is removed).
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       const AtomicWriteOptions& options = {});

// Creates every missing folder of an absolute path, one at a time (mode 0777 before the umask), never
// following a link: a link met on the way fails with ELOOP.
std::expected<void, std::error_code> create_directories_no_follow(const std::filesystem::path& path);

}  // namespace quarro
