// Which files hold the git settings a command could change for the repository's gits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::guard {

// The files the repository's settings include by path, as written ("path = …"), read up to a
// bound, and again only when the settings file changes; looked at once per decision.
const std::vector<std::string>& included_settings_files(const std::filesystem::path& root);

// The git settings files a command may write: the repository's own and its worktree's, the
// person's global ones, and the files those include by path.
bool is_git_settings_file(const std::filesystem::path& root, const std::filesystem::path& resolved);

// A repository's hooks folder (".git/hooks", a worktree's or submodule's), or a path inside it:
// what is written there runs on git's own commands, a commit's push among them.
bool is_git_hook(const std::filesystem::path& resolved);

// What a write to `resolved` changes of the repository's gits, for the reason that asks first: a
// settings file (aliases, gc expiry) or a hook; nullopt for any other file.
std::optional<std::string_view> git_control_file(const std::filesystem::path& root,
                                                 const std::filesystem::path& resolved);

}  // namespace quarro::guard
