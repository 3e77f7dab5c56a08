// The words this port uses where the design names another desktop's things.
#pragma once

namespace quarro::platform::wording {

// "on this Mac" and the like.
inline constexpr const char* kThisComputer = "this computer";
inline constexpr const char* kYourComputer = "your computer";
inline constexpr const char* kOperatingSystem = "Linux";
inline constexpr const char* kFileManager = "file manager";
inline constexpr const char* kKeyring = "keyring";
// Shown where the person is told where their data lives by default.
inline constexpr const char* kDefaultDataFolderShown = "~/.local/share/quarroworks";

}  // namespace quarro::platform::wording
