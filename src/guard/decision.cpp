#include "guard/decision.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/text.h"
#include "base/home_path.h"
#include "guard/git_settings.h"
#include "guard/path_patterns.h"
#include "guard/paths.h"
#include "guard/shell_words.h"
#include "guard/tripwires.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text.append(words[i]);
  }
  return text;
}

// The path a word names once the shell has expanded it ("~", $HOME and $PWD put in place,
// "NAME=~/…" read after the "="), or nullopt when an expansion makes it unknowable.
std::optional<std::string> expanded_path(std::string_view word, bool expands, const fs::path& root) {
  if (auto eq = word.find("=~"); eq != std::string_view::npos) word = word.substr(eq + 1);
  auto home = home_folder();
  return expanded_word(word, expands, home ? std::optional<std::string_view>(*home) : std::nullopt, root.native());
}

// One simple command of a line as the checks below read it. Taken once per decision: the deny
// rules, the tripwires and the allow rules each ask about every part, several times over.
struct Part {
  const SimpleCommand* command;
  CommandView view;       // points into *command
  std::string_view name;  // the program actually started
  std::string text;       // what an allow or deny rule sees: the program and its arguments
};

// The parts of a line: first those the allow rules judge (`readable` of them), then the hidden
// ones only the deny rules and the tripwires judge.
struct Parts {
  std::vector<Part> all;
  std::size_t readable = 0;
};

Parts parts_of(const ShellAnalysis& analysis) {
  Parts parts;
  parts.all.reserve(analysis.commands.size() + analysis.hidden.size());
  for (const auto* list : {&analysis.commands, &analysis.hidden})
    for (const auto& command : *list) {
      CommandView view = view_of(command);
      std::string_view name = program_name(view);
      std::string text = join(view.words);
      parts.all.push_back({&command, std::move(view), name, std::move(text)});
    }
  parts.readable = analysis.commands.size();
  return parts;
}

Tripwire credential_keyring_tripwire() {
  return {"credential-touch", "reads the OS keyring — Quarro's own API keys live there and are never agent-readable"};
}

// git's credential helpers hand out stored passwords and tokens: git credential, every
// credential-* helper, by sub-command or by their own program names.
bool runs_git_credential_helper(const Part& part) {
  if (part.name.starts_with("git-credential")) return true;
  if (part.name != "git") return false;
  std::string_view sub = find_subcommand(part.view);
  return sub == "credential" || sub.starts_with("credential-");
}

// Whether a folder holds a link of that name, from the names of its links read again only when
// the folder changes: one stat per question instead of one lstat per word, and most words name
// nothing at all.
// Each decision looks at the folder once: its words are judged against one reading of it.
bool root_has_link(const fs::path& folder, std::string_view name) {
  struct Seen {
    std::string folder;
    std::tuple<long, long, ino_t> stamp{-1, -1, 0};
    std::uint64_t reading = 0;
    std::vector<std::string> links;
  };
  thread_local Seen seen;
  const std::uint64_t reading = LookupScope::current();
  if (seen.folder == folder.native() && seen.reading == reading && reading != 0)
    return std::find(seen.links.begin(), seen.links.end(), name) != seen.links.end();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  std::tuple<long, long, ino_t> stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ino};
  seen.reading = reading;
  if (seen.folder != folder.native() || seen.stamp != stamp) {
    seen = Seen{folder.native(), stamp, reading, {}};
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (it->is_symlink(error)) seen.links.push_back(it->path().filename().native());
  }
  return std::find(seen.links.begin(), seen.links.end(), name) != seen.links.end();
}

