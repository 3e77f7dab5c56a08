// The person's choice whether folders without a repository of their own get a shadow history.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quarro::changes {

// nullopt when no data folder was given.
std::optional<std::filesystem::path> folder_history_path(const std::filesystem::path& data_folder);

// Read afresh at every call; anything but a readable {"enabled": <bool>} means on.
bool folder_history_enabled(const std::filesystem::path& data_folder);

// Errors: "no app data dir", "could not save the folder-history setting: {}".
std::expected<void, std::string> set_folder_history(const std::filesystem::path& data_folder, bool enabled);

}  // namespace quarro::changes
