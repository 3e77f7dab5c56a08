#include "runners/opencode_rules.h"

#include <cctype>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/text.h"

namespace quarro::runners {

namespace {

namespace fs = std::filesystem;

}  // namespace

bool opencode_wildcard_match(std::string_view text, std::string_view pattern) {
  // A pattern ending in " *" also matches the command alone.
  if (pattern.size() >= 2 && pattern.ends_with(" *") && opencode_wildcard_match(text, pattern.substr(0, pattern.size() - 2)))
    return true;
  // Greedy matching with one point to go back to: linear in practice, never exponential.
  std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::string> opencode_rule_action(const std::vector<OpencodeRule>& rules, std::string_view kind,
                                                std::string_view pattern) {
  for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule)
    if (opencode_wildcard_match(kind, rule->kind) && opencode_wildcard_match(pattern, rule->pattern)) return rule->action;
  return std::nullopt;
}

namespace opencode_detail {

namespace {

using Settings = nlohmann::ordered_json;

// OpenCode's merge: objects member by member at every depth, anything else replaced; a member keeps
// the place it was first given, which matters, as OpenCode reads its rules in order and the last
// that matches decides.
void merge_settings(Settings& into, const Settings& from) {
  for (const auto& [key, value] : from.items()) {
    auto at = into.find(key);
    if (at != into.end() && at->is_object() && value.is_object()) merge_settings(*at, value);
    else into[key] = value;
  }
}

// Settings files are small; a larger one is not the person's settings.
constexpr std::size_t kSettingsLimit = 1 << 20;

// The text without the commas that JSONC allows before a closing bracket or brace (comments and
// strings are kept as they are): JSON with comments, which the parser reads, as OpenCode reads it.
std::string without_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Where the comment starting at `i` ends (one past it), or `i` when none starts there.
  const auto comment_end = [&](std::size_t i) {
    if (i + 1 >= text.size() || text[i] != '/') return i;
    if (text[i + 1] == '/') {
      const auto end = text.find('\n', i);
      return end == std::string_view::npos ? text.size() : end;
    }
    if (text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      return end == std::string_view::npos ? text.size() : end + 2;
    }
    return i;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (const auto end = comment_end(i); end != i) {
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == ',') {
      std::size_t next = i + 1;
      while (next < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[next]))) ++next;
        else if (const auto end = comment_end(next); end != next) next = end;
        else break;
      }
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
        ++i;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// One settings file: nothing when it is not there, an object when it reads as one, else why not.
std::expected<std::optional<Settings>, std::string> read_settings(const fs::path& file) {
  const auto text = read_regular_file(file, Links::Follow, kSettingsLimit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory)
      return std::nullopt;
    return std::unexpected(fmt::format("{} could not be read: {}", file.string(), text.error().message()));
  }
  try {
    auto parsed = Settings::parse(without_trailing_commas(*text), nullptr, true, true);
    if (!parsed.is_object()) return std::unexpected(fmt::format("{} does not hold a JSON object", file.string()));
    return parsed;
  } catch (const Settings::exception& error) {
    return std::unexpected(fmt::format("{} is not valid JSON: {}", file.string(), error.what()));
  }
}

// A permission block as OpenCode reads it: a bare action stands for every kind.
Settings as_block(const Settings& permission) {
  if (permission.is_string()) return Settings{{"*", permission}};
  return permission.is_object() ? permission : Settings::object();
}

Settings stricter_action(const Settings& action) {
  return action.is_string() && action.get<std::string>() == "allow" ? Settings("ask") : action;
}

// Every "allow" of a block becomes "ask", in place; every other action stays as it is.
Settings stricter_block(const Settings& permission) {
  const Settings block = as_block(permission);
  Settings out = Settings::object();
  for (const auto& [kind, rule] : block.items()) {
    if (!rule.is_object()) {
      out[kind] = stricter_action(rule);
      continue;
    }
    Settings patterns = Settings::object();
    for (const auto& [pattern, action] : rule.items()) patterns[pattern] = stricter_action(action);
    out[kind] = std::move(patterns);
  }
  return out;
}

// A `tools` block as OpenCode reads it: each tool turned on is "allow", each turned off "deny" (write,
// edit and patch all stand for "edit"); the members of `permission` then go over them.
Settings tools_as_permission(const Settings& tools, const Settings& permission) {
  Settings out = Settings::object();
  for (const auto& [tool, on] : tools.items()) {
    if (!on.is_boolean()) continue;
    const bool edits = tool == "write" || tool == "edit" || tool == "patch";
    out[edits ? std::string("edit") : tool] = on.get<bool>() ? "allow" : "deny";
  }
  const Settings over = as_block(permission);
  for (const auto& [kind, rule] : over.items()) out[kind] = rule;
  return out;
}

// One file's agents and modes as OpenCode reads them, each `tools` block made part of its permission
// block, in place: OpenCode does so file by file, before it merges them.
void read_agent_tools(Settings& file) {
  for (const auto* group : {"agent", "mode"}) {
    const auto agents = file.find(group);
    if (agents == file.end() || !agents->is_object()) continue;
    for (auto& [name, agent] : agents->items()) {
      if (!agent.is_object()) continue;
      const auto tools = agent.find("tools");
      if (tools == agent.end() || !tools->is_object()) continue;
      agent["permission"] = tools_as_permission(*tools, agent.contains("permission") ? agent["permission"] : Settings::object());
    }
  }
}

// The members of a project's settings that hold rules: its permission and tools blocks and its
// agents' and modes' permission blocks.
Settings rules_of(const Settings& settings) {
  Settings out = Settings::object();
  for (const auto* block : {"permission", "tools"})
    if (const auto found = settings.find(block); found != settings.end()) out[block] = *found;
  for (const auto* group : {"agent", "mode"}) {
    const auto agents = settings.find(group);
    if (agents == settings.end() || !agents->is_object()) continue;
    for (const auto& [name, agent] : agents->items())
      if (agent.is_object() && agent.contains("permission")) out[group][name]["permission"] = agent.at("permission");
  }
  return out;
}

// The permission block given at start: every kind the person names and the five always asked
// about, each a bare action: "deny" where the person's rule for the kind (or for every kind) is a
// bare "deny", else "ask". Patterns are left to quarro's judgement, which reads the person's own.
Settings quarro_permission(const Settings& person) {
  std::string every = "ask";
  if (const auto all = person.find("*"); all != person.end() && all->is_string() && all->get<std::string>() == "deny")
    every = "deny";
  Settings out = Settings::object();
  for (const auto& [kind, rule] : person.items())
    out[kind] = rule.is_string() && rule.get<std::string>() == "deny" ? "deny" : kind == "*" ? every : "ask";
  for (const auto kind : kFiveKinds)
    if (!out.contains(kind)) out[std::string(kind)] = every;
  return out;
}

// A block's rules in the order OpenCode reads them.
void add_rules(std::vector<OpencodeRule>& rules, const Settings& permission) {
  const Settings block = as_block(permission);
  for (const auto& [kind, rule] : block.items()) {
    if (rule.is_string()) rules.push_back({kind, "*", rule.get<std::string>()});
    else if (rule.is_object())
      for (const auto& [pattern, action] : rule.items())
        if (action.is_string()) rules.push_back({kind, pattern, action.get<std::string>()});
  }
}

}  // namespace

