#include "changes/folder_history.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"

namespace quarro::changes {

std::optional<std::filesystem::path> folder_history_path(const std::filesystem::path& data_folder) {
  if (data_folder.empty()) return std::nullopt;
  return data_folder / "folder-history.json";
}

bool folder_history_enabled(const std::filesystem::path& data_folder) {
  auto path = folder_history_path(data_folder);
  if (!path) return true;
  const auto text = read_file(*path);
  if (!text || !is_valid_utf8(*text)) return true;
  const auto parsed = parse_json(*text, RepeatedNames::KeepLast);
  if (!parsed || !parsed->is_object()) return true;
  const nlohmann::json& value = *parsed;
  const auto enabled = value.find("enabled");
  if (enabled == value.end() || !enabled->is_boolean()) return true;
  return enabled->get<bool>();
}

std::expected<void, std::string> set_folder_history(const std::filesystem::path& data_folder, bool enabled) {
  auto path = folder_history_path(data_folder);
  if (!path) return std::unexpected(std::string("no app data dir"));
  const std::string text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  if (auto written = write_file_atomic(*path, text, AtomicWriteOptions{.owner_only = true}); !written)
    return std::unexpected(fmt::format("could not save the folder-history setting: {}", written.error().message()));
  return {};
}

}  // namespace quarro::changes