// Whether a word names a link (in `root` for a word without "/"): its target is what a program
// reaches. Only words that can be file operands are looked up: not options, assignments or numbers.
bool is_link(const fs::path& root, std::string_view word) {
  if (word.empty() || word.size() > 4096 || word.starts_with('-') ||
      word.find_first_of(std::string_view("=\0 \t\n", 5)) != std::string_view::npos ||
      word.find_first_not_of("0123456789") == std::string_view::npos)
    return false;
  if (word.find('/') == std::string_view::npos) return root_has_link(root, word);
  struct stat info {};
  return ::lstat((root / std::string(word)).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A word holding an expansion the guard cannot resolve, read as the pattern of what it can
// become (each expansion any text, "/" included) and tried against the credential places and
// names: "~/.ss$@h/id$@_rsa" can spell ~/.ssh/id_rsa. A word of expansions alone spells nothing
// in particular and is left to the other checks.
std::optional<std::string_view> could_spell_credential(std::string_view word, const fs::path& root) {
  std::string pattern;
  bool literal = false;
  std::size_t i = 0;
  auto home = home_folder();
  if (word.starts_with('~') && home && (word.size() == 1 || word[1] == '/')) {
    pattern = *home;
    i = 1;
  }
  while (i < word.size()) {
    char c = word[i];
    if (c == '$') {
      std::size_t end = i + 1;
      if (end < word.size() && word[end] == '{') {
        end = word.find('}', end);
        end = end == std::string_view::npos ? word.size() : end + 1;
      } else if (end < word.size() && word[end] == '(') {
        end = word.find(')', end);
        end = end == std::string_view::npos ? word.size() : end + 1;
      } else {
        while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) || word[end] == '_')) ++end;
        if (end == i + 1 && end < word.size()) ++end;  // $@, $1, $$, …
      }
      if (!pattern.ends_with('*')) pattern += '*';
      i = end;
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
    if (c != '/' && c != '.' && c != '~') literal = true;
    ++i;
  }
  if (!literal) return std::nullopt;
  if (!pattern.starts_with('/')) pattern = (root / pattern).string();
  // The pattern, cut after each of its components, against every credential place: a word that
  // can name a place, or a path inside it.
  std::vector<std::string> prefixes;
  for (std::size_t k = pattern.find('/', 1); k != std::string::npos; k = pattern.find('/', k + 1))
    prefixes.push_back(pattern.substr(0, k));
  prefixes.push_back(pattern);
  for (const auto& place : credential_paths(home ? fs::path(*home) : fs::path()))
    for (const auto& prefix : prefixes)
      if (::fnmatch(prefix.c_str(), place.c_str(), 0) == 0) return classify_sensitive_path(place.native()).value_or("credential material");
  // Its last component against the names that make a file credential material wherever it is.
  std::string last = pattern.substr(pattern.rfind('/') + 1);
  for (const auto& name : sensitive_names())
    if (name.size() > 2 && ::fnmatch(last.c_str(), name.c_str(), FNM_PERIOD) == 0)
      if (auto description = classify_sensitive_path(name)) return description;
  return std::nullopt;
}

// Copies and archives take along what links inside the tree lead to (following them, or making
// links to them): the first link below `folder` that reaches credential material, looked for in
// a bounded walk; `overflow` is set when the walk had to stop first.
std::optional<std::pair<std::string, std::string_view>> credential_link_below(const fs::path& folder,
                                                                             const std::vector<fs::path>& places,
                                                                             bool& overflow) {
  constexpr std::size_t kMaxEntries = 4096;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
  std::size_t seen = 0;
  for (; !error && it != end; it.increment(error)) {
    if (++seen > kMaxEntries) {
      overflow = true;
      return std::nullopt;
    }
    if (!it->is_symlink(error)) continue;
    auto target = resolve_path(it->path().parent_path(), it->path().filename());
    if (!target) continue;
    if (auto description = classify_sensitive_path(target->native())) return std::pair{it->path().string(), *description};
    if (auto description = holds_credential_place(*target, places)) return std::pair{it->path().string(), *description};
  }
  return std::nullopt;
}

// A git alias defined for this run (-c alias.NAME=…, --config-env=alias.NAME=…,
// GIT_CONFIG_KEY_n=alias.NAME): the setting as written, since the command it runs cannot be read.
std::optional<std::string_view> git_alias_setting(const Part& part) {
  // An alias, or an included file that may define any.
  auto is_alias = [](std::string_view setting) {
    std::string lower = ascii_lower(setting.substr(0, setting.find('=')));
    return (lower.size() > 6 && lower.starts_with("alias.")) || lower.starts_with("include.") ||
           lower.starts_with("includeif.");
  };
  for (auto a : part.view.assignments) {
    if (a.starts_with("GIT_CONFIG_KEY_") && a.find('=') != std::string_view::npos && is_alias(a.substr(a.find('=') + 1)))
      return a;
    if (a.starts_with("GIT_CONFIG_PARAMETERS=") &&
        (ascii_lower(a).find("alias.") != std::string::npos || ascii_lower(a).find("include") != std::string::npos))
      return a;
  }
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
    if (in({"-C", "--git-dir", "--work-tree", "--namespace"}, w[i])) ++i;
    else if (!w[i].starts_with('-')) break;
  }
  return std::nullopt;
}

