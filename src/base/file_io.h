// Whole and bounded file reads and writes, owned descriptors, and opens that refuse symbolic links.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
  UniqueFd& operator=(UniqueFd&& other) noexcept;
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

// How an open treats symbolic links: followed, refused in the file's own place only, or refused in any
// component of the path (ELOOP, as open_no_follow).
enum class Links { Follow, RefuseFinal, RefuseAny };

// A regular file opened for reading (close-on-exec), with its stat. The open never waits (a FIFO or a
// device answers at once), and nothing but a regular file is answered: a folder fails with EISDIR,
// anything else (a FIFO, a device, a socket) with EINVAL. Reads from it block as any file's do.
struct OpenFile {
  UniqueFd file;
  struct stat info {};
};
std::expected<OpenFile, std::error_code> open_regular_file(const std::filesystem::path& path, Links links);

// What is left to read from an open descriptor, when that is at most `limit` bytes; more fails with
// EFBIG once limit + 1 bytes have been read, so no more than that is ever held.
std::expected<std::string, std::error_code> read_fd_up_to(int fd, std::size_t limit);

// A regular file of at most `limit` bytes, whole (open_regular_file's errors; EFBIG for a longer one,
// judged by its stat before anything is read, and again while reading, should it grow).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, Links links,
                                                              std::size_t limit);

// The whole of a regular file, reached without following any link: read_regular_file with Links::RefuseAny.
std::expected<std::string, std::error_code> read_file_no_follow(const std::filesystem::path& path,
                                                                std::size_t limit = SIZE_MAX);

// Everything left to read from an open descriptor.
std::expected<std::string, std::error_code> read_fd(int fd);

// Writes all of `bytes` to `fd`, going on after interrupted and short writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// A folder below the open folder `dir`, reached one component at a time without following a link
// (ELOOP) and never above it (a ".." or an absolute path fails with EXDEV); with `make`, missing
// folders are made (0777 before the umask).
std::expected<UniqueFd, std::error_code> open_folder_beneath(int dir, const std::filesystem::path& relative,
                                                             bool make);

// Creates every missing folder of an absolute path, one at a time (mode 0777 before the umask), never
// following a link: a link met on the way fails with ELOOP. Answers how many it made.
std::expected<std::size_t, std::error_code> create_directories_no_follow(const std::filesystem::path& path);

}  // namespace quarro
