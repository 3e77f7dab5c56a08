// The guard's path services: real locations through symbolic links, confinement to the
// workspace, credential material recognised by path, and the file a tool call targets.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarro::guard {

inline constexpr int kMaxSymlinkHops = 40;

// The absolute path `path` really designates, read relative to `base` (an absolute folder),
// following symbolic links one component at a time. A path that does not exist resolves to
// its existing resolved prefix joined lexically with the rest. Fails only past 40 link hops:
// "`{}` exceeds 40 symlink hops — treating it as a loop rather than guessing where it points".
std::expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& base,
                                                               const std::filesystem::path& path);

// The resolved path when it lies inside `root` (the root itself included), else
// "`{}` resolves to `{}`, which is outside the workspace `{}`"; hop-limit errors unchanged.
std::expected<std::filesystem::path, std::string> confine_to_workspace(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path);

// Start-up hands over the program's data folder, so that everything in it counts as sensitive;
// until it does (and after an empty path) only the tables name its files.
void set_data_folder(const std::filesystem::path& folder);

// What kind of credential material the path names ("SSH key material", "an environment file
// (holds API keys)", …), or nullopt. Reads no file; the program's own data folder counts.
std::optional<std::string_view> classify_sensitive_path(std::string_view path);

// The names the sensitive-path tables know (folders, files, pairs, key-file prefixes, dotted
// forms), for matching a pattern against; and the extensions that mark key files.
const std::vector<std::string>& sensitive_names();
const std::vector<std::string_view>& sensitive_extensions();

// The file a tool call works on (`file_path`, `path` or `notebook_path` by tool), when the
// member is a non-empty string.
std::optional<std::string> tool_target_path(std::string_view tool, const nlohmann::json& input);

// The key per-folder settings are stored under: the canonical path when it can be made,
// else the text as given; invalid UTF-8 becomes U+FFFD.
std::string workspace_key(std::string_view folder);

}  // namespace quarro::guard
