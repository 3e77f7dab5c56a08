// The person's choice whether folders without a repository of their own get a shadow history.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quarro::changes {

std::optional<std::filesystem::path> folder_history_path();

// Read afresh at every call; anything but a readable {"enabled": <bool>} means on.
bool folder_history_enabled();

// Errors: "no app data dir", "could not save the folder-history setting: {}".
std::expected<void, std::string> set_folder_history(bool enabled);

}  // namespace quarro::changes