// A git alias stored by `git config [set] alias.NAME VALUE` (any scope or file): later runs of
// `git NAME` hide what they do, a push or a reset among them.
std::optional<std::string_view> stored_git_alias(const Part& part) {
  if (part.name != "git" || find_subcommand(part.view) != "config") return std::nullopt;
  const auto& w = part.view.words;
  for (std::size_t i = 1; i + 1 < w.size(); ++i)
    if (!w[i + 1].starts_with('-') && ((w[i].size() > 6 && ascii_lower(w[i].substr(0, 6)) == "alias.") ||
                                       ascii_lower(w[i]).starts_with("include")))
      return w[i];
  return std::nullopt;
}

// A gc expiry given to the gits a command starts by a route other than -c (which git's own
// judgement reads): --config-env (its value unknown), GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n,
// GIT_CONFIG_PARAMETERS, as assignments or exported.
std::optional<std::string_view> git_gc_expiry_setting(const Part& part) {
  auto expiry = [](std::string_view key, std::optional<std::string_view> value) {
    std::string lower = ascii_lower(key);
    return lower.starts_with("gc.") && lower.find("expire") != std::string::npos &&
           (!value || ascii_lower(*value) != "never");
  };
  std::vector<std::string_view> assignments = part.view.assignments;
  if (in({"export", "declare", "typeset", "env", "local", "readonly"}, part.name))
    assignments.insert(assignments.end(), part.view.words.begin() + 1, part.view.words.end());
  for (auto a : assignments) {
    auto eq = a.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = a.substr(0, eq), value = a.substr(eq + 1);
    if (name.starts_with("GIT_CONFIG_KEY_")) {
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
    if (w[i] == "--config-env" && i + 1 < w.size()) setting = w[++i];
    else if (w[i].starts_with("--config-env=")) setting = w[i].substr(13);
    else if (w[i] == "-c" || w[i] == "-C" || w[i] == "--git-dir" || w[i] == "--work-tree" || w[i] == "--namespace") {
      ++i;
      continue;
    } else if (!w[i].starts_with('-')) break;
    if (!setting.empty() && expiry(setting.substr(0, setting.find('=')), std::nullopt)) return setting;
  }
  return std::nullopt;
}

// Per word of `command`, whether it holds one of its scripts (the script itself, "-e…",
// "--expression=…"), which are judged by the files they name rather than as paths.
std::vector<bool> script_words(const SimpleCommand& command, const ScriptOperands& scripts) {
  std::vector<bool> holds(command.size());
  for (std::size_t index : word_indices(command, scripts.scripts))
    if (index != std::string_view::npos) holds[index] = true;
  return holds;
}

// The process's own streams, named exactly: /dev/fd/N, but not /dev/fd/.. or /dev/stdin/.., which
// lead into the process folders.
bool is_stream_device(std::string_view word) {
  if (in({"/dev/null", "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/tty"}, word)) return true;
  std::string_view fd = word.starts_with("/dev/fd/") ? word.substr(8) : std::string_view();
  return !fd.empty() && fd.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<PolicyDecision> tripwires_of(const fs::path& root, std::string_view text, const Parts& parts,
                                          TrustLevel trust, int depth = 0);

// The tripwires of command lines a program is handed to run (sed's e), read like `sh -c`.
std::optional<PolicyDecision> tripwires_of_text(const fs::path& root, std::string_view text, TrustLevel trust,
                                               int depth, bool unsure) {
  constexpr int kMaxDepth = 4;
  if (depth >= kMaxDepth) return std::nullopt;
  ShellAnalysis analysis = analyze_shell(text, unsure);
  return tripwires_of(root, text, parts_of(analysis), trust, depth + 1);
}

std::optional<PolicyDecision> tripwires_of(const fs::path& root, std::string_view text, const Parts& parts,
                                          TrustLevel trust, int depth) {
  if (parts.all.empty()) return std::nullopt;
  auto deny = [](const Tripwire& t) { return PolicyDecision::deny(t.text()); };
  std::optional<PolicyDecision> remembered_ask;
  bool found_inside = false;
  auto home = home_folder();
  std::optional<std::vector<fs::path>> places;  // taken on first use
  auto credential_places_now = [&]() -> const std::vector<fs::path>& {
    if (!places) places = credential_paths(home ? fs::path(*home) : fs::path());
    return *places;
  };
  std::string root_text = root.string();
  for (const auto& part : parts.all) {
    const SimpleCommand& command = *part.command;
    std::string_view name = part.name;
    if (runs_git_credential_helper(part))
      return deny({"credential-touch", "git's credential helpers hand out stored passwords and tokens"});
    if (name == "security" && std::any_of(command.begin(), command.end(), [](const std::string& w) {
          return in({"export", "dump-keychain", "find-generic-password", "find-internet-password"}, w);
        }))
      return deny(credential_keyring_tripwire());
    // The Secret Service: its command-line client, and D-Bus calls addressed to it.
    if (name == "secret-tool") return deny(credential_keyring_tripwire());
    if (in({"gdbus", "dbus-send", "busctl", "qdbus"}, name) &&
        std::any_of(command.begin(), command.end(), [](const std::string& w) {
          return w.find("org.freedesktop.secrets") != std::string::npos ||
                 w.find("org.freedesktop.Secret") != std::string::npos;
        }))
      return deny(credential_keyring_tripwire());
    // Every word, and the files a script names: credential material is refused wherever it is named.
    auto credential = [&](std::string_view word, bool expands, bool operand = true) -> std::optional<PolicyDecision> {
      if (is_stream_device(word)) return std::nullopt;
      auto description = classify_sensitive_path(word);
      bool has_slash = word.find('/') != std::string::npos;
      // A name without "/" that is a link is judged by its target, like any path.
      bool link = operand && !description && !has_slash && !expands && !is_path_pattern(word) && is_link(root, word);
      if (!description && !has_slash && !is_path_pattern(word) && !link) return std::nullopt;  // most words: nothing to follow
      auto path = expanded_path(word, expands, root);
      // Relative and $HOME forms are also judged by where they lead, as the kernel resolves them:
      // through links, and /dev/fd or /dev/stdin into the process folders.
      if (!description && path && (has_slash || link)) {
        description = classify_reached_path(root, *path);
        if (!description) description = classify_sensitive_path((root / *path).lexically_normal().string());
      }
      if (!description && !path && has_slash) {
        // An expansion the guard cannot resolve: a route into the process folders, or a word
        // that can spell a credential place. The latter asks in a guarded folder, since it
        // reaches outside there anyway.
        description = classify_reached_path(root, word);
        if (!description && trust != TrustLevel::guarded) description = could_spell_credential(word, root);
      }
      // A pattern counts when some path it can match is credential material.
      if (!description && path && is_path_pattern(word))
        if (auto match = match_sensitive_pattern(root, *path)) {
          description = match->description;
          path = std::move(match->path);
        }
      if (!description) return std::nullopt;
      std::optional<fs::path> confined;
      if (path)
        if (auto c = confine_to_workspace(root, *path)) confined = *c;
      if (!confined)
        return deny({"credential-touch", fmt::format("`{}` is {} outside the workspace", word, *description)});
      if (!found_inside) {
        remembered_ask = PolicyDecision::ask(fmt::format("`{}` is {} — a human must approve touching it", word, *description));
        found_inside = true;
      }
      return std::nullopt;
    };
    // A script read with confidence is judged by the files it names, not as a path itself.
    ScriptOperands scripts = name == "sed" ? script_operands(command) : ScriptOperands{};
    auto in_script = script_words(command, scripts);
    for (std::size_t k = 0; k < command.size(); ++k)
      if (!in_script[k])
        if (auto refused = credential(command[k], word_expands(command, k), k > 0)) return *refused;
    for (auto file : scripts.files)
      if (auto refused = credential(file, false)) return *refused;
    // Command lines the script runs, and scripts not read with confidence, are read like `sh -c`.
    for (const auto* texts : {&scripts.commands, &scripts.unread})
      for (auto script : *texts)
        if (auto tripped = tripwires_of_text(root, script, trust, depth, texts == &scripts.unread);
            tripped && tripped->kind == PolicyDecision::Kind::Deny)
          return tripped;
    std::optional<Facts> facts;
    if (!part.view.words.empty() && in({"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack", "tar", "bsdtar", "7z",
                                        "7za", "7zr", "cp", "rsync", "scp", "zip", "diff", "find"},
                                       name))
      facts.emplace(part.view, part.name, root_text);
    // A recursive read or copy of a folder holding credential places takes them along.
    if (facts && reads_tree(*facts)) {
      auto args = facts->args();
      auto indices = word_indices(command, args);
      bool copies = !in({"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack", "diff", "find"}, name);
      for (std::size_t k = 0; k < args.size(); ++k) {
        bool expands = indices[k] == std::string_view::npos || word_expands(command, indices[k]);
        auto path = expanded_path(args[k], expands, root);
        if (!path) continue;  // unknowable: the outside checks judge it
        auto folder = resolve_path(root, fs::path(*path));
        if (!folder) continue;
        if (auto holds = holds_credential_place(*folder, credential_places_now()))
          return deny({"credential-touch",
                       fmt::format("`{}` holds {} — a recursive read or copy takes it along", args[k], *holds)});
        // Copies and archives also take along what links in the tree lead to.
        if (!copies) continue;
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(*folder, error))) continue;
        bool overflow = false;
        if (auto link = credential_link_below(*folder, credential_places_now(), overflow))
          return deny({"credential-touch", fmt::format("`{}` holds a link to {} (`{}`) — copying it takes that along",
                                                       args[k], link->second, link->first)});
        if (overflow && !remembered_ask)
          remembered_ask = PolicyDecision::ask(fmt::format(
              "`{}` is too large a tree to check for links to credential material — a human must approve copying it",
              args[k]));
      }
    }
    // git settings given by every route: a gc expiry is judged as -c gives it.
    if (auto setting = git_gc_expiry_setting(part))
      return deny({"history-rewrite", fmt::format("`{}` sets a gc expiry that lets gc delete unreachable objects and "
                                                  "reflog entries at once",
                                                  *setting)});
    // A write into git's settings files can store aliases and gc expiry as `git config` does.
    // Only words that can name one are looked at further: a settings file's own names, and the
    // names of the files the repository's settings include.
    auto may_name_settings = [&] {
      const std::vector<std::string>* included = nullptr;
      auto names_one = [&](std::string_view word) {
        std::string_view last = word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
        if (last == "config" || last == "config.worktree" || last == ".gitconfig") return true;
        if (!included) included = &included_settings_files(root);
        return std::any_of(included->begin(), included->end(), [&](const std::string& file) {
          return fs::path(file).filename().native() == last;
        });
      };
      for (std::size_t k = 1; k < part.view.words.size(); ++k)
        if (!part.view.words[k].starts_with('-') && names_one(part.view.words[k])) return true;
      for (const auto& redirect : part.view.redirects)
        if (redirect.op.find('>') != std::string_view::npos && names_one(redirect.target)) return true;
      return false;
    };
    if ((!part.view.redirects.empty() || segment_risk(command) >= Risk::Write) && may_name_settings()) {
      std::vector<std::string_view> targets(part.view.words.begin() + (part.view.words.empty() ? 0 : 1),
                                            part.view.words.end());
      for (const auto& redirect : part.view.redirects)
        if (redirect.op.find('>') != std::string_view::npos) targets.push_back(redirect.target);
      bool output = std::any_of(part.view.redirects.begin(), part.view.redirects.end(),
                                [](const auto& r) { return r.op.find('>') != std::string_view::npos; });
      if (segment_risk(command) >= Risk::Write || output)
        for (auto target : targets) {
          if (target.empty() || target.starts_with('-')) continue;
          auto path = expanded_path(target, true, root);
          if (!path) continue;
          auto resolved = resolve_path(root, fs::path(*path));
          if (!resolved || !is_git_settings_file(root, *resolved)) continue;
          if (ascii_lower(text).find("expire") != std::string::npos)
            return deny({"history-rewrite", fmt::format("`{}` is a git settings file, and a gc expiry written there lets "
                                                        "gc delete unreachable objects and reflog entries at once",
                                                        target)});
          if (!remembered_ask)
            remembered_ask = PolicyDecision::ask(fmt::format(
                "`{}` is a git settings file, which can define aliases and gc expiry — a human must approve changing it",
                target));
        }
    }
    if (!remembered_ask)
      if (auto alias = git_alias_setting(part))
        remembered_ask = PolicyDecision::ask(fmt::format(
            "`{}` defines a git command on the command line, which hides what runs — a human must approve it", *alias));
    if (!remembered_ask)
      if (auto alias = stored_git_alias(part))
        remembered_ask = PolicyDecision::ask(fmt::format(
            "`{}` stores a git command under a new name, which hides what later runs — a human must approve it", *alias));
  }
  if (text.find(":()") != std::string_view::npos && text.find(":|:") != std::string_view::npos)
    return deny({"fork-bomb", "a fork bomb — this hangs the machine, not just the agent"});
  bool downloader = false, interpreter = false;
  for (const auto& part : parts.all) {
    downloader = downloader || is_downloader(part.name);
    interpreter = interpreter || is_interpreter(part.name);
  }
  if (downloader && interpreter)
    return deny({"pipe-to-shell", "downloads code and runs it in one step — remote code execution with no review"});
  for (const auto& part : parts.all)
    if (auto tripwire = program_tripwire(part.view, part.name, root_text)) return deny(*tripwire);
  return remembered_ask;
}

