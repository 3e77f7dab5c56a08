// The home folder, and the expansion of a leading "~" in paths that people type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarro {

// HOME, when it is set, not empty and UTF-8; the one place that reads it, so every caller agrees.
std::optional<std::string> home_folder();

// "~" becomes HOME and "~/rest" becomes HOME + "/rest"; "~user", paths without a leading
// tilde, and every path while HOME is unset, empty or not UTF-8 come back unchanged.
std::string expand_home(std::string_view path);

}  // namespace quarro
