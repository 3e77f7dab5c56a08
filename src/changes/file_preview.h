// The read-only preview of a file inside a conversation's folder, under the agents' path checks.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "changes/path_checks.h"
#include "store/shared_db.h"

namespace quarro::changes {

inline constexpr std::size_t kPeekBytes = 65536;

// {path, name, text, truncated}. Reads at most kPeekBytes, and only a regular file reached
// without following any symbolic link.
std::expected<nlohmann::ordered_json, std::string> peek_file_blocking(const std::string& workspace,
                                                                      const std::string& path,
                                                                      const PathChecks& checks);

// The conversation's folder from the history, then peek_file_blocking.
std::expected<nlohmann::ordered_json, std::string> peek_file(const store::SharedDb& db,
                                                             const std::string& conversation_id,
                                                             const std::string& path, const PathChecks& checks);

}  // namespace quarro::changes
