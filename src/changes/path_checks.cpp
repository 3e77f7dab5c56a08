/*
 * Supplies path checks that refuse by default: no path is confined to a root, whatever the
 * arguments.
 */
#include "changes/path_checks.h"

#include <fmt/format.h>

namespace quarro::changes {

PathChecks refuse_all_paths() {
  return PathChecks{
      .confine = [](const std::filesystem::path& root, const std::filesystem::path& path)
          -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(fmt::format("`{}` cannot be checked against the workspace `{}` yet", path.string(),
                                           root.string()));
      },
      .classify_sensitive = [](const std::string&) -> std::optional<std::string> {
        // A value here means sensitive, so every path text is classed as such.
        return std::string("a file quarro cannot check yet");
      },
  };
}

}  // namespace quarro::changes
