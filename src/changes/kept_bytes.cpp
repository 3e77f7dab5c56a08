/*
 * Finds which tracked folder holds a file, has git store the file's bytes there as a blob, and
 * hands back where that blob lies only if its id is one the caller expected. Storing comes before
 * the comparison, so the id that is checked belongs to the very bytes that were kept.
 */
#include "changes/kept_bytes.h"

#include <algorithm>

#include "changes/git_command.h"
#include "changes/repositories.h"

namespace quarro::changes {

namespace fs = std::filesystem;

std::expected<SnapshotBlob, std::string> keep_file_bytes(const fs::path& file, const fs::path& workspace,
                                                         const fs::path& data_folder,
                                                         const std::vector<std::string>& ids) {
  std::optional<TrackedFolders> tracked;
  try {
    tracked = snapshot_folders(workspace, data_folder);
  } catch (...) {
    tracked.reset();
  }
  // Points into `tracked`, which must outlive it; where several folders hold the file, the last
  // one in the list wins.
  const VersionedFolder* holder = nullptr;
  if (tracked)
    for (const auto& folder : tracked->folders)
      if (relative_below(file, folder.root) || relative_below(file, folder.policy_root)) holder = &folder;
  if (!holder) return std::unexpected(std::string("no repository tracks its folder (folder history is off)"));
  // The bytes as they are, with no filter of the person's repository applied: what an undo puts back.
  const auto id = run_git(git_call(holder->root, holder->shadow, {"hash-object", "-w", "--no-filters", "--", file.string()}));
  if (!id) return std::unexpected(std::string("git could not store a copy (is the disk full?)"));
  if (std::ranges::find(ids, *id) == ids.end())
    return std::unexpected(std::string("it changed while quarro was keeping a copy"));
  return SnapshotBlob{holder->root, holder->shadow, *id};
}

}  // namespace quarro::changes
