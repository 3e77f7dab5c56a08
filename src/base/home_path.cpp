#include "base/home_path.h"

#include <cstdlib>

#include "base/text.h"

namespace quarro {

std::optional<std::string> home_folder() {
  // HOME is bytes on Linux; a value that is not UTF-8 counts as unset rather than being
  // spliced into paths that later travel as JSON text. An empty one would turn "~/x" into "/x".
  const char* home = std::getenv("HOME");
  if (!home || !*home || !is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

std::string expand_home(std::string_view path) {
  auto home = home_folder();
  if (!home) return std::string(path);
  if (path == "~") return *home;
  if (path.starts_with("~/")) return *home + "/" + std::string(path.substr(2));
  return std::string(path);
}

}  // namespace quarro
