// Checks an update package's minisign signature and puts a checked package in place of the program.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarro::desktop {

struct UpdateKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> bytes{};
};

// The updater's key setting: Base64 of a minisign public-key file (comment line, then key line).
std::expected<UpdateKey, std::string> parse_update_key(std::string_view setting);

// `signature`: the text of a minisign signature file. Accepts the plain ("Ed") and the prehashed
// ("ED", BLAKE2b-512) forms; the key id must match, and the trusted comment must be the signed one.
// Answers the trusted comment.
std::expected<std::string, std::string> verify_update_signature(std::string_view package, std::string_view signature,
                                                                const UpdateKey& key);

// True when `a` is a newer dotted version than `b` ("1.10.0" > "1.9.3"); a leading "v" is ignored.
bool is_newer_version(std::string_view a, std::string_view b);

// Puts `package` in place of the program at `binary` after checking its signature: an exclusive
// temporary file beside it, 0600 until checked, then 0755, synced and renamed over it. Any failure
// leaves `binary` as it was.
std::expected<void, std::string> install_update(const std::filesystem::path& binary, std::string_view package,
                                                std::string_view signature, const UpdateKey& key);

// Whether the program's file and its folder can be replaced by this user.
bool can_replace(const std::filesystem::path& binary);

inline constexpr std::string_view kPackageManagerText = "Updates for this copy of quarro come from your package manager.";

}  // namespace quarro::desktop