// Options through which a program reads the names of the files it opens from data the line does
// not show: sort/wc/du --files0-from, find -files0-from, tar -T/--files-from, rsync --files-from,
// zip -@, cpio.
bool names_files_from_data(std::string_view program, const std::vector<std::string_view>& words) {
  if (program == "cpio") return true;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") break;
    if (auto option = long_option_word(w); option && option->name.starts_with("files"))
      if (long_option_is(option->name, "files0-from") || long_option_is(option->name, "files-from")) return true;
    if (program == "find" && w == "-files0-from") return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
      if ((program == "tar" || program == "bsdtar") && w.find('T') != std::string_view::npos) return true;
      if (program == "zip" && w.find('@') != std::string_view::npos) return true;
    }
  }
  return false;
}

// A word naming a place outside the workspace: a path that resolves outside once "~", $HOME and
// $PWD are put in place, a word built from an expansion the guard cannot resolve, a brace list
// with such a word, or a glob whose component can match "..".
bool reaches_outside(const fs::path& root, std::string_view word, bool expands) {
  if (word.starts_with('-') && !word.starts_with("--") && word.find('=') == std::string_view::npos &&
      word.find_first_of("/~") != std::string_view::npos) {
    // Short options with a value attached (-f../x, -nf/etc/x): the value may start after any of the
    // option letters; a lone "/" is a separator (-t/, -d/), not the root. A cluster longer than any
    // real one is not read letter by letter: it may hide a path anywhere.
    constexpr std::size_t kLongestCluster = 16;
    std::size_t letters = 2;
    while (letters < word.size() && std::isalnum(static_cast<unsigned char>(word[letters]))) ++letters;
    if (letters > kLongestCluster + 1) return true;
    for (std::size_t k = 2; k <= letters && k < word.size(); ++k) {
      std::string_view value = word.substr(k);
      if (value.find_first_not_of('/') != std::string_view::npos && reaches_outside(root, value, expands)) return true;
    }
    return false;
  }
  if (word.starts_with('-')) {
    auto eq = word.find('=');
    if (eq == std::string_view::npos) return false;
    word = word.substr(eq + 1);
  }
  if (word.empty() || is_stream_device(word)) return false;
  if (is_path_pattern(word) && word.find('{') != std::string_view::npos) {
    bool complete = true;
    auto alternatives = expand_braces(word, 64, &complete);
    if (!complete) return true;
    if (alternatives.size() > 1)
      return std::any_of(alternatives.begin(), alternatives.end(),
                         [&](const std::string& alternative) { return reaches_outside(root, alternative, expands); });
  }
  auto home = home_folder();
  auto value = expanded_word(word, expands, home ? std::optional<std::string_view>(*home) : std::nullopt, root.native());
  if (!value) return true;  // its value is not known here, so it may lead anywhere
  std::string_view path = *value;
  bool pathlike = path.find('/') != std::string_view::npos || path.find("..") != std::string_view::npos;
  if (path.find_first_of("*?[") != std::string_view::npos) {
    std::size_t i = 0;
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string component(path.substr(i, j - i));
      if (!component.empty() && fnmatch(component.c_str(), "..", FNM_PERIOD) == 0) return true;
      i = j + 1;
    }
  }
  // A name without "/" that is a link reaches where it leads.
  if (!pathlike && !is_link(root, path)) return false;
  return !confine_to_workspace(root, std::string(path));
}

