// The person's data taken out: the data-folder report, a database copy, a JSON Lines file, and
// the check whether an export would land inside a folder agents work in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/history_db.h"

namespace quarro::vault {

struct DataFolderReport {
  std::string path;
  std::uint64_t db_bytes = 0;
  std::uint64_t log_bytes = 0;
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  std::int64_t schema_version = 0;
};

// The folder's file sizes and the counts of the history its connections open.
std::expected<DataFolderReport, std::string> data_folder_info(const std::filesystem::path& data_folder,
                                                              const store::ConnectionFactory& connections);

// Whether `path` lies inside `folder`, component by component (/a/b holds /a/b/c, not /a/bc).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The stored workspace of a conversation that contains the (expanded) path, if any.
std::expected<std::optional<std::string>, std::string> export_would_land_in_workspace(
    const store::ConnectionFactory& connections, std::string_view path);

// Writes a copy of the whole history made by the engine to a new file (0600); answers its size.
std::expected<std::uint64_t, std::string> export_data_snapshot(const store::ConnectionFactory& connections,
                                                               std::string_view path);

// Writes every conversation with its messages as one JSON line each to a new file (0600); answers its size.
std::expected<std::uint64_t, std::string> export_data_jsonl(const store::ConnectionFactory& connections,
                                                            std::string_view path);

}  // namespace quarro::vault
