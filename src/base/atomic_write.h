// Files replaced whole through a renamed temporary, so that a failure at any step leaves the old content.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace quarro {

struct AtomicWriteOptions {
  // Reach the folder without following links, and refuse a link in the file's own place (ELOOP).
  bool no_follow = false;
  // Mode bits of a file that did not exist (the process's umask applies); an existing file keeps its own.
  mode_t new_mode = 0666;
  // 0600 whatever the file had before: for the data folder's files, which only their owner may read.
  bool owner_only = false;
  // The temporary is opened for reading too, so that its writer can check what it wrote.
  bool readable = false;
  // Never over a file that is there: one there, or one that appears meanwhile, fails with EEXIST.
  bool only_new = false;
  // Only over a file that passes this check, read from its descriptor once it has left its place:
  // the file and the temporary swap places in one step, so that nothing written to the file before
  // the swap escapes the check. A file that fails it is swapped back, and the write fails with
  // ECANCELED; one that is gone fails with ENOENT.
  std::function<bool(int fd)> replaces_only = nullptr;
};

// Replaces the file whole: the bytes go to a new file in the same folder, which is synced and renamed
// over the old one, so a failure at any step leaves the old content (and the temporary is removed).
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       const AtomicWriteOptions& options = {});

// write_file_atomic for the file `name` in the open folder `dir`, its bytes from `fill`, which gets the
// temporary's descriptor and answers an error when they could not all be written.
std::expected<void, std::error_code> write_file_atomic_at(
    int dir, const std::filesystem::path& name,
    const std::function<std::expected<void, std::error_code>(int fd)>& fill, const AtomicWriteOptions& options = {});

}  // namespace quarro
