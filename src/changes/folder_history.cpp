/*
 * Keeps one on/off choice as a small JSON object in the data folder. Reading and saving derive the
 * same path, and nothing is cached, so a saved choice takes effect at the next read. The cleanup
 * builds its prefix from the same file name, so it must stay in step with how the atomic write
 * names its temporaries.
 */
#include "changes/folder_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_write.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/temporary_files.h"
#include "base/text.h"

namespace quarro::changes {
namespace {

constexpr std::string_view kFileName = "folder-history.json";

// Why the file's text is not a setting, or nullopt when it is one.
std::optional<std::string> unreadable_setting(const std::string& text, bool& enabled) {
  if (!is_valid_utf8(text)) return "it is not UTF-8 text";
  const auto parsed = parse_json(text, RepeatedNames::KeepLast);
  if (!parsed) return fmt::format("it is not JSON ({})", parsed.error());
  if (!parsed->is_object()) return "it is not a JSON object";
  const nlohmann::json& value = *parsed;
  const auto found = value.find("enabled");
  // Strict about the type: 1 or "true" in quotes is refused, and enabled stays untouched on every
  // refusal.
  if (found == value.end() || !found->is_boolean()) return "it has no true or false \"enabled\"";
  enabled = found->get<bool>();
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> folder_history_path(const std::filesystem::path& data_folder) {
  if (data_folder.empty()) return std::nullopt;
  return data_folder / kFileName;
}

bool folder_history_enabled(const std::filesystem::path& data_folder, const std::function<void(std::string_view)>& warn) {
  auto path = folder_history_path(data_folder);
  if (!path) return true;
  const auto text = read_regular_file(*path, Links::Follow, 4096);
  // Only a missing file means the default; any other read error goes on to the warning and off.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return true;
  bool enabled = false;
  // Empty only when the text parsed and enabled was filled in, so read and parse failures share
  // one warning.
  const auto why = text ? unreadable_setting(*text, enabled) : std::optional<std::string>(text.error().message());
  if (!why) return enabled;
  const std::string line =
      fmt::format("folder history is off: {} could not be read as the setting, because {}", path->string(), *why);
  if (warn) {
    warn(line);
  } else {
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
  }
  return false;
}

std::expected<void, std::string> set_folder_history(const std::filesystem::path& data_folder, bool enabled) {
  auto path = folder_history_path(data_folder);
  if (!path) return std::unexpected(std::string("no app data dir"));
  const std::string text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  // Half-written text would fail to parse and turn the history off, hence the atomic write.
  if (auto written = write_file_atomic(*path, text, AtomicWriteOptions{.owner_only = true}); !written)
    return std::unexpected(fmt::format("could not save the folder-history setting: {}", written.error().message()));
  return {};
}

std::size_t remove_folder_history_temporaries(const std::filesystem::path& data_folder) {
  if (data_folder.empty()) return 0;
  // The name write_file_atomic gives its temporary (temporary_name), up to its random part.
  const std::string prefix = fmt::format(".{}.quarro-", kFileName);
  std::error_code ec;
  std::filesystem::directory_iterator entries(data_folder, ec);
  std::size_t removed = 0;
  // A folder that cannot be opened gives 0; an error while advancing ends the walk with the count
  // so far.
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::filesystem::path path = entries->path();
    struct stat info {};
    // The setting itself lacks the prefix's leading dot, so it never matches. As lstat does not
    // follow links, a matching symbolic link is left in place.
    if (path.filename().native().starts_with(prefix) && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::unlink(path.c_str()) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace quarro::changes
