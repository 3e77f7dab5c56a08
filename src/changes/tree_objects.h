// git object ids computed in this process, and tree objects written from index entries as
// `git write-tree` writes them: a session's sweep then needs no git process to learn its tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "changes/git_index.h"

namespace quarro::changes {

// Loose objects written into a repository's object folder. Object ids have oid_bytes: 20 (SHA-1)
// or 32 (SHA-256). Written as git writes them: read-only for all (folders 0777 before the umask), or,
// for a repository kept private (core.sharedRepository 0600), read-only for the owner in 0700 folders.
class ObjectWriter {
 public:
  ObjectWriter(std::filesystem::path objects, std::size_t oid_bytes, bool private_objects = false);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter();

  std::size_t oid_bytes() const { return oid_bytes_; }
  // The object's id bytes; it is written unless a loose object of that id is already there.
  // nullopt when it could not be written.
  std::optional<std::string> store(std::string_view type, std::string_view body);

 private:
  bool compress(std::string_view object);

  std::filesystem::path objects_;
  std::size_t oid_bytes_;
  bool private_objects_;
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::string compressed_;
};

// The folders of a tree, by path from the top ("a/b/"), with the bytes of their own trees' ids.
using FolderIds = std::unordered_map<std::string, std::string>;

// The hex id of the tree holding these entries (in index order), every tree object written as
// `git write-tree` would; nullopt when one could not be written. `folders`, when given, gets the
// id of every folder in it.
std::optional<std::string> write_tree_objects(ObjectWriter& objects, const TreeEntries& entries,
                                              FolderIds* folders = nullptr);
// The hex id write_tree_objects gives these entries, with nothing written; nullopt for an unknown id size.
std::optional<std::string> tree_id(const TreeEntries& entries, std::size_t oid_bytes);

// Where a loose object of this hex id lies in an objects folder.
std::filesystem::path loose_object_path(const std::filesystem::path& objects, std::string_view hex);

// The bytes of a lower-case hex object id; nullopt for anything else.
std::optional<std::string> bytes_of_hex(std::string_view hex);

// The entries of two trees where they can differ: the old tree's, read from the repository's loose
// objects, and the new entries, each less the folders whose tree is the same on both sides (as the
// new tree's `folders` name them). Compared, the two give the same changes as the whole trees, and
// a folder left alike is never read. nullopt when an object needed is not a loose object here
// (packed, say, or in another object store) or is damaged: the caller then asks git.
struct DifferingParts {
  TreeEntries old_part, new_part;
};
std::optional<DifferingParts> differing_parts(const std::filesystem::path& objects, std::string_view old_tree,
                                              const TreeEntries& new_entries, const FolderIds& folders,
                                              std::size_t oid_bytes);

// The id git gives the file's bytes as a blob, read as they are (no filter or line-ending
// conversion); nullopt when the file cannot be read.
std::optional<std::string> raw_blob_id(const std::string& path, std::size_t oid_bytes);
// The same for an open regular file, read from its start whatever its offset.
std::optional<std::string> raw_blob_id_of(int fd, std::size_t oid_bytes);

}  // namespace quarro::changes
