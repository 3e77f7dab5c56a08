// Replacing the history with a converted copy of itself: count, export, verify, make room, swap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.h"
#include "store/history_db.h"

namespace quarro::vault {

inline constexpr const char* kConvertingName = "quarro.db.converting";
inline constexpr const char* kSupersededPrefix = "quarro.db.superseded-";
inline constexpr const char* kReplacedPrefix = "quarro.db.replaced-";
inline constexpr const char* kLockedPrefix = "quarro.db.locked-";

// Rows per table of the main schema, SQLite's own tables left out, ordered by name byte by byte.
using TableCounts = std::map<std::string, std::int64_t>;

// Errors: "list tables: {}", "table name: {}", "count {}: {}".
std::expected<TableCounts, std::string> count_table_rows(const store::Connection& connection);
// Error: "read user_version: {}".
std::expected<int, std::string> read_user_version(const store::Connection& connection);
// PRAGMA wal_checkpoint(TRUNCATE); an error when SQLite fails it or reports it blocked.
std::expected<void, std::string> checkpoint_wal(const store::Connection& connection);

// Writes the whole history behind the connection to target: encrypted under key_hex (64 digits),
// plain without one. The caller removes target after a failure.
std::expected<void, std::string> export_converted_copy(const store::Connection& connection,
                                                       const std::filesystem::path& target,
                                                       std::optional<std::string_view> key_hex);

// Proves the copy holds the source's tables, row counts and schema version. The mismatch texts
// are meant for the person. A copy the person picked is checked read-only.
std::expected<void, std::string> verify_converted_copy(const TableCounts& source_counts, int source_version,
                                                       const std::filesystem::path& copy,
                                                       std::optional<std::string_view> key_hex,
                                                       store::OpenMode mode = store::OpenMode::ReadWrite);

// The person's text when `available` bytes cannot hold two copies of `size` bytes, else nullopt.
std::optional<std::string> free_space_refusal(std::uint64_t size, std::uint64_t available);
// Refuses when the folder's file system lacks room for a second copy; a failed query passes.
std::expected<void, std::string> ensure_free_space(const std::filesystem::path& folder, std::uint64_t size);

// The current UTC time as "%Y%m%d-%H%M%S".
std::string utc_stamp();

// Puts new_file in place of data_folder/quarro.db, keeping the old history (and its side files)
// under set_aside_name. quarro.db is never missing: the old files get the set-aside names as hard
// links, the synced new file (0600) is renamed over quarro.db, the folder synced, and only then
// are the old side-file names removed. The old history's log is emptied first through a
// connection of open_history_db; a log that stays non-empty refuses. Answers the set-aside path.
std::expected<std::filesystem::path, std::string> swap_in_database(const std::filesystem::path& data_folder,
                                                                   const std::filesystem::path& new_file,
                                                                   std::string_view set_aside_name);

// The size of a file in bytes, 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace quarro::vault
