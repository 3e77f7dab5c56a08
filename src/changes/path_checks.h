// The guard's two path checks, handed down to change tracking, which sits below the guard.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quarro::changes {

struct PathChecks {
  // (workspace root, path) → the resolved path inside the root, or the refusal text.
  std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&,
                                                                  const std::filesystem::path&)>
      confine;
  // path text → what kind of credential material it is, or nullopt for an ordinary file.
  std::function<std::optional<std::string>(const std::string&)> classify_sensitive;
};

}  // namespace quarro::changes
