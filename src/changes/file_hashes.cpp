/*
 * Answers a file's blob id from a table keyed by inode while its stat still matches, and otherwise
 * reads the file and may store the result. The shard's lock is not held during the read, so two
 * threads that miss on one inode may both read it; the later store replaces the earlier.
 */
#include "changes/file_hashes.h"

#include <algorithm>

#include "changes/tree_objects.h"

namespace quarro::changes {

namespace {

std::int64_t stamp_nanos(const timespec& time) { return time.tv_sec * 1'000'000'000 + time.tv_nsec; }

}  // namespace

std::optional<std::string> FileHashes::blob_id(const std::string& path, const struct stat& info, std::size_t oid_bytes,
                                               std::int64_t since_s) {
  const Inode inode{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  Shard& shard = shards_[InodeHash{}(inode) % kShards];
  const Known now{stamp_nanos(info.st_mtim), stamp_nanos(info.st_ctim), static_cast<std::uint64_t>(info.st_size),
                  static_cast<std::uint32_t>(info.st_mode), 0, {}};
  {
    std::lock_guard lock(shard.mutex);
    if (auto found = shard.known.find(inode); found != shard.known.end()) {
      const Known& known = found->second;
      // An id stored with 20 bytes is a miss for a request for 32.
      if (known.mtime_ns == now.mtime_ns && known.ctime_ns == now.ctime_ns && known.size == now.size &&
          known.mode == now.mode && known.length == oid_bytes)
        return std::string(known.id.data(), known.length);
    }
  }
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto id = raw_blob_id(path, oid_bytes);
  // With `since_s` 100, a file last changed in second 99 is stored; one changed in second 100 is
  // read again next time.
  const bool settled = std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec) < since_s;
  if (!id || !settled || id->size() > now.id.size()) return id;
  Known known = now;
  known.length = static_cast<std::uint8_t>(id->size());
  std::copy(id->begin(), id->end(), known.id.begin());
  std::lock_guard lock(shard.mutex);
  if (shard.known.size() >= kMostPerShard && !shard.known.contains(inode)) shard.known.clear();
  shard.known.insert_or_assign(inode, known);
  return id;
}

std::shared_ptr<FileHashes> remembered_file_hashes() {
  static const auto remembered = std::make_shared<FileHashes>();
  return remembered;
}

}  // namespace quarro::changes
