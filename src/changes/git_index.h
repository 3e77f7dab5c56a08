// git's index file read in this process: the entries a tree would be written from, with the stat
// data git compares against the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::changes {

// One file, link or submodule of a tree, as `ls-tree -r` lists it.
struct TreeEntry {
  std::string path;  // from the top of the repository, as git keeps it (not necessarily UTF-8)
  std::uint32_t mode = 0;
  std::string oid;  // the object id's bytes: 20, or 32 in a SHA-256 repository

  bool operator==(const TreeEntry&) const = default;
};

// Every entry of a tree, ordered by path bytes: the order of git's index and of its tree diffs.
using TreeEntries = std::vector<TreeEntry>;

inline constexpr std::uint32_t kTypeBits = 0170000;
inline constexpr std::uint32_t kRegularFile = 0100000;
inline constexpr std::uint32_t kSymbolicLink = 0120000;
inline constexpr std::uint32_t kSubmodule = 0160000;
inline constexpr std::uint32_t kFolderTree = 0040000;  // a tree within a tree

// An index entry with the stat fields git keeps for it, each cut to its low 32 bits as git stores it.
struct IndexRecord {
  TreeEntry entry;
  std::uint32_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0, ino = 0, uid = 0, gid = 0, size = 0;
  // Marked assume-unchanged or skip-worktree: git neither compares nor re-adds it.
  bool left_alone = false;
  // "Racily clean": the file changed no earlier than the second its stat was taken, so a later
  // change in that second may have left the stat as it is. git reads such a file again.
  bool racy = false;
  bool intent_to_add = false;
};

struct IndexFile {
  std::vector<IndexRecord> records;  // in path order
};

// The first record whose path is `path` or sorts after it.
std::vector<IndexRecord>::const_iterator first_record_from(const std::vector<IndexRecord>& records,
                                                           std::string_view path);
// The record of exactly this path, or null.
const IndexRecord* find_record(const std::vector<IndexRecord>& records, std::string_view path);
// Whether any record lies under this folder path ("a/b/").
bool has_records_under(const std::vector<IndexRecord>& records, std::string_view folder_path);

// nullopt for any index that does not hold its entries plainly: unmerged entries, a split or sparse
// index, an unknown version or a damaged file.
std::optional<IndexFile> read_index_file(const std::filesystem::path& index, std::size_t oid_bytes);

// The entries of an index file as write-tree would store them (intent-to-add entries left out);
// nullopt where read_index_file gives it.
std::optional<TreeEntries> read_index_entries(const std::filesystem::path& index, std::size_t oid_bytes);

}  // namespace quarro::changes
