// The person's choice whether folders without a repository of their own get a shadow history.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::changes {

// nullopt when no data folder was given.
std::optional<std::filesystem::path> folder_history_path(const std::filesystem::path& data_folder);

// Read afresh at every call. No data folder or no file means on (the default); a file that cannot be
// read or is not {"enabled": <bool>} means off, since turning history on was never the person's word,
// and `warn` (standard error when not given) is told why.
bool folder_history_enabled(const std::filesystem::path& data_folder,
                            const std::function<void(std::string_view)>& warn = {});

// Errors: "no app data dir", "could not save the folder-history setting: {}".
std::expected<void, std::string> set_folder_history(const std::filesystem::path& data_folder, bool enabled);

// Removes the temporaries a save stopped midway left in the data folder; answers how many went.
std::size_t remove_folder_history_temporaries(const std::filesystem::path& data_folder);

}  // namespace quarro::changes
