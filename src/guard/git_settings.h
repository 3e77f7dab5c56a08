// Which files hold the git settings a command could change for the repository's gits.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarro::guard {

// The files the repository's settings include by path, as written ("path = …"), read up to a
// bound, and again only when the settings file changes; looked at once per decision.
const std::vector<std::string>& included_settings_files(const std::filesystem::path& root);

// The git settings files a command may write: the repository's own and its worktree's, the
// person's global ones, and the files those include by path.
bool is_git_settings_file(const std::filesystem::path& root, const std::filesystem::path& resolved);

}  // namespace quarro::guard
