// What the installed Codex offers, read from its own folder (codex_home_folder) without starting it:
// the models of its model cache and the slash commands (built-in and the person's prompts).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarro::runners {

struct CodexModel {
  std::string id;    // the cache entry's slug
  std::string name;  // its display name, else the slug
  bool operator==(const CodexModel&) const = default;
};
nlohmann::ordered_json codex_model_to_json(const CodexModel& model);

inline constexpr std::string_view kCodexBuiltinCommands[] = {
    "clear",       "compact",  "diff",   "model",    "init",  "mcp",      "skills",    "agent",
    "subagents",   "rename",   "archive", "delete",  "permissions", "approve", "memories", "plugins",
    "hooks",       "mention",  "copy",   "vim",      "keymap", "experimental", "feedback", "logout",
    "exit",        "apps",     "import", "ide",      "setup-default-sandbox", "sandbox-add-read-dir"};

// The listed entries of codex_folder/models_cache.json by priority (file order among equals, entries
// without an integer priority last); empty when there is no folder or the file cannot be had.
std::vector<CodexModel> list_codex_models(const std::optional<std::filesystem::path>& codex_folder);

// The 30 built-in names, then the name of every "*.md" in codex_folder/prompts in folder order.
std::vector<std::string> list_codex_commands(const std::optional<std::filesystem::path>& codex_folder);

}  // namespace quarro::runners
