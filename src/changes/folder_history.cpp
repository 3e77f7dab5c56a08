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
#include "platform/data_folder.h"

namespace quarro::changes {

std::optional<std::filesystem::path> folder_history_path() {
  auto folder = platform::data_folder();
  if (!folder) return std::nullopt;
  return *folder / "folder-history.json";
}

bool folder_history_enabled() {
  auto path = folder_history_path();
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

std::expected<void, std::string> set_folder_history(bool enabled) {
  auto path = folder_history_path();
  if (!path) return std::unexpected(std::string("no app data dir"));
  const std::string text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  if (auto written = write_file_atomic(*path, text); !written)
    return std::unexpected(fmt::format("could not save the folder-history setting: {}", written.error().message()));
  return {};
}

}  // namespace quarro::changes
