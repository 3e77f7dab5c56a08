/*
 * Hands change tracking the guard's own confinement and sensitive-path checks as two lambdas,
 * copying each description into a string the receiver owns.
 */
#include "guard/change_checks.h"

#include "guard/paths.h"

namespace quarro::guard {

changes::PathChecks guard_path_checks() {
  return {
      [](const std::filesystem::path& root, const std::filesystem::path& path) { return confine_to_workspace(root, path); },
      [](const std::string& path) -> std::optional<std::string> {
        if (auto kind = classify_sensitive_path(path)) return std::string(*kind);
        return std::nullopt;
      },
  };
}

}  // namespace quarro::guard