std::optional<fs::path> opencode_global_folder() {
  const auto set = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  if (auto config = set("XDG_CONFIG_HOME")) return fs::path(*config) / "opencode";
  if (auto home = set("HOME")) return fs::path(*home) / ".config" / "opencode";
  return std::nullopt;
}

std::optional<fs::path> opencode_person_config_dir() {
  const char* value = std::getenv("OPENCODE_CONFIG_DIR");
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

OpencodeSettings opencode_settings(const std::optional<fs::path>& global, const std::optional<fs::path>& project,
                                   const std::optional<std::string>& permission_variable,
                                   const std::optional<fs::path>& person_config_dir) {
  Settings settings = Settings::object();
  OpencodeSettings out;
  const auto read = [&](const fs::path& file) -> std::optional<Settings> {
    auto got = read_settings(file);
    if (!got) out.unreadable.push_back(std::move(got.error()));
    if (got && *got) read_agent_tools(**got);
    return got ? std::move(*got) : std::nullopt;
  };
  if (global)
    for (const auto* name : {"config.json", "opencode.json", "opencode.jsonc"})
      if (auto file = read(*global / name)) merge_settings(settings, *file);
  if (person_config_dir)
    for (const auto* name : {"opencode.json", "opencode.jsonc"})
      if (auto file = read(*person_config_dir / name)) merge_settings(settings, *file);
  if (project)
    for (const auto& folder : {*project, *project / ".opencode"})
      for (const auto* name : {"opencode.json", "opencode.jsonc"})
        if (auto file = read(folder / name)) merge_settings(settings, rules_of(*file));
  Settings person = as_block(settings.contains("permission") ? settings["permission"] : Settings::object());
  if (permission_variable) {
    auto parsed = Settings::parse(*permission_variable, nullptr, false);
    if (!parsed.is_discarded()) merge_settings(person, as_block(parsed));
  }
  // The top-level `tools` block lies under every permission block, as OpenCode reads it last of all.
  if (const auto tools = settings.find("tools"); tools != settings.end() && tools->is_object()) {
    Settings under = tools_as_permission(*tools, Settings::object());
    merge_settings(under, person);
    person = std::move(under);
  }
  // The person's own rules as the session's agent reads them, before any is made stricter.
  add_rules(out.rules, person);
  for (const auto* group : {"agent", "mode"})
    if (const auto agents = settings.find(group); agents != settings.end() && agents->is_object())
      if (const auto build = agents->find(kOpencodeAgent); build != agents->end() && build->is_object() && build->contains("permission"))
        add_rules(out.rules, build->at("permission"));
  for (const auto* group : {"agent", "mode"}) {
    const auto agents = settings.find(group);
    if (agents == settings.end() || !agents->is_object()) continue;
    for (auto& [name, agent] : agents->items())
      if (agent.is_object() && agent.contains("permission")) agent["permission"] = stricter_block(agent["permission"]);
  }
  out.permission = quarro_permission(stricter_block(person));
  settings["permission"] = out.permission;
  out.file = std::move(settings);
  return out;
}

std::vector<std::string> agents_running_commands_unasked(const nlohmann::json& agents) {
  std::vector<std::string> out;
  // The session API's answer holds its agents in `data`, each rule naming its kind `action`, its
  // pattern `resource` and its answer `effect`; the older one is a bare list of `permission` rules.
  const bool rules_by_action = agents.is_object();
  const auto& list = rules_by_action ? agents.value("data", nlohmann::json()) : agents;
  if (!list.is_array()) return out;
  const char* kind_key = rules_by_action ? "action" : "permission";
  const char* pattern_key = rules_by_action ? "resource" : "pattern";
  const char* answer_key = rules_by_action ? "effect" : "action";
  for (const auto& agent : list) {
    if (!agent.is_object()) continue;
    const auto rules = agent.find(rules_by_action ? "permissions" : "permission");
    if (rules == agent.end() || !rules->is_array()) continue;
    // The last rule that matches decides: an "allow" for shell commands holds for some command
    // unless a later rule for every command takes it back.
    bool allowed = false;
    for (const auto& rule : *rules) {
      if (!rule.is_object()) continue;
      const auto kind = rule.value(kind_key, std::string());
      const auto pattern = rule.value(pattern_key, std::string());
      if (!opencode_wildcard_match("bash", kind)) continue;
      if (rule.value(answer_key, std::string()) == "allow") allowed = true;
      else if (pattern == "*") allowed = false;
    }
    if (allowed) out.push_back(agent.value(rules_by_action ? "id" : "name", std::string("?")));
  }
  return out;
}

std::vector<SavedAnswer> saved_answers_running_commands(const nlohmann::json& saved) {
  std::vector<SavedAnswer> out;
  const auto list = saved.is_object() ? saved.value("data", nlohmann::json()) : nlohmann::json();
  if (!list.is_array()) return out;
  for (const auto& answer : list) {
    if (!answer.is_object()) continue;
    const auto action = answer.value("action", std::string());
    if (!opencode_wildcard_match("bash", action)) continue;
    out.push_back({action, answer.value("resource", std::string()), answer.value("projectID", std::string())});
  }
  return out;
}

std::optional<fs::path> opencode_data_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) return fs::path(data) / "opencode";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share" / "opencode";
  return std::nullopt;
}

