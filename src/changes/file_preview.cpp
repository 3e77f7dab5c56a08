#include "changes/file_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "changes/git_command.h"
#include "changes/snapshots.h"
#include "base/home_path.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens an absolute path one component at a time with O_NOFOLLOW, so a link anywhere on the
// way, swapped in after the confinement check, fails the open instead of being followed. The
// last component is opened non-blocking so that a FIFO cannot hold the read up.
int open_without_links(const fs::path& path) {
  Fd dir{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return -1;
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.empty()) {
    errno = EISDIR;
    return -1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next{::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) return -1;
    std::swap(dir.fd, next.fd);
  }
  return ::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Drops a character cut off by the limit, so only whole characters are shown.
std::string_view whole_characters(std::string_view bytes) {
  std::size_t start = bytes.size();
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    const auto byte = static_cast<unsigned char>(bytes[start]);
    if ((byte & 0xC0) != 0x80) {
      const std::size_t length = utf8_sequence_length(byte);
      return start + length > bytes.size() ? bytes.substr(0, start) : bytes;
    }
  }
  return bytes;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> peek_file_blocking(const std::string& workspace,
                                                                      const std::string& path,
                                                                      const PathChecks& checks) {
  const fs::path root = resolve_root(expand_home(workspace));
  if (!checks.confine || !checks.classify_sensitive) return std::unexpected(std::string("path checks unavailable"));
  auto confined = checks.confine(root, fs::path(expand_home(path)));
  if (!confined) return std::unexpected(confined.error());
  const fs::path resolved = *confined;
  const std::string shown_path = lossy_utf8(resolved.native());
  if (auto kind = checks.classify_sensitive(resolved.string()))
    return std::unexpected(fmt::format("`{}` looks like {}, so quarro will not display it.", shown_path, *kind));
  std::error_code error;
  if (fs::is_directory(resolved, error)) return std::unexpected(fmt::format("`{}` is a folder, not a file.", shown_path));

  Fd file{open_without_links(resolved)};
  if (file.fd < 0) return std::unexpected(fmt::format("Could not read `{}` ({}).", shown_path, std::strerror(errno)));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0)
    return std::unexpected(fmt::format("Could not read `{}` ({}).", shown_path, std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("`{}` is not a regular file.", shown_path));

  std::string bytes(kPeekBytes, '\0');
  std::size_t filled = 0;
  while (filled < kPeekBytes) {
    const ssize_t got = ::read(file.fd, bytes.data() + filled, kPeekBytes - filled);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::unexpected(fmt::format("Could not read `{}` ({}).", shown_path, std::strerror(errno)));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  const bool truncated = static_cast<std::uint64_t>(info.st_size) > kPeekBytes;
  const std::string_view text = truncated ? whole_characters(bytes) : std::string_view(bytes);
  if (!is_valid_utf8(text)) return std::unexpected(fmt::format("`{}` is not a text file.", shown_path));

  const fs::path name = resolved.filename();
  nlohmann::ordered_json answer;
  answer["path"] = shown_path;
  answer["name"] = name.empty() || name == "." || name == ".." ? shown_path : lossy_utf8(name.native());
  answer["text"] = std::string(text);
  answer["truncated"] = truncated;
  return answer;
}

std::expected<nlohmann::ordered_json, std::string> peek_file(const store::SharedDb& db,
                                                             const std::string& conversation_id,
                                                             const std::string& path, const PathChecks& checks) {
  std::optional<std::string> workspace;
  {
    auto connection = db.lock();
    if (!connection) return std::unexpected(connection.error());
    auto statement = (*connection)->prepare("SELECT workspace FROM conversations WHERE id=?1");
    if (!statement) return std::unexpected(fmt::format("read workspace: {}", statement.error()));
    if (auto bound = statement->bind(1, std::string_view(conversation_id)); !bound)
      return std::unexpected(fmt::format("read workspace: {}", bound.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(fmt::format("read workspace: {}", row.error()));
    if (*row && !statement->column_is_null(0)) workspace = statement->column_text(0);
  }
  if (!workspace || is_blank(*workspace))
    return std::unexpected(std::string(
        "This chat has no folder set, so quarro has nothing to open the file inside of. Pick a folder on the composer "
        "row."));
  try {
    return peek_file_blocking(*workspace, path, checks);
  } catch (const std::exception& failure) {
    return std::unexpected(fmt::format("peek failed: {}", failure.what()));
  }
}

}  // namespace quarro::changes
