// Files replaced whole through a renamed temporary, so that a failure at any step leaves the old content.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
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
  // the swap escapes the check (swap_in_checked). A file that fails it stays (ECANCELED, or EEXIST
  // with `kept_as` set when a save landed meanwhile); one that is gone fails with ENOENT. The new file
  // keeps the old one's owner, group and extended attributes (its ACL among them), or the write fails;
  // a file with other names (hard links), which a new file would part from them, fails with EMLINK.
  std::function<bool(int fd)> replaces_only = nullptr;
  std::string* kept_as = nullptr;
};

// Replaces the file whole: the bytes go to a new file in the same folder, which is synced and renamed
// over the old one, so a failure at any step leaves the old content (and the temporary is removed).
// The new file gets the old one's mode, and its owner, group and extended attributes where it may.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       const AtomicWriteOptions& options = {});

// write_file_atomic for the file `name` in the open folder `dir`, its bytes from `fill`, which gets the
// temporary's descriptor and answers an error when they could not all be written.
std::expected<void, std::error_code> write_file_atomic_at(
    int dir, const std::filesystem::path& name,
    const std::function<std::expected<void, std::error_code>(int fd)>& fill, const AtomicWriteOptions& options = {});

}  // namespace quarro
