// The person's OpenCode rules read back as OpenCode itself reads them: its settings files merged in its
// order, its wildcards, the agents and saved answers that would run commands unasked, and where each
// such setting lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarro::runners {

// One rule of the person's OpenCode settings: requests of `kind` whose pattern matches get `action`.
struct OpencodeRule {
  std::string kind;
  std::string pattern;
  std::string action;  // "allow", "ask" or "deny"
  bool operator==(const OpencodeRule&) const = default;
};

// OpenCode's wildcards: "*" any text, "?" one character; a pattern ending in " *" also matches
// without that ending.
bool opencode_wildcard_match(std::string_view text, std::string_view pattern);
// The action of the last rule that matches, as OpenCode reads its rules; nothing when none does.
std::optional<std::string> opencode_rule_action(const std::vector<OpencodeRule>& rules, std::string_view kind,
                                                std::string_view pattern);

namespace opencode_detail {

// The folder OpenCode reads the person's global settings from, whatever else it is told:
// $XDG_CONFIG_HOME/opencode, else ~/.config/opencode; nothing without either.
std::optional<std::filesystem::path> opencode_global_folder();
// The person's own OPENCODE_CONFIG_DIR, whose settings OpenCode reads after the global ones; the
// runner names its own folder there in its place.
std::optional<std::filesystem::path> opencode_person_config_dir();

// What a server of the runner is given: its settings file and their permission block, which is given
// again, last, through OPENCODE_CONFIG_CONTENT and OPENCODE_PERMISSION; and the person's own rules,
// for quarro's judgement to keep what they refuse.
struct OpencodeSettings {
  nlohmann::ordered_json file;
  nlohmann::ordered_json permission;
  std::vector<OpencodeRule> rules;
  // Each settings file that is there but cannot be read, with why: "{path} is not valid JSON: …".
  std::vector<std::string> unreadable;
};

// The person's global settings (config.json, opencode.json and opencode.jsonc of `global`, then
// opencode.json and opencode.jsonc of `person_config_dir`, merged in that order as OpenCode merges
// them: objects member by member at every depth, in the order written), with the rules of the project's own settings files (opencode.json and opencode.jsonc of `project`
// and of its .opencode folder) and then `permission_variable` (the person's OPENCODE_PERMISSION) over
// them. A `tools` block counts as OpenCode counts it: a tool turned on allows it, one turned off
// denies it, an agent's or mode's under its own permission block and the top-level one under every
// other. Under quarro's rules no rule answers a request unasked: every agent's and mode's own rules
// have "allow" made "ask" and keep "deny"; the permission block holds bare actions, "deny" for a kind
// the person refuses whole and "ask" for every other kind named and for the five always asked about.
// Files are read as OpenCode reads them, comments and trailing commas allowed; one that is there
// but cannot be read, or holds no object, adds nothing and is named in `unreadable`.
OpencodeSettings opencode_settings(const std::optional<std::filesystem::path>& global,
                                   const std::optional<std::filesystem::path>& project,
                                   const std::optional<std::string>& permission_variable,
                                   const std::optional<std::filesystem::path>& person_config_dir = std::nullopt);

// Every agent that OpenCode, by the rules it resolved, would let run some shell command without
// asking: its `/agent` answer (each agent's rules in the order it reads them) or its `/api/agent`
// answer (the rules its sessions act on, which read the folder's own settings after quarro's).
std::vector<std::string> agents_running_commands_unasked(const nlohmann::json& agents);

// An answer of "always" the person once gave OpenCode itself, which it keeps in its own data for a
// project (every folder outside a repository shares the one called "global").
struct SavedAnswer {
  std::string action;
  std::string resource;
  std::string project;
};

// The saved answers in OpenCode's `/api/permission/saved` answer that let some shell command run
// without asking: its sessions read each as an allow after every configured rule, so only a refusal
// of the command could outrank it.
std::vector<SavedAnswer> saved_answers_running_commands(const nlohmann::json& saved);

// The folder OpenCode keeps its own data in (sessions, saved answers): $XDG_DATA_HOME/opencode, else
// ~/.local/share/opencode; nothing without either.
std::optional<std::filesystem::path> opencode_data_folder();

// Where the person's OpenCode settings may be: settings files, the managed folder's first, and the
// folders whose `agent` and `agents` subfolders hold agents of their own files.
struct OpencodeSettingsPlaces {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> agent_folders;
};
OpencodeSettingsPlaces opencode_settings_places(const std::optional<std::filesystem::path>& global,
                                                const std::filesystem::path& project, const std::filesystem::path& managed);

// Which setting in `places` lets `agent` (or every agent) run shell commands unasked: "`{path}` in
// {file}", or an agent file's path; nothing when none says so.
std::optional<std::string> setting_running_commands(const OpencodeSettingsPlaces& places, std::string_view agent);

}  // namespace opencode_detail
}  // namespace quarro::runners