// The first word of a line that reaches outside the workspace: operands, option values,
// redirection targets, and the files a script names.
std::optional<std::string> outside_word(const fs::path& root, const Parts& parts) {
  for (std::size_t i = 0; i < parts.readable; ++i) {
    const Part& part = parts.all[i];
    const CommandView& view = part.view;
    const SimpleCommand& command = *part.command;
    auto indices = word_indices(command, view.words);
    ScriptOperands scripts = part.name == "sed" ? script_operands(command) : ScriptOperands{};
    auto in_script = script_words(command, scripts);
    if (names_files_from_data(part.name, view.words))
      return fmt::format("{} (file names read from data)", join(view.words));
    for (std::size_t k = 1; k < view.words.size(); ++k) {
      std::size_t index = indices[k];
      bool expands = index == std::string_view::npos || word_expands(command, index);
      if (index != std::string_view::npos && in_script[index]) continue;
      if (reaches_outside(root, view.words[k], expands)) return std::string(view.words[k]);
    }
    std::vector<std::string_view> targets;
    for (const auto& redirect : view.redirects) targets.push_back(redirect.target);
    auto target_expands = words_expand(*part.command, targets);
    for (std::size_t k = 0; k < targets.size(); ++k)
      if (reaches_outside(root, targets[k], target_expands[k])) return std::string(targets[k]);
    for (auto file : scripts.files)
      if (reaches_outside(root, file, false)) return std::string(file);
  }
  return std::nullopt;
}

