/*
 * Returns the beginning of a text file as JSON, or a sentence saying why it cannot be shown.
 * peek_file finds the conversation's folder in the database and hands it to peek_file_blocking,
 * which tests folder and path as text, has the path confined and classified, and only then opens
 * and reads it. Each refusal returns at once, so a file's bytes are read only after all the path
 * checks have passed.
 */
#include "changes/file_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/text.h"
#include "base/try.h"
#include "changes/git_command.h"
#include "changes/snapshots.h"
#include "store/columns.h"
#include "base/home_path.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFolder =
    "This chat has no folder set, so quarro has nothing to open the file inside of. Pick a folder on the composer row.";

// Drops a character cut off by the limit, so only whole characters are shown.
std::string_view whole_characters(std::string_view bytes) {
  // Steps back over at most four bytes, the longest UTF-8 sequence, to the last byte that is not a
  // continuation byte. For `a` followed by E2 82, start is 1 and the length 3; 4 is past the size
  // of 3, so only `a` is kept. Where no such byte is found the text stays whole, and the caller's
  // UTF-8 test decides.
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
  // Only a full folder path: anything else would be read against this process's current folder.
  const std::string folder = expand_home(workspace);
  if (is_blank(folder)) return std::unexpected(std::string(kNoFolder));
  if (!folder.starts_with('/') || folder.find('\0') != std::string::npos)
    return std::unexpected(std::string(
        "This chat's folder is not a full path, so quarro has nothing to open the file inside of. Pick a folder on "
        "the composer row."));
  // The checks read the path as text and the open stops at the first NUL: they must agree.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("The path holds a NUL byte, so quarro will not open it."));
  const fs::path root = resolve_root(folder);
  // Either check may be unset; the preview then refuses rather than going on without it.
  if (!checks.confine || !checks.classify_sensitive) return std::unexpected(std::string("path checks unavailable"));
  // From here on only the resolved path is used, so the classification, the open and the messages
  // all concern the same path.
  const fs::path resolved = QUARRO_TRY(checks.confine(root, fs::path(expand_home(path))));
  const std::string shown_path = lossy_utf8(resolved.native());
  if (auto kind = checks.classify_sensitive(resolved.string()))
    return std::unexpected(fmt::format("`{}` looks like {}, so quarro will not display it.", shown_path, *kind));
  // With an error code the lookup gives false instead of throwing, so a missing file goes on to
  // the open, whose error says why.
  std::error_code error;
  if (fs::is_directory(resolved, error)) return std::unexpected(fmt::format("`{}` is a folder, not a file.", shown_path));

  // A FIFO or a device put in the file's place is refused before anything waits on it.
  auto opened = open_regular_file(resolved, Links::RefuseAny);
  if (!opened && opened.error() == std::errc::invalid_argument)
    return std::unexpected(fmt::format("`{}` is not a regular file.", shown_path));
  if (!opened) return std::unexpected(fmt::format("Could not read `{}` ({}).", shown_path, opened.error().message()));
  const int fd = opened->file.fd;
  const struct stat& info = opened->info;

  std::string bytes(kPeekBytes, '\0');
  std::size_t filled = 0;
  // A read may give fewer bytes than asked, so it repeats until the buffer is full or 0 marks the
  // end of the file.
  while (filled < kPeekBytes) {
    const ssize_t got = ::read(fd, bytes.data() + filled, kPeekBytes - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(fmt::format("Could not read `{}` ({}).", shown_path, std::strerror(errno)));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Without this a short file would be shown with the buffer's unused NUL bytes after it.
  bytes.resize(filled);
  // A file of exactly kPeekBytes is not truncated; one byte more is. An untruncated file that ends
  // in half a character is not trimmed, so it fails the UTF-8 test.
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
  // Stays empty both when no row has this id and when the column is null; either way the answer is
  // kNoFolder. The inner block lets the connection go before the file is read.
  std::optional<std::string> workspace;
  {
    auto connection = QUARRO_TRY(db.lock());
    auto statement =
        QUARRO_TRY(with_context(connection->prepare("SELECT workspace FROM conversations WHERE id=?1"), "read workspace"));
    QUARRO_TRY(with_context(statement.bind(1, std::string_view(conversation_id)), "read workspace"));
    if (QUARRO_TRY(with_context(statement.step(), "read workspace"))) workspace = store::column_optional_text(statement, 0);
  }
  if (!workspace || is_blank(*workspace)) return std::unexpected(std::string(kNoFolder));
  try {
    // peek_file_blocking catches nothing itself, so a standard exception from it becomes an error
    // value here.
    return peek_file_blocking(*workspace, path, checks);
  } catch (const std::exception& failure) {
    return std::unexpected(fmt::format("peek failed: {}", failure.what()));
  }
}

}  // namespace quarro::changes
