#include "guard/decision_parts.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/home_path.h"
#include "base/text.h"
#include "guard/git_settings.h"
#include "guard/path_patterns.h"
#include "guard/paths.h"
#include "guard/shell_programs.h"
#include "guard/tripwires.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;
using namespace decision_parts;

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

// The tripwires of command lines a program is handed to run (sed's e), read like `sh -c`.
std::optional<PolicyDecision> tripwires_of_text(const fs::path& root, std::string_view text, TrustLevel trust,
                                               int depth, bool unsure) {
  constexpr int kMaxDepth = 4;
  if (depth >= kMaxDepth) return std::nullopt;
  ShellAnalysis analysis = analyze_shell(text, unsure);
  return tripwires_of(root, text, parts_of(analysis), trust, depth + 1);
}

}  // namespace

namespace decision_parts {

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
    // So is an interpreter's program text, by the files its literals name (read as commands of
    // their own): `s/.*//s` is no pattern of paths.
    for (std::size_t index : word_indices(command, interpreter_code(command, part.view)))
      if (index != std::string_view::npos) in_script[index] = true;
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
    // A write into git's settings files can store aliases and gc expiry as `git config` does, and
    // one into its hooks a command that git's own commands run. Only words that can name one are
    // looked at further: a settings file's own names, the hooks folder's, and the names of the files
    // the repository's settings include.
    auto may_name_settings = [&] {
      const std::vector<std::string>* included = nullptr;
      auto names_one = [&](std::string_view word) {
        std::string_view last = word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
        if (last == "config" || last == "config.worktree" || last == ".gitconfig") return true;
        if (word.find("hooks") != std::string_view::npos) return true;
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
          if (!resolved) continue;
          auto control = git_control_file(root, *resolved);
          if (!control) continue;
          if (is_git_settings_file(root, *resolved) && ascii_lower(text).find("expire") != std::string::npos)
            return deny({"history-rewrite", fmt::format("`{}` is a git settings file, and a gc expiry written there lets "
                                                        "gc delete unreachable objects and reflog entries at once",
                                                        target)});
          if (!remembered_ask)
            remembered_ask = PolicyDecision::ask(
                fmt::format("`{}` is {} — a human must approve changing it", target, *control));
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
  for (const auto& part : parts.all) {
    if (auto tripwire = program_tripwire(part.view, part.name, root_text)) return deny(*tripwire);
    // A move into the command's own /tmp deletes what it moves, as `rm -rf` of it would.
    if (auto move = throwaway_move(root, part))
      for (auto source : move->sources)
        if (is_broad_target(source, root_text))
          return deny({"destructive-delete",
                       fmt::format("moving `{}` into `{}` deletes it — a command's own /tmp and /dev are thrown "
                                   "away when it ends",
                                   source, move->target)});
  }
  return remembered_ask;
}

}  // namespace decision_parts
}  // namespace quarro::guard
