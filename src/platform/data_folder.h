// Where the core keeps its files, made on demand and kept private to the user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quarro::platform {

// The data folder: QUARRO_DATA_DIR when set and not blank, else the default folder.
// Each call creates it when missing (mode 0700) and tightens it to 0700 when this
// user owns it. Errors: "HOME is not set", "create app data dir: {}".
std::expected<std::filesystem::path, std::string> data_folder();

// Where data_folder() is, without creating it; nullopt when HOME is unset and nothing else names it.
std::optional<std::filesystem::path> data_folder_location();

// The default folder, whatever QUARRO_DATA_DIR says: $XDG_DATA_HOME/quarroworks, else
// $HOME/.local/share/quarroworks; nullopt when HOME is unset and XDG_DATA_HOME is not absolute.
std::optional<std::filesystem::path> default_data_folder();

}  // namespace quarro::platform
