#include "platform/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Creates each missing component with mode 0700, so a new data folder is private from its first moment.
std::expected<void, std::string> create_private_dirs(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(fmt::format("create app data dir: {}", os_error_text(errno)));
  }
  struct stat info{};
  if (stat(folder.c_str(), &info) != 0) return std::unexpected(fmt::format("create app data dir: {}", os_error_text(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("create app data dir: {}", os_error_text(EEXIST)));
  return {};
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Tightens the folder to 0700, but never a folder someone else owns, nor / or the home folder
// itself: an override pointed at one of those must not change its owner's permissions.
void tighten(const fs::path& folder) {
  struct stat info{};
  if (stat(folder.c_str(), &info) != 0 || info.st_uid != geteuid()) return;
  if (same_file(folder, "/")) return;
  if (auto home = env_text("HOME"); home && same_file(folder, *home)) return;
  if ((info.st_mode & 07777) != 0700) chmod(folder.c_str(), 0700);
}

}  // namespace

std::optional<fs::path> default_data_folder() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "quarroworks";
  auto home = env_text("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / ".local" / "share" / "quarroworks";
}

std::optional<fs::path> data_folder_location() {
  if (auto override_dir = env_text("QUARRO_DATA_DIR"); override_dir && !is_blank(*override_dir)) return fs::path(*override_dir);
  return default_data_folder();
}

std::expected<fs::path, std::string> data_folder() {
  auto location = data_folder_location();
  if (!location) return std::unexpected(std::string("HOME is not set"));
  const fs::path folder = std::move(*location);
  QUARRO_TRY(create_private_dirs(folder));
  tighten(folder);
  return folder;
}

}  // namespace quarro::platform