// A git started with -C into a folder that is a repository of its own (one holding .git, or a
// bare one), which the workspace's checks know nothing of.
bool aims_git_elsewhere(const fs::path& root, const Parts& parts) {
  for (std::size_t p = 0; p < parts.readable; ++p) {
    const Part& part = parts.all[p];
    if (part.name != "git") continue;
    const auto& w = part.view.words;
    fs::path at = root;
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "-c" || w[i] == "--namespace" || w[i] == "--config-env") {
        ++i;
        continue;
      }
      if (w[i] != "-C") {
        if (!w[i].starts_with('-')) break;
        continue;
      }
      auto path = expanded_path(w[++i], true, root);
      if (!path) return true;
      auto folder = resolve_path(at, fs::path(*path));
      if (!folder) return true;
      at = *folder;
      std::error_code error;
      bool repository = fs::exists(at / ".git", error) ||
                        (fs::is_regular_file(at / "HEAD", error) && fs::is_directory(at / "objects", error));
      auto real_root = resolve_path("/", root).value_or(root);
      if (repository && at != root && at != real_root) return true;
    }
  }
  return false;
}

}  // namespace

std::string Tripwire::text() const { return fmt::format("[{}] {}", id, reason); }

WorkspacePolicy WorkspacePolicy::create(std::string_view root, const PermissionRules& rules, TrustLevel trust) {
  std::error_code error;
  fs::path base = fs::current_path(error);
  if (error) base = "/";
  auto resolved = resolve_path(base, fs::path(root));
  return WorkspacePolicy{resolved ? *resolved : fs::path(root), RuleMatcher(rules.allow), RuleMatcher(rules.deny),
                         trust};
}

