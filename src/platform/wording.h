// The words this port uses where the design names another desktop's things.
#pragma once

namespace quarro::platform::wording {

// "on this Mac" and the like.
inline constexpr const char* kThisComputer = "this computer";
inline constexpr const char* kYourComputer = "your computer";
inline constexpr const char* kOperatingSystem = "Linux";
inline constexpr const char* kFileManager = "file manager";
inline constexpr const char* kKeyring = "keyring";
// Why a key could not be kept in the keyring, when the keyring itself answered.
inline constexpr const char* kKeyringLocked =
    "The keyring is locked, so quarro could not keep the key there. Unlock it (your login password usually "
    "opens it) when it asks, then try again.";
inline constexpr const char* kKeyringHasNoPlace =
    "The keyring has no place to keep keys yet. Make a default keyring in your keyring manager (such as "
    "Passwords and Keys), then try again.";
// Shown where the person is told where their data lives by default.
inline constexpr const char* kDefaultDataFolderShown = "~/.local/share/quarroworks";

}  // namespace quarro::platform::wording
