// OpenCode's own configuration file, and adding the local Ollama to it as a provider.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rw_guarded.h"
#include "gateway/provider.h"

namespace quarro::runners {

// Written as "$schema" into a configuration file this system makes: QUARRO_OPENCODE_SCHEMA_URL when
// set and not blank, else OpenCode's published schema address.
inline constexpr const char* kOpencodeSchemaUrl = "https://opencode.ai/config.json";
std::string opencode_schema_url();

// Where the file is and what a new one starts with.
struct OpencodeConfigPlace {
  std::optional<std::string> home;  // nullopt: "no HOME directory"
  std::string schema_url = kOpencodeSchemaUrl;
};
OpencodeConfigPlace opencode_config_place();  // from the process's environment

// HOME joined with ".config/opencode/opencode.json".
std::expected<std::filesystem::path, std::string> opencode_config_path(const OpencodeConfigPlace& place);

// Two-space pretty JSON, every object's members in byte order of their names, no final line feed.
std::string opencode_config_text(const nlohmann::json& config);

// Creates the missing folders, then replaces the file whole through a temporary beside it (a failed
// write leaves the old file as it was); a replaced file keeps its mode, and a linked one stays a link
// to the file written. Answers the path.
std::expected<std::filesystem::path, std::string> write_opencode_config(const nlohmann::json& config,
                                                                       const OpencodeConfigPlace& place);

struct OpencodeSetupResult {
  bool wrote = false;
  std::string path;
  std::vector<std::string> models;
  std::string message;
};
nlohmann::ordered_json opencode_setup_to_json(const OpencodeSetupResult& result);

// The Ollama provider's known model ids (no discovery), holding the providers' read lock only to copy them.
std::expected<std::vector<std::string>, std::string> ollama_model_ids(const RwGuarded<gateway::ProviderList>& providers);

// Adds an "ollama" provider serving those models to OpenCode's configuration, keeping every other
// member; a file that already has one, or that is not a readable JSON object, is left as it is.
std::expected<OpencodeSetupResult, std::string> setup_opencode_local(const RwGuarded<gateway::ProviderList>& providers,
                                                                     const OpencodeConfigPlace& place);

}  // namespace quarro::runners