PermissionRules default_permission_rules() {
  PermissionRules rules;
  rules.allow = {"Read",          "Edit",           "Write",          "Grep",          "Glob",
                 "ListWorkflows", "ReadWorkflow",   "Bash(git *)",    "Bash(npm *)",   "Bash(npx *)",
                 "Bash(pnpm *)",  "Bash(yarn *)",   "Bash(cargo *)",  "Bash(rustc *)", "Bash(make *)",
                 "Bash(python *)", "Bash(python3 *)", "Bash(pip *)",  "Bash(uv *)",    "Bash(node *)",
                 "Bash(ls *)",    "Bash(cat *)",    "Bash(head *)",   "Bash(tail *)",  "Bash(wc *)",
                 "Bash(sort *)",  "Bash(diff *)",   "Bash(grep *)",   "Bash(find *)",  "Bash(mkdir *)",
                 "Bash(cp *)",    "Bash(mv *)",     "Bash(rm *)",     "Bash(touch *)", "Bash(echo *)",
                 "Bash(sed *)",   "Bash(awk *)",    "Bash(chmod *)",  "Bash(which *)", "Bash(pwd)"};
  rules.deny = {"Bash(sudo *)"};
  return rules;
}

std::string call_detail(std::string_view tool, const nlohmann::json& input) {
  auto member = [&](const char* key) -> std::string {
    if (!input.is_object()) return {};
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (tool == "WebSearch") return member("query");
  if (tool == "WebFetch") return member("url");
  if (tool == "Bash") return member("command");
  if (auto path = tool_target_path(tool, input)) return lossy_utf8(*path);
  return {};
}

PolicyDecision decide_tool_call(const WorkspacePolicy& policy, std::string_view tool, const nlohmann::json& input,
                                Risk risk) {
  LookupScope one_reading;
  std::string detail = call_detail(tool, input);
  bool is_bash = tool == "Bash";
  std::optional<ShellAnalysis> analysis;
  Parts parts;
  if (is_bash) {
    analysis = analyze_shell(detail);
    parts = parts_of(*analysis);
  }

  // A deny rule matching the line or any part of it decides the whole line.
  auto denied = [&](std::string_view text) -> std::optional<PolicyDecision> {
    if (auto rule = policy.deny.first_match(tool, text))
      return PolicyDecision::deny(fmt::format("the permission policy denies `{}`", *rule));
    return std::nullopt;
  };
  if (auto d = denied(detail)) return *d;
  for (const auto& part : parts.all)
    if (auto d = denied(part.text)) return *d;

  if (auto target = tool_target_path(tool, input)) {
    auto confined = confine_tool_path(policy.root, *target);
    if (!confined) return PolicyDecision::deny(confined.error());
    auto description = classify_sensitive_path(confined->string());
    if (!description) description = classify_sensitive_path(*target);
    if (description) {
      if (tool_risk(tool, input) == Risk::Read)
        return PolicyDecision::ask(fmt::format("`{}` is {} — a human must approve reading it", *target, *description));
      return PolicyDecision::deny(fmt::format(
          "`{}` is {}; an agent never has a reason to overwrite credential material", *target, *description));
    }
  }

  if (is_bash)
    if (auto tripped = tripwires_of(policy.root, detail, parts, policy.trust)) return *tripped;
  // git aimed at another repository runs under that repository's own settings.
  if (is_bash && static_cast<int>(risk) < static_cast<int>(Risk::Execute) && aims_git_elsewhere(policy.root, parts))
    risk = Risk::Execute;

  // A line is allowed only when every part of it is, and the analysis could read all of it.
  bool allowed;
  if (is_bash && !parts.all.empty()) {
    auto readable_end = parts.all.begin() + static_cast<std::ptrdiff_t>(parts.readable);
    allowed = !analysis->unreadable && std::all_of(parts.all.begin(), readable_end, [&](const Part& part) {
      return policy.allow.first_match(tool, part.text).has_value();
    });
  } else {
    allowed = policy.allow.first_match(tool, detail).has_value();
  }

  auto not_covered = [&] {
    return PolicyDecision::ask(
        fmt::format("`{}` ({} risk) is not covered by the permission policy", tool, risk_display(risk)));
  };
  Risk ceiling;
  switch (policy.trust) {
    case TrustLevel::trusted: ceiling = Risk::Execute; break;
    case TrustLevel::guarded: ceiling = Risk::Read; break;
    default:
      if (allowed) return PolicyDecision::ask("this folder is set to Locked, so every action is checked first");
      return not_covered();
  }
  if (!allowed) return not_covered();
  if (static_cast<int>(risk) > static_cast<int>(ceiling))
    return PolicyDecision::ask(fmt::format("{} risk exceeds this session's {} setting", risk_display(risk),
                                           trust_level_display(policy.trust)));
  if (is_bash && policy.trust == TrustLevel::guarded)
    if (auto word = outside_word(policy.root, parts))
      return PolicyDecision::ask(fmt::format(
          "`{}` reaches outside the workspace, and this folder is set to Guarded, so it is checked first", *word));
  return PolicyDecision::allow();
}

}  // namespace quarro::guard
