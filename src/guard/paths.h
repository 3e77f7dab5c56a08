// The guard's path services: real locations through symbolic links, confinement to the
// workspace, credential material recognised by path, and the file a tool call targets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarro::guard {

inline constexpr int kMaxSymlinkHops = 40;

// While one is alive on a thread, each entry `resolve_path` looks at on that thread is read from
// the file system once: a decision judges one reading of the workspace, however many of its words
// name the same folders. Scopes nest; the outermost one's end forgets what was read.
class LookupScope {
 public:
  LookupScope();
  ~LookupScope();
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;
  // The reading alive on this thread: a number no earlier one had, or 0 outside every scope. What
  // else a decision reads (a folder's listing, a settings file) is kept for as long as it stays.
  static std::uint64_t current();
};

// The absolute path `path` really designates, read relative to `base` (an absolute folder),
// following symbolic links one component at a time. A path that does not exist resolves to
// its existing resolved prefix joined lexically with the rest. Fails past 40 link hops
// ("`{}` exceeds 40 symlink hops — treating it as a loop rather than guessing where it points"),
// and, as the system would, when the path goes on after an existing entry that is not a folder
// ("file/..", "file/x", "file/"): "`{}` goes on past the file `{}`: Not a directory (os error 20)".
std::expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& base,
                                                               const std::filesystem::path& path);

// The resolved path when it lies inside `root` (the root itself included), else
// "`{}` resolves to `{}`, which is outside the workspace `{}`"; hop-limit errors unchanged.
std::expected<std::filesystem::path, std::string> confine_to_workspace(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path);

// At most this many distinct invisible characters are named in a refusal; more are shown as "…".
inline constexpr std::size_t kMaxInvisibleListed = 8;

// "The path holds invisible characters (U+200B, U+202E), so quarro will not use it." for a path
// holding any character of `is_invisible_character`, naming each distinct one in order of first
// appearance; nullopt for a path without any.
std::optional<std::string> invisible_characters_complaint(std::string_view path);

// The check of every path a tool call names: refused when it holds invisible characters, else
// `confine_to_workspace`.
std::expected<std::filesystem::path, std::string> confine_tool_path(const std::filesystem::path& root,
                                                                    const std::filesystem::path& path);

// The path a tool call will touch, as the person is shown it: resolved against `root` as the call
// will resolve it, relative to `root` when inside it ("." for the root itself). A path that does not
// resolve, or holds invisible characters, is shown as given; those characters are left for the caller
// to escape after cutting.
std::string shown_tool_path(const std::filesystem::path& root, std::string_view path);

// Start-up hands over the program's data folder, so that everything in it counts as sensitive;
// until it does (and after an empty path) only the tables name its files.
void set_data_folder(const std::filesystem::path& folder);

// What kind of credential material the path names ("SSH key material", "an environment file
// (holds API keys)", …), or nullopt. Reads no file; the program's own data folder counts.
std::optional<std::string_view> classify_sensitive_path(std::string_view path);

// A place under the home folder that holds credential material, by its path from the home.
struct CredentialPlace {
  std::string_view home_relative;  // ".ssh", ".cargo/credentials.toml", …
  std::string_view description;
};
// The table of those places: what the guard refuses by path, and what confinement hides.
std::span<const CredentialPlace> credential_places();
// The same as absolute paths for `home` (the places need not exist), then where the person's
// variables move them (XDG_CONFIG_HOME, GNUPGHOME, KUBECONFIG, …), followed by the data folder
// start-up handed over and the desktop keyring's folder, when known.
std::vector<std::filesystem::path> credential_paths(const std::filesystem::path& home);

// What kind of credential material a path reaches as the kernel resolves it from `base`: its
// own text classified, then with /dev/fd and /dev/std* read as the /proc/self entries they are
// (every process folder counts), then with every link followed.
std::optional<std::string_view> classify_reached_path(const std::filesystem::path& base, std::string_view path);

// When `folder` (resolved, absolute) is "/", /proc, or a folder holding one of `places` (as
// `credential_paths` gives them), what it holds; a recursive read of it takes that along.
std::optional<std::string_view> holds_credential_place(const std::filesystem::path& folder,
                                                       const std::vector<std::filesystem::path>& places);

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
