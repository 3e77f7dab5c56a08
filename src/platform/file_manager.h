// Shows a file in the desktop's file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quarro::platform {

// Asks the file manager over D-Bus (org.freedesktop.FileManager1 ShowItems) to show the file
// selected; when none answers, opens its folder with xdg-open. Error: the system's text.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace quarro::platform
