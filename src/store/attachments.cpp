/*
 * Takes an image from a path, from Base64 text or as raw bytes, checks and fits it, and holds it
 * in a StagingMap until it is taken or discarded. Both stage_attachment_path and
 * stage_attachment_bytes end in stage_attachment, which sniffs the type from the content, fits the
 * image and adds it to the map. A caller that takes images and then fails hands them back with
 * restore. Stored images are read separately, from the database, and leave as JSON rows with data
 * URL previews.
 */
#include "store/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "base/try.h"
#include "base/uuid.h"
#include "store/columns.h"

namespace quarro::store {
namespace {

using nlohmann::ordered_json;

constexpr const char* kTooMany = "Too many images are waiting to be sent. Send or remove some first.";

std::string too_large(std::size_t bytes) {
  return fmt::format("That image is {:.1f} MB — quarro can attach up to {} MB.",
                     static_cast<double>(bytes) / (1024.0 * 1024.0), kLargestImageBytes / (1024 * 1024));
}

std::string could_not_read(std::string_view why) { return fmt::format("Could not read that file: {}", why); }

// The last part of the path, for display. A path ending in a slash has none, and "." and ".." name
// no file, so these give no name. File names may hold any bytes, hence the conversion to valid
// UTF-8.
std::optional<std::string> file_name_of(std::string_view path) {
  auto name = std::filesystem::path(std::string(path)).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return lossy_utf8(name);
}

// Reads a regular file of at most `limit` bytes; a larger one is answered by its size alone.
struct FileBytes {
  std::string bytes;
  // The size from fstat when that is over the limit, with `bytes` left empty; otherwise the count
  // of bytes really read.
  std::size_t size_on_disk = 0;
};
std::expected<FileBytes, std::string> read_small_regular_file(std::string_view path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // refuses it.
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(could_not_read(std::strerror(errno)));
  struct stat info {};
  auto close_fd = [fd] { ::close(fd); };
  if (::fstat(fd, &info) != 0) {
    // The text is taken before the close, which may change errno.
    std::string why = std::strerror(errno);
    close_fd();
    return std::unexpected(could_not_read(why));
  }
  if (!S_ISREG(info.st_mode)) {
    close_fd();
    return std::unexpected(could_not_read(S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file"));
  }
  FileBytes file;
  file.size_on_disk = static_cast<std::size_t>(info.st_size);
  if (file.size_on_disk > limit) {
    close_fd();
    return file;
  }
  // Sized for the file and one byte more, which tells a file that grew since the check: the buffer
  // then grows up to one byte past the limit. A buffer of the limit at once would put its every page
  // in memory, whatever the file's size; and the bytes are read straight in, not zeroed first.
  std::size_t filled = 0;
  int read_error = 0;
  // Continues at `filled`, since growing the string keeps the bytes already read. The returned
  // count becomes the string's length, so the spare room is never part of the result.
  auto read_into = [&](char* buffer, std::size_t size) {
    while (filled < size) {
      const ssize_t got = ::read(fd, buffer + filled, size - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) read_error = errno;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  };
  // A file of 100 bytes gets a buffer of 101; the read ends at 100, short of the buffer, and the
  // loop stops. Had it grown to 250, the buffers would be 101, 202 and 404, each capped at limit +
  // 1. Filling that last size proves the file too large, so reading on is pointless.
  for (std::size_t size = file.size_on_disk + 1; read_error == 0;
       size = std::min(limit + 1, 2 * size)) {
    file.bytes.resize_and_overwrite(size, read_into);
    if (filled < size || size == limit + 1) break;
  }
  close_fd();
  if (read_error != 0) return std::unexpected(could_not_read(std::strerror(read_error)));
  // For a file that grew past the limit this is limit + 1, so the caller's size check refuses it
  // too.
  file.size_on_disk = filled;
  return file;
}

}  // namespace

ordered_json staged_to_json(const StagedAttachment& s) {
  ordered_json out = ordered_json::object();
  out["id"] = s.id;
  out["media_type"] = s.media_type;
  out["name"] = nullable(s.name);
  out["width"] = s.width;
  out["height"] = s.height;
  out["byte_len"] = s.byte_len;
  out["preview"] = s.preview;
  return out;
}

std::expected<void, std::string> StagingMap::add(StagedAttachment staged) {
  auto entries = QUARRO_TRY(entries_.lock("staging lock"));
  if (entries->size() >= kMostStagedImages) return std::unexpected(kTooMany);
  // The key is copied out first, because the record holding it is moved in the same call.
  std::string id = staged.id;
  entries->emplace(std::move(id), std::move(staged));
  return {};
}

void StagingMap::discard(std::string_view id) {
  auto entries = entries_.lock("staging lock");
  if (!entries) return;
  if (auto found = (*entries)->find(id); found != (*entries)->end()) (*entries)->erase(found);
}

// The limit counts ids, not images found: with ids a, x, b, a limit of 2 and x unknown, only a is
// taken and b stays staged. An id listed twice yields its image once, as the first match erases
// the entry.
std::vector<StagedAttachment> StagingMap::take(const std::vector<std::string>& ids, std::size_t limit) {
  std::vector<StagedAttachment> taken;
  auto entries = entries_.lock("staging lock");
  if (!entries) return taken;
  for (std::size_t i = 0; i < ids.size() && i < limit; ++i) {
    auto found = (*entries)->find(ids[i]);
    if (found == (*entries)->end()) continue;
    taken.push_back(std::move(found->second));
    (*entries)->erase(found);
  }
  return taken;
}

// Skips the count check in add, so images staged in the meantime cannot push these out. With 40
// put back beside 3 new ones the map holds 43, and add refuses until fewer than 40 remain.
void StagingMap::restore(std::vector<StagedAttachment> images) {
  auto entries = entries_.lock("staging lock");
  if (!entries) return;
  for (auto& image : images) {
    std::string id = image.id;
    (*entries)->emplace(std::move(id), std::move(image));
  }
}

std::size_t StagingMap::size() {
  auto entries = entries_.lock("staging lock");
  return entries ? (*entries)->size() : 0;
}

std::optional<std::string> sniff_media_type(std::string_view b) {
  if (b.size() >= 8 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 of a RIFF file hold its length, which varies, so they are not compared.
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
  return std::nullopt;
}

std::string attachment_data_url(std::string_view media_type, std::string_view bytes) {
  std::string url = fmt::format("data:{};base64,", media_type);
  append_base64(url, bytes);
  return url;
}

// The cheap checks come before the decode. A full map is noticed only at the end, by add, after
// the image has been fitted.
std::expected<StagedAttachment, std::string> stage_attachment(StagingMap& staging, std::optional<std::string> name,
                                                              std::string bytes) {
  if (bytes.empty()) return std::unexpected("That file is empty.");
  if (bytes.size() > kLargestImageBytes) return std::unexpected(too_large(bytes.size()));
  auto sniffed = sniff_media_type(bytes);
  if (!sniffed) return std::unexpected("That is not an image quarro can send. PNG, JPEG, WebP and GIF work.");
  auto fitted = QUARRO_TRY(decode_and_fit_image(bytes, *sniffed));
  // The source is done with: its memory goes before the preview's is taken.
  std::string().swap(bytes);
  StagedAttachment staged;
  staged.id = "att_" + new_uuid_v4();
  // Type, dimensions and length describe the fitted image, which may differ from the source: a
  // large PNG can come out as JPEG.
  staged.media_type = fitted.media_type;
  staged.name = std::move(name);
  staged.width = fitted.width;
  staged.height = fitted.height;
  staged.byte_len = fitted.data.size();
  // The answer is the staged image with its preview and without its bytes; the staged one keeps the
  // bytes and no preview, which only the answer shows.
  StagedAttachment answer = staged;
  // Must run before the next line moves the bytes away.
  answer.preview = attachment_data_url(sniff_media_type(fitted.data).value_or("image/png"), fitted.data);
  staged.data = std::move(fitted.data);
  QUARRO_TRY(staging.add(std::move(staged)));
  return answer;
}

std::expected<StagedAttachment, std::string> stage_attachment_path(StagingMap& staging, std::string_view path) {
  auto file = QUARRO_TRY(read_small_regular_file(path, kLargestImageBytes));
  // Has to come before staging: an oversized file arrives with no bytes and would otherwise be
  // reported as empty.
  if (file.size_on_disk > kLargestImageBytes) return std::unexpected(too_large(file.size_on_disk));
  return stage_attachment(staging, file_name_of(path), std::move(file.bytes));
}

std::expected<StagedAttachment, std::string> stage_attachment_bytes(StagingMap& staging,
                                                                    std::optional<std::string> name,
                                                                    std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return std::unexpected("That image could not be read.");
  return stage_attachment(staging, std::move(name), std::move(*bytes));
}

std::expected<ordered_json, std::string> conversation_attachments(const SharedDb& db,
                                                                  std::string_view conversation_id) {
  // Declared before the statement, so the statement is finalized while the lock is still held.
  auto connection = QUARRO_TRY(db.lock());
  auto st = connection->prepare(
      "SELECT id, message_id, seq, media_type, name, width, height, byte_len, data FROM attachments "
      "WHERE conversation_id=?1 ORDER BY message_id, seq");
  if (!st) return std::unexpected(fmt::format("prepare attachments: {}", st.error()));
  st->bind(1, conversation_id);
  ordered_json out = ordered_json::array();
  for (;;) {
    auto stepped = st->step();
    if (!stepped) return std::unexpected(fmt::format("read attachments: {}", stepped.error()));
    if (!*stepped) break;
    // These are seq, width, height and byte_len. Zero passes, but a NULL or negative value in one
    // row fails the whole listing.
    for (int column : {2, 5, 6, 7})
      if (st->column_is_null(column) || st->column_int64(column) < 0)
        return std::unexpected(fmt::format("read attachments: column {} holds no usable number", column));
    const std::string media_type = st->column_text(3);
    auto blob = st->column_blob(8);
    // A view into `blob`, which must outlive the preview built from it below.
    std::string_view data(reinterpret_cast<const char*>(blob.data()), blob.size());
    ordered_json row = ordered_json::object();
    row["id"] = st->column_text(0);
    row["message_id"] = st->column_text(1);
    row["seq"] = st->column_int64(2);
    row["media_type"] = media_type;
    row["name"] = nullable(column_optional_text(*st, 4));
    row["width"] = st->column_int64(5);
    row["height"] = st->column_int64(6);
    row["byte_len"] = st->column_int64(7);
    row["preview"] = attachment_data_url(media_type, data);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace quarro::store
