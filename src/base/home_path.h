// Expansion of a leading "~" in paths that people type.
#pragma once

#include <string>
#include <string_view>

namespace quarro {

// "~" becomes HOME and "~/rest" becomes HOME + "/rest"; "~user", paths without a leading
// tilde, and every path while HOME is unset, empty or not UTF-8 come back unchanged.
std::string expand_home(std::string_view path);

}  // namespace quarro
