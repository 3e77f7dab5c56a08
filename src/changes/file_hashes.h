// A session's memory of the ids of its files' bytes, by their stat: a file git's stat data cannot
// vouch for (an entry git marks racily clean, a file git may have stored converted) is read once, and
// again only once its stat has moved.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace quarro::changes {

class FileHashes {
 public:
  // The id git gives the file's bytes as a blob, read as they are (raw_blob_id); `info` is the
  // file's lstat, taken after the second `since_s` of the realtime clock began. The id is remembered
  // for that stat only when the file had last changed before that second: any later change then
  // moves its stat, where a change within the same tick of the file system's clock might not.
  std::optional<std::string> blob_id(const std::string& path, const struct stat& info, std::size_t oid_bytes,
                                     std::int64_t since_s);
  // How many files were read to learn their ids.
  std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  // A file is named by its inode: the id belongs to the bytes it holds, whatever path led to it.
  struct Inode {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const Inode&) const = default;
  };
  struct InodeHash {
    std::size_t operator()(const Inode& inode) const { return std::hash<std::uint64_t>{}(inode.ino * 31 + inode.dev); }
  };
  struct Known {
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::uint8_t length = 0;
    std::array<char, 32> id{};
  };
  // Looked up from the threads of one look over the index at once: one lock each would make them wait in turn.
  static constexpr std::size_t kShards = 16;
  // A shard that would hold more forgets what it holds (2^20 files in all, about 100 MB): files
  // replaced again and again leave their old inodes behind.
  static constexpr std::size_t kMostPerShard = std::size_t{1} << 16;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<Inode, Known, InodeHash> known;
  };
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> reads_{0};
};

// What this process has learnt of its files' ids, kept from one session to the next: a later session
// in the same repository reads again only the files whose stat has moved since. An id belongs to an
// inode's bytes, whichever repository or path led to it, so one memory serves every session.
std::shared_ptr<FileHashes> remembered_file_hashes();

}  // namespace quarro::changes
