/*
 * Finds, in one parsed command, the word that gives git a risky setting, and returns it as a view,
 * or nullopt when there is none. Two scans cover settings made for a single run, first in
 * environment assignments, then in git's options before the sub-command; the third covers `git
 * config` storing one. They share no state. The views point into the text behind the Part, which
 * must outlive them.
 */
#include "guard/decision_parts.h"

#include "base/text.h"
#include "guard/word_lists.h"

namespace quarro::guard::decision_parts {

std::optional<std::string_view> git_alias_setting(const Part& part) {
  // An alias, an included file that may define any, or a folder of hooks that git's commands run.
  auto is_alias = [](std::string_view setting) {
    // Git ignores case in section and key names, so `Alias.co=push` is compared as `alias.co`.
    std::string lower = ascii_lower(setting.substr(0, setting.find('=')));
    return (lower.size() > 6 && lower.starts_with("alias.")) || lower.starts_with("include.") ||
           lower.starts_with("includeif.") || lower == "core.hookspath";
  };
  for (auto a : part.view.assignments) {
    if (a.starts_with("GIT_CONFIG_KEY_") && a.find('=') != std::string_view::npos && is_alias(a.substr(a.find('=') + 1)))
      return a;
    if (a.starts_with("GIT_CONFIG_PARAMETERS=") &&
        (ascii_lower(a).find("alias.") != std::string::npos || ascii_lower(a).find("include") != std::string::npos ||
         ascii_lower(a).find("core.hookspath") != std::string::npos))
      return a;
  }
  // Variables are checked before the program's name, since they also reach a git that another
  // program starts.
  if (part.name != "git") return std::nullopt;
  const auto& w = part.view.words;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "-c" && i + 1 < w.size()) {
      if (is_alias(w[++i])) return w[i];
      continue;
    }
    if (w[i] == "--config-env" && i + 1 < w.size()) {
      if (is_alias(w[++i])) return w[i];
      continue;
    }
    if (w[i].starts_with("--config-env=") && is_alias(w[i].substr(13))) return w[i].substr(13);
    // The next word is the option's value; unless skipped, the folder in `-C dir` would pass for
    // the sub-command and end the scan.
    if (in({"-C", "--git-dir", "--work-tree", "--namespace"}, w[i])) ++i;
    else if (!w[i].starts_with('-')) break;
  }
  return std::nullopt;
}

std::optional<std::string_view> stored_git_alias(const Part& part) {
  if (part.name != "git" || find_subcommand(part.view) != "config") return std::nullopt;
  const auto& w = part.view.words;
  // A key counts when a value follows it: `git config alias.co checkout` returns `alias.co`, while
  // `git config --get alias.co` ends on the key and gives nullopt.
  for (std::size_t i = 1; i + 1 < w.size(); ++i)
    if (!w[i + 1].starts_with('-') && ((w[i].size() > 6 && ascii_lower(w[i].substr(0, 6)) == "alias.") ||
                                       ascii_lower(w[i]).starts_with("include") ||
                                       ascii_lower(w[i]) == "core.hookspath"))
      return w[i];
  return std::nullopt;
}

std::optional<std::string_view> git_gc_expiry_setting(const Part& part) {
  // A value that isn't known counts as an expiry.
  auto expiry = [](std::string_view key, std::optional<std::string_view> value) {
    std::string lower = ascii_lower(key);
    return lower.starts_with("gc.") && lower.find("expire") != std::string::npos &&
           (!value || ascii_lower(*value) != "never");
  };
  std::vector<std::string_view> assignments = part.view.assignments;
  // These take assignments as arguments, so the words after the name join the list.
  if (in({"export", "declare", "typeset", "env", "local", "readonly"}, part.name))
    assignments.insert(assignments.end(), part.view.words.begin() + 1, part.view.words.end());
  for (auto a : assignments) {
    auto eq = a.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = a.substr(0, eq), value = a.substr(eq + 1);
    if (name.starts_with("GIT_CONFIG_KEY_")) {
      // Key and value pair up by suffix: `GIT_CONFIG_KEY_0` looks for `GIT_CONFIG_VALUE_0=`, and
      // the last one given wins.
      std::string value_name = "GIT_CONFIG_VALUE_" + std::string(name.substr(15)) + "=";
      std::optional<std::string_view> given;
      for (auto b : assignments)
        if (b.starts_with(value_name)) given = b.substr(value_name.size());
      if (expiry(value, given)) return a;
    }
    if (name == "GIT_CONFIG_PARAMETERS") {
      std::string lower = ascii_lower(value);
      if (lower.find("gc.") != std::string::npos && lower.find("expire") != std::string::npos &&
          lower.find("never") == std::string::npos)
        return a;
    }
  }
  if (part.name != "git") return std::nullopt;
  const auto& w = part.view.words;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view setting;
    // What follows the key here names a variable, not the value, so expiry gets nullopt.
    if (w[i] == "--config-env" && i + 1 < w.size()) setting = w[++i];
    else if (w[i].starts_with("--config-env=")) setting = w[i].substr(13);
    else if (w[i] == "-c" || w[i] == "-C" || w[i] == "--git-dir" || w[i] == "--work-tree" || w[i] == "--namespace") {
      // judge_git reads the gc expiry of `-c` itself.
      ++i;
      continue;
    } else if (!w[i].starts_with('-')) break;
    if (!setting.empty() && expiry(setting.substr(0, setting.find('=')), std::nullopt)) return setting;
  }
  return std::nullopt;
}

}  // namespace quarro::guard::decision_parts
