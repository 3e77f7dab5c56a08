// A file's bytes kept as a blob of the repository that tracks its folder, before a Write replaces
// bytes too many to hold in the ledger, so that the Write can still be undone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "changes/ledger.h"

namespace quarro::changes {

// Stores the file as it is now in the object store of the repository that tracks `workspace` (its
// own, or the shadow repository under `data_folder`), checked against `ids` (FileChange::before_ids:
// the file as the caller found it). The error says why not, for the person: no repository tracks the
// folder, the disk is full, or the file changed meanwhile.
std::expected<SnapshotBlob, std::string> keep_file_bytes(const std::filesystem::path& file,
                                                         const std::filesystem::path& workspace,
                                                         const std::filesystem::path& data_folder,
                                                         const std::vector<std::string>& ids);

}  // namespace quarro::changes
