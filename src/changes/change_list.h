// The person's view of the ledger: the listing of a folder's changes, row by row.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "changes/ledger.h"

namespace quarro::changes {

struct ChangeRow {
  std::string path;
  std::string label;
  std::string project;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  bool undone = false;
  bool created = false;
  bool deleted = false;
  std::uint64_t at = 0;
  bool stale = false;
};

// A row's path as the page holds it and hands it back: the path itself where it is UTF-8; otherwise
// "bytes:" and the path with every byte that is not part of UTF-8 text, and every "%", as "%" and two
// hex digits. No path that is text starts so, as every recorded path starts with "/".
std::string path_key(std::string_view path);
// The path a key stands for: the key itself, or the bytes a "bytes:" key spells (nullopt when it is
// not one path_key could give).
std::optional<std::string> path_of_key(std::string_view key);

nlohmann::ordered_json change_row_json(const ChangeRow& row);

// Whether the file no longer holds what the record says the agent left.
bool is_change_stale(const std::string& path, const FileChange& change);

// Marks superseded every record under the folder whose file no longer holds what the agent left:
// whoever changed it since, the agent's next change to it starts from there.
void supersede_stale_records(ChangeLedger& ledger, const std::string& workspace);

// Rows of every record under the folder, in path order; empty when the lock is broken.
std::vector<ChangeRow> scan_ledger(ChangeLedger& ledger, const std::string& workspace);

// The answer of list_changes: rows, source ("git", "quarro" or "none"), projects and note.
nlohmann::ordered_json list_changes(ChangeLedger& ledger, const std::string& workspace,
                                    const std::filesystem::path& data_folder);

}  // namespace quarro::changes