std::optional<std::string> setting_running_commands(const OpencodeSettingsPlaces& places, std::string_view agent) {
  const auto allows = [](const Settings& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) return value.get<std::string>() == "allow";
    if (!value.is_object()) return false;
    for (const auto& [pattern, action] : value.items())
      if (action.is_string() && action.get<std::string>() == "allow") return true;
    return false;
  };
  // The member of a `tools` or `permission` block of `holder` that lets shell commands run, as its path.
  const auto in_holder = [&](const Settings& holder, const std::string& at) -> std::optional<std::string> {
    for (const auto* block : {"permission", "tools"}) {
      const auto found = holder.find(block);
      if (found == holder.end()) continue;
      if (found->is_string() && allows(*found)) return at + block;
      if (!found->is_object()) continue;
      for (const auto& [kind, value] : found->items())
        if (opencode_wildcard_match("bash", kind) && allows(value)) return fmt::format("{}{}.{}", at, block, kind);
    }
    return std::nullopt;
  };
  for (const auto& file : places.files) {
    const auto read = read_settings(file);
    if (!read || !*read) continue;
    const Settings& settings = **read;
    for (const auto* group : {"mode", "agent"})
      if (const auto agents = settings.find(group); agents != settings.end() && agents->is_object())
        if (const auto one = agents->find(std::string(agent)); one != agents->end() && one->is_object())
          if (auto path = in_holder(*one, fmt::format("{}.{}.", group, agent))) return fmt::format("`{}` in {}", *path, file.string());
    if (auto path = in_holder(settings, "")) return fmt::format("`{}` in {}", *path, file.string());
  }
  // An agent of its own file: its rules are in the file's header.
  for (const auto& folder : places.agent_folders)
    for (const auto* sub : {"agent", "agents"})
      if (std::error_code ignored; fs::is_regular_file(folder / sub / fmt::format("{}.md", agent), ignored))
        return (folder / sub / fmt::format("{}.md", agent)).string();
  return std::nullopt;
}

