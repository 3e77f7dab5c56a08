#include "changes/git_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>


namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

// Big-endian, as the index stores its numbers.
std::uint32_t be32(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

std::uint16_t be16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

}  // namespace

std::optional<IndexFile> read_index_file(const fs::path& index, std::size_t oid_bytes) {
  // The layout is git's index format, versions 2 to 4: a header, the entries in path order, the
  // extensions, then a checksum of oid_bytes.
  constexpr std::size_t kStatBytes = 40;  // ctime, mtime, dev, ino, mode, uid, gid, size
  constexpr std::uint16_t kAssumeValid = 0x8000, kExtended = 0x4000, kStageBits = 0x3000, kNameBits = 0x0fff;
  constexpr std::uint16_t kSkipWorktree = 0x4000, kIntentToAdd = 0x2000;  // in the extended flags
  if (oid_bytes != 20 && oid_bytes != 32) return std::nullopt;
  IndexFile index_file;
  const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  const bool opened = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  // Mapped with its pages filled in one call: a read into a fresh buffer costs a fault per page.
  void* mapped = opened ? ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0)
                        : MAP_FAILED;
  ::close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  struct Unmap {
    void* at;
    std::size_t size;
    ~Unmap() { ::munmap(at, size); }
  } unmap{mapped, size};
  // Stats taken no earlier than the index file was written are racily clean.
  const std::int64_t written_s = info.st_mtim.tv_sec;
  const std::string_view file(static_cast<const char*>(mapped), size);
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  if (size < 12 + oid_bytes || !file.starts_with("DIRC")) return std::nullopt;
  const std::uint32_t version = be32(data + 4);
  const std::uint32_t count = be32(data + 8);
  if (version < 2 || version > 4) return std::nullopt;
  const std::size_t end = size - oid_bytes;  // where the checksum starts
  if (count > (end - 12) / (kStatBytes + oid_bytes + 2)) return std::nullopt;

  auto& records = index_file.records;
  // With room for the files a sweep adds, so that they go in without the records moving elsewhere.
  records.reserve(count + count / 32 + 64);
  std::string previous_path;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = at;
    if (end - at < kStatBytes + oid_bytes + 2) return std::nullopt;
    IndexRecord record;
    record.ctime_s = be32(data + at);
    record.ctime_ns = be32(data + at + 4);
    record.mtime_s = be32(data + at + 8);
    record.mtime_ns = be32(data + at + 12);
    record.ino = be32(data + at + 20);
    record.entry.mode = be32(data + at + 24);
    record.uid = be32(data + at + 28);
    record.gid = be32(data + at + 32);
    record.size = be32(data + at + 36);
    at += kStatBytes;
    record.entry.oid.assign(file.substr(at, oid_bytes));
    at += oid_bytes;
    const std::uint16_t flags = be16(data + at);
    at += 2;
    std::uint16_t extended = 0;
    if (flags & kExtended) {
      if (version < 3 || end - at < 2) return std::nullopt;
      extended = be16(data + at);
      at += 2;
    }
    if (flags & kStageBits) return std::nullopt;  // unmerged: write-tree refuses it
    std::string& path = record.entry.path;
    if (version == 4) {
      // The length to drop from the previous path (a varint), then the rest, ended by a NUL.
      std::uint64_t drop = 0;
      for (int shift = 0;; ++shift) {
        if (at >= end || shift > 8) return std::nullopt;
        const unsigned char byte = data[at++];
        drop = (drop << 7) | (byte & 127);
        if (!(byte & 128)) break;
        ++drop;
      }
      if (drop > previous_path.size()) return std::nullopt;
      const auto nul = file.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      path = previous_path.substr(0, previous_path.size() - drop);
      path.append(file.substr(at, nul - at));
      at = nul + 1;
    } else {
      const auto nul = file.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      const std::size_t length = nul - at;
      if ((flags & kNameBits) != std::min<std::size_t>(length, kNameBits)) return std::nullopt;
      path.assign(file.substr(at, length));
      // Padded with NULs to a multiple of eight bytes from the entry's start, at least one.
      at = start + ((at - start + length + 8) & ~std::size_t{7});
      if (at > end) return std::nullopt;
    }
    previous_path = path;
    const std::uint32_t type = record.entry.mode & kTypeBits;
    if (type != kRegularFile && type != kSymbolicLink && type != kSubmodule) return std::nullopt;  // a sparse folder
    if (path.empty() || (!records.empty() && !(records.back().entry.path < path))) return std::nullopt;
    record.left_alone = (flags & kAssumeValid) || (extended & kSkipWorktree);
    record.intent_to_add = extended & kIntentToAdd;
    record.racy = static_cast<std::int64_t>(record.mtime_s) >= written_s;
    records.push_back(std::move(record));
  }
  // Extensions: four letters and a length each. One whose name starts with a capital may be
  // skipped; any other changes what the entries mean (a split index's "link", a sparse "sdir").
  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const unsigned char first = data[at];
    const std::uint32_t length = be32(data + at + 4);
    if (first < 'A' || first > 'Z' || length > end - at - 8) return std::nullopt;
    at += 8 + length;
  }
  return index_file;
}

std::vector<IndexRecord>::const_iterator first_record_from(const std::vector<IndexRecord>& records,
                                                           std::string_view path) {
  return std::lower_bound(records.begin(), records.end(), path,
                          [](const IndexRecord& record, std::string_view key) { return record.entry.path < key; });
}

const IndexRecord* find_record(const std::vector<IndexRecord>& records, std::string_view path) {
  auto found = first_record_from(records, path);
  return found != records.end() && found->entry.path == path ? &*found : nullptr;
}

bool has_records_under(const std::vector<IndexRecord>& records, std::string_view folder_path) {
  auto found = first_record_from(records, folder_path);
  return found != records.end() && found->entry.path.starts_with(folder_path);
}

std::optional<TreeEntries> read_index_entries(const fs::path& index, std::size_t oid_bytes) {
  auto index_file = read_index_file(index, oid_bytes);
  if (!index_file) return std::nullopt;
  TreeEntries entries;
  entries.reserve(index_file->records.size());
  for (auto& record : index_file->records)
    if (!record.intent_to_add) entries.push_back(std::move(record.entry));
  return entries;
}

}  // namespace quarro::changes
