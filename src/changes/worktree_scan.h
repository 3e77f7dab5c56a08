// A work tree's changes since a private index, found in this process: entries whose stat no longer
// matches their file, and names that appeared in folders since they were last read. A session's
// sweep hands git only these paths instead of re-adding the whole folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "changes/git_command.h"
#include "changes/file_hashes.h"
#include "changes/git_index.h"
#include "changes/repositories.h"

namespace quarro::changes {

// What changes when a name in a folder is added, removed or renamed.
struct FolderStamp {
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  std::uint64_t ino = 0, dev = 0;
  bool operator==(const FolderStamp&) const = default;
};

enum class NameKind : std::uint8_t { File, Link, Folder, Other };

struct ListedName {
  std::string name;
  NameKind kind = NameKind::File;
  auto operator<=>(const ListedName&) const = default;
};

struct FolderListing {
  FolderStamp stamp;
  // Last changed over a second before it was read, so that any later change moves the stamp; a
  // folder changed just before may change again within the same tick of the file system's clock.
  bool settled = false;
  std::vector<ListedName> names;  // sorted; ".git" left out
};

struct WorktreeState {
  // By path under the tracked folder: "" for the folder itself, "src/" for one in it. Folders git
  // ignores, and embedded repositories, are not read.
  std::map<std::string, FolderListing> listings;
  // The files outside the tree that hold ignore rules or the settings naming them; any change
  // means a full walk.
  std::vector<std::optional<FolderStamp>> rule_files;
};

// Whether paths are ignored, as git decides it, asked of one `check-ignore` process in rounds.
class IgnoreRules {
 public:
  // `default_excludes` as SnapshotSettings has it.
  IgnoreRules(const VersionedFolder& folder, std::vector<std::pair<std::string, std::string>> config,
              bool default_excludes);
  IgnoreRules(const IgnoreRules&) = delete;
  IgnoreRules& operator=(const IgnoreRules&) = delete;
  ~IgnoreRules();

  // One answer per path (relative to the tracked folder), in order; nullopt when git could not answer.
  std::optional<std::vector<bool>> ignored(const std::vector<std::string>& paths);

  // Whether a rule from outside the tree's own ".gitignore" files may apply: core.excludesFile is
  // set, or the repository's exclude file, the user's ignore file or a ".gitignore" in a folder
  // above holds a line that is no comment. Where none does and the tree holds no ".gitignore",
  // git ignores nothing and need not be asked. Read when first asked, after the rule files' stamps.
  bool rules_outside_tree();

 private:
  const VersionedFolder& folder_;
  bool default_excludes_;
  std::optional<bool> rules_outside_tree_;
  GitCall call_;
  std::optional<ChildProcess> child_;
  std::optional<PipeReader> reader_;
  bool failed_ = false;
};

struct WorktreeChanges {
  // Tracked paths, relative to the tracked folder, whose file may no longer match the entry: git
  // reads each again. Submodules and intent-to-add entries are always here.
  std::vector<std::string> stale;
  // Files and links in no entry and not ignored, found in folders read this time.
  std::vector<std::string> untracked;
  WorktreeState state;
};

// `previous` null: every folder is read and every name in no entry is a candidate. Otherwise only
// folders whose stamp moved are read again, and only their new names are candidates; a change to
// a ".gitignore" or to a rule file turns it into a full walk. nullopt when git could not judge a name.
// A file whose stat cannot say it is unchanged is read through `hashes`.
std::optional<WorktreeChanges> scan_worktree(const VersionedFolder& folder, const IndexFile& index,
                                             const WorktreeState* previous, IgnoreRules& rules, FileHashes& hashes);

// The tracked files under the folder whose stat the entry holds but whose bytes are not the entry's
// blob: git stored them converted (line endings, a filter, $Id$, an encoding). Each such file is
// read, unless `hashes` already knows its bytes' id for its stat.
std::vector<std::string> entries_stored_otherwise(const VersionedFolder& folder, const IndexFile& index,
                                                  FileHashes& hashes);

// Whether an attribute file could apply to the folder: a ".gitattributes" among the entries or the
// names read, or the repository's, the user's or the system's. Attributes can make git store a file
// other than as its bytes (line endings, filters, $Id$, encodings).
bool attribute_files_present(const VersionedFolder& folder, const IndexFile& index, const WorktreeState& worktree);

class ObjectWriter;

// The records with these paths (relative to the tracked folder) brought up to date from the work
// tree, as `git update-index --add --remove --replace` does where no attribute or setting
// converts content: a file's bytes, or a link's target, stored as a blob, and its stat kept; a
// path that is gone, or is now a folder, leaves the index. nullopt when a file could not be read
// or stored, or the result would hold a file and a folder of one name.
std::optional<IndexFile> refresh_records(const VersionedFolder& folder, IndexFile index,
                                         const std::vector<std::string>& paths, ObjectWriter& objects);

}  // namespace quarro::changes
