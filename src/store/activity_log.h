// The activity log: one JSON line per stored turn, appended to turns.jsonl in the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/turn_model.h"

namespace quarro::store {

inline constexpr const char* kActivityLogName = "turns.jsonl";

// One line's object: members in their fixed order, the optional ones only when the request has them.
nlohmann::ordered_json turn_record_json(const AppendTurnRequest& request, std::string_view status,
                                        const std::optional<std::string>& error, std::string_view at);

// Appends one whole line under a process-wide lock, creating the file with mode 0600. The caller
// decides what a failure means; a stored turn is never undone by it.
std::expected<void, std::string> append_turn_record(const std::filesystem::path& folder, const AppendTurnRequest& request,
                                                    std::string_view status, const std::optional<std::string>& error);

}  // namespace quarro::store
