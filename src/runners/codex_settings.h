// What the installed Codex's own settings say that the runner must keep to, read from the files Codex
// itself reads: where its folder is, the MCP servers the person and the machine configured, and
// whether they turned the sandbox's network off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::runners {

// Codex's own folder: CODEX_HOME when it is set and not blank, else HOME/.codex; nullopt without either.
std::optional<std::filesystem::path> codex_home_folder();

struct CodexSettingsPlaces {
  std::optional<std::filesystem::path> home;     // Codex's own folder (codex_home_folder)
  std::filesystem::path system = "/etc/codex";   // the machine's settings, below the person's
};

struct CodexSettings {
  std::vector<std::string> mcp_servers;  // every server a file names, once each, in byte order
  bool network_off = false;              // a file sets sandbox_workspace_write.network_access = false
  std::vector<std::string> unreadable;   // "{file}: {why}" for each file that is there but cannot be read
};

// The machine's files, the person's config.toml, and the profile that one of them selects (as a
// [profiles.<name>] table or a <name>.config.toml beside config.toml). A folder's own .codex files
// are not read: in the folders where they would count, Codex is told not to read them either.
CodexSettings read_codex_settings(const CodexSettingsPlaces& places);

// `text` as a TOML basic string, quotes included.
std::string toml_quoted(std::string_view text);

}  // namespace quarro::runners