OpencodeSettingsPlaces opencode_settings_places(const std::optional<fs::path>& global, const fs::path& project,
                                                const fs::path& managed) {
  OpencodeSettingsPlaces out;
  // The managed folder first: it is read after quarro's settings, which cannot outrank it.
  for (const auto* name : {"opencode.json", "opencode.jsonc"}) out.files.push_back(managed / name);
  for (const auto& folder : {project, project / ".opencode"})
    for (const auto* name : {"opencode.json", "opencode.jsonc"}) out.files.push_back(folder / name);
  // OpenCode also reads the settings files of the folders above the project's, up to the repository's
  // top or, outside one, the root.
  for (auto folder = project.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    for (const auto* name : {"opencode.json", "opencode.jsonc"}) out.files.push_back(folder / name);
    if (folder == folder.root_path()) break;
  }
  if (global)
    for (const auto* name : {"config.json", "opencode.json", "opencode.jsonc"}) out.files.push_back(*global / name);
  const auto person_folder = opencode_person_config_dir();
  if (person_folder)
    for (const auto* name : {"opencode.json", "opencode.jsonc"}) out.files.push_back(*person_folder / name);
  out.agent_folders.push_back(project / ".opencode");
  if (global) out.agent_folders.push_back(*global);
  if (person_folder) out.agent_folders.push_back(*person_folder);
  if (const char* home = std::getenv("HOME"); home && *home) out.agent_folders.push_back(fs::path(home) / ".opencode");
  return out;
}

}  // namespace opencode_detail
}  // namespace quarro::runners
