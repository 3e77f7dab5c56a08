// Per-program tables of the guard's shell reader: wrappers, command-line variables and git settings,
// Python's -m, and the sub-commands and aliases of npm, pnpm, yarn, bun, RubyGems and Homebrew.
#include "guard/shell_programs.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "base/text.h"
#include "guard/shell_lexer.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

// npm's commands and aliases (typos included), as its command line resolves them.
constexpr std::string_view kNpmCommands[]{
    "access",  "adduser",   "audit",   "bugs",     "cache",     "ci",         "completion", "config",  "dedupe",
    "deprecate", "diff",    "dist-tag", "docs",    "doctor",    "edit",       "exec",       "explain", "explore",
    "find-dupes", "fund",   "get",     "help",     "help-search", "hook",     "init",       "install", "install-ci-test",
    "install-test", "link", "ll",      "login",    "logout",    "ls",         "org",        "outdated", "owner",
    "pack",    "ping",      "pkg",     "prefix",   "profile",   "prune",      "publish",    "query",   "rebuild",
    "repo",    "restart",   "root",    "run-script", "sbom",    "search",     "set",        "shrinkwrap", "star",
    "stars",   "start",     "stop",    "team",     "test",      "token",      "undeprecate", "uninstall", "unpublish",
    "unstar",  "update",    "version", "view",     "whoami"};
struct Alias {
  std::string_view from, to;
};
constexpr Alias kNpmAliases[]{
    {"author", "owner"},  {"home", "docs"},      {"issues", "bugs"},     {"info", "view"},
    {"show", "view"},     {"find", "search"},    {"add", "install"},     {"unlink", "uninstall"},
    {"remove", "uninstall"}, {"rm", "uninstall"}, {"r", "uninstall"},    {"un", "uninstall"},
    {"rb", "rebuild"},    {"list", "ls"},        {"ln", "link"},         {"create", "init"},
    {"i", "install"},     {"it", "install-test"}, {"cit", "install-ci-test"}, {"up", "update"},
    {"c", "config"},      {"s", "search"},       {"se", "search"},       {"tst", "test"},
    {"t", "test"},        {"ddp", "dedupe"},     {"v", "view"},          {"run", "run-script"},
    {"clean-install", "ci"}, {"clean-install-test", "install-ci-test"}, {"x", "exec"},
    {"why", "explain"},   {"la", "ll"},          {"verison", "version"}, {"ic", "ci"},
    {"innit", "init"},    {"in", "install"},     {"ins", "install"},     {"inst", "install"},
    {"insta", "install"}, {"instal", "install"}, {"isnt", "install"},    {"isnta", "install"},
    {"isntal", "install"}, {"isntall", "install"}, {"install-clean", "ci"}, {"isntall-clean", "ci"},
    {"hlep", "help"},     {"dist-tags", "dist-tag"}, {"upgrade", "update"}, {"udpate", "update"},
    {"rum", "run-script"}, {"sit", "install-ci-test"}, {"urn", "run-script"}, {"ogr", "org"},
    {"add-user", "adduser"}};
// The other managers' aliases (pnpm hands view, search and the like to npm).
constexpr Alias kPnpmAliases[]{{"i", "install"}, {"up", "update"}, {"upgrade", "update"}, {"rm", "remove"},
                               {"un", "remove"}, {"uninstall", "remove"}, {"ls", "list"}, {"ln", "link"},
                               {"t", "test"}, {"tst", "test"}, {"info", "view"}, {"show", "view"},
                               {"v", "view"}, {"s", "search"}, {"se", "search"},
                               {"m", "recursive"}, {"multi", "recursive"}};
constexpr Alias kYarnAliases[]{{"info", "view"}, {"upgrade", "update"}};
constexpr Alias kBunAliases[]{{"i", "install"}, {"a", "add"}, {"rm", "remove"}, {"c", "create"}};

std::string_view alias_target(std::span<const Alias> aliases, std::string_view word) {
  for (const auto& alias : aliases)
    if (alias.from == word) return alias.to;
  return {};
}

// npm: camelCase spelled as kebab-case, then the command, an alias, or the command or alias the
// word is the only abbreviation of.
std::string resolve_npm_command(std::string_view word) {
  std::string c;
  for (char ch : word) {
    if (ch >= 'A' && ch <= 'Z') {
      c += '-';
      c += static_cast<char>(ch - 'A' + 'a');
    } else {
      c += ch;
    }
  }
  if (std::find(std::begin(kNpmCommands), std::end(kNpmCommands), c) != std::end(kNpmCommands)) return c;
  if (auto to = alias_target(kNpmAliases, c); !to.empty()) return std::string(to);
  std::string_view only;
  std::size_t count = 0;
  auto consider = [&](std::string_view name) {
    if (!c.empty() && name.starts_with(c) && name != only) {
      only = name;
      ++count;
    }
  };
  for (auto name : kNpmCommands) consider(name);
  for (const auto& alias : kNpmAliases) consider(alias.from);
  if (count != 1) return c;
  if (auto to = alias_target(kNpmAliases, only); !to.empty()) return std::string(to);
  return std::string(only);
}

// RubyGems' commands: a word is a command, its alias, or stands for every command it begins.
constexpr std::string_view kGemCommands[]{
    "build",   "cert",   "check",  "cleanup", "contents", "dependency", "environment", "exec",     "fetch",
    "generate_index", "help", "info", "install", "list",  "lock",       "mirror",      "open",     "outdated",
    "owner",   "pristine", "push", "query",   "rdoc",     "rebuild",    "search",      "server",   "signin",
    "signout", "sources", "specification", "stale", "uninstall", "unpack", "update",  "which",    "yank"};
constexpr Alias kGemAliases[]{{"i", "install"}, {"login", "signin"}, {"logout", "signout"}};
// Homebrew's command aliases.
constexpr Alias kBrewAliases[]{{"instal", "install"}, {"uninstal", "uninstall"}, {"rm", "uninstall"},
                               {"remove", "uninstall"}, {"up", "update"},        {"ls", "list"},
                               {"ln", "link"},          {"abv", "info"},         {"dr", "doctor"},
                               {"homepage", "home"}};

}  // namespace

const WrapperSpec* wrapper_spec(std::string_view name) {
  static const WrapperSpec kWrappers[] = {
      {"env", "uCS", {"unset", "chdir", "split-string"}, 0},
      {"sudo", "ugCDhprtUT", {"user", "group", "close-from", "chdir", "host", "prompt", "role", "type", "other-user",
                              "command-timeout"}, 0},
      {"doas", "uC", {}, 0},
      {"time", "fo", {"format", "output"}, 0},
      {"nice", "n", {"adjustment"}, 0},
      {"nohup", "", {}, 0},
      {"setsid", "", {}, 0},
      {"stdbuf", "ioe", {"input", "output", "error"}, 0},
      {"timeout", "sk", {"signal", "kill-after"}, 1},
      {"xargs", "IdELnPsa", {"delimiter", "max-args", "max-procs", "max-chars", "arg-file", "process-slot-var"}, 0},
      {"watch", "nd", {"interval", "differences"}, 0},
      {"command", "", {}, 0},
      {"builtin", "", {}, 0},
      {"exec", "a", {}, 0},
      {"uvx", "", {"from", "with", "python"}, 0},
      {"ionice", "cnpP", {"class", "classdata", "pid"}, 0},
      {"chrt", "", {}, 1},
      {"taskset", "", {"cpu-list"}, 1},
      {"flock", "wE", {"timeout", "wait", "conflict-exit-code"}, 1},
      {"chroot", "", {"userspec", "groups"}, 1},
      {"unbuffer", "", {}, 0},
      {"strace", "eoOpPsSuXaIbE", {"output"}, 0},
      {"ltrace", "eoOpsSuna", {"output"}, 0},
      {"valgrind", "", {}, 0},
      {"fakeroot", "il", {}, 0},
      {"dbus-run-session", "", {"config-file", "dbus-daemon"}, 0},
      {"xvfb-run", "nselpf", {"server-num", "error-file", "server-args", "xauth-protocol", "auth-file"}, 0},
      {"unshare", "", {}, 0},
      {"nsenter", "tSG", {"target"}, 0},
      {"systemd-run", "pu", {"property", "unit"}, 0},
      {"firejail", "", {}, 0},
      {"torsocks", "", {}, 0},
      {"proxychains", "f", {}, 0},
      {"caffeinate", "tw", {}, 0},
  };
  for (const auto& spec : kWrappers)
    if (spec.name == name) return &spec;
  return nullptr;
}

std::size_t wrapped_command_start(const WrapperSpec& spec, const std::vector<std::string_view>& words,
                                  std::string_view* split_string) {
  int operands = spec.operands_before_command;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      if (operands > 0) continue;
      return i + 1 < words.size() ? i + 1 : std::string_view::npos;
    }
    if (w.starts_with("--")) {
      std::string_view name = w.substr(2);
      auto eq = name.find('=');
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      bool takes_value = std::any_of(spec.long_with_value.begin(), spec.long_with_value.end(),
                                     [&](std::string_view option) { return long_option_is(name, option); });
      if (takes_value && eq == std::string_view::npos && i + 1 < words.size()) value = words[++i];
      if (spec.name == "env" && long_option_is(name, "split-string")) *split_string = value;
      continue;
    }
    if (w.size() > 1 && w[0] == '-' && !(spec.name == "nice" && all_digits(w.substr(1)))) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (spec.short_with_value.find(w[k]) == std::string_view::npos) continue;
        std::string_view value = w.substr(k + 1);
        if (value.empty() && i + 1 < words.size()) value = words[++i];
        if (spec.name == "env" && w[k] == 'S') *split_string = value;
        break;
      }
      continue;
    }
    if (spec.name == "env" && is_assignment(w)) continue;
    if (operands > 0) {
      --operands;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}
bool is_command_variable(std::string_view name) {
  return in({"GIT_SSH_COMMAND", "GIT_SSH", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "GIT_EXTERNAL_DIFF",
                   "GIT_ASKPASS", "GIT_PROXY_COMMAND", "EDITOR", "VISUAL", "FCEDIT", "PAGER", "MANPAGER",
                   "SYSTEMD_PAGER", "BROWSER", "SSH_ASKPASS", "SUDO_ASKPASS", "PROMPT_COMMAND", "LESSOPEN",
                   "LESSCLOSE", "CC", "CXX"},
                  name);
}

std::string_view git_config_command(std::string_view key, std::string_view value) {
  std::string lower = ascii_lower(key);
  std::string_view k = lower;
  auto dot = k.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view section = k.substr(0, dot);
  std::string_view last = k.substr(k.rfind('.') + 1);
  bool has_subsection = k.rfind('.') != dot;
  if (section == "alias" || section == "credential") {
    // An alias or helper starting with "!" is a shell command; a helper given as a path runs as one.
    if (section == "credential" && last != "helper") return {};
    if (value.starts_with('!')) return value.substr(1);
    return section == "credential" && value.starts_with('/') ? value : std::string_view();
  }
  bool runs = in({"core.sshcommand", "core.pager", "core.editor", "core.fsmonitor", "core.askpass",
                        "core.gitproxy", "sequence.editor", "diff.external", "gpg.program", "sendemail.sendmailcmd",
                        "interactive.difffilter", "uploadpack.packobjectshook"},
                       k) ||
              section == "pager" ||
              (has_subsection && ((section == "filter" && in({"clean", "smudge", "process"}, last)) ||
                                  (section == "diff" && in({"textconv", "command"}, last)) ||
                                  (section == "merge" && last == "driver") ||
                                  ((section == "difftool" || section == "mergetool") && last == "cmd") ||
                                  (section == "gpg" && last == "program") ||
                                  (section == "remote" && in({"uploadpack", "receivepack"}, last))));
  return runs ? value : std::string_view();
}

std::string_view assigned_command(std::string_view assignment) {
  auto eq = assignment.find('=');
  std::string_view name = assignment.substr(0, eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  if (!is_command_variable(name)) return {};
  std::string_view value = assignment.substr(eq + 1);
  if (name.starts_with("LESS")) {  // "|cmd %s", "||cmd", "|-cmd"
    while (value.starts_with('|') || value.starts_with('-')) value.remove_prefix(1);
  }
  return value;
}

bool is_python(std::string_view name) {
  return name == "python" || name.starts_with("python2") || name.starts_with("python3");
}

void add_python_module(const std::vector<std::string_view>& words, std::vector<SimpleCommand>& found,
                       std::vector<SimpleCommand>& hidden) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      if (w == "--check-hash-based-pycs") ++i;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') return;  // a script file: no module
    for (std::size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'c') return;  // program text, not a module
      if (c != 'm' && c != 'W' && c != 'X') continue;
      std::string_view value = w.substr(k + 1);
      if (value.empty() && i + 1 < words.size()) value = words[++i];
      if (c != 'm') break;
      // The module runs as the program of that name would: pip is classed as pip, every other
      // (twine, …) meets the tripwires.
      SimpleCommand module{std::string(value.substr(0, value.find('.')))};
      module.insert(module.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
      (value == "pip" || value == "pip3" ? found : hidden).push_back(std::move(module));
      return;
    }
  }
}

std::vector<std::string> resolve_gem_command(std::string_view word) {
  if (auto to = alias_target(kGemAliases, word); !to.empty()) return {std::string(to)};
  std::vector<std::string> found;
  for (auto name : kGemCommands) {
    if (name == word) return {std::string(name)};
    if (!word.empty() && name.starts_with(word)) found.emplace_back(name);
  }
  if (found.empty()) found.emplace_back(word);
  return found;
}

std::string_view brew_alias(std::string_view word) { return alias_target(kBrewAliases, word); }

std::string resolve_package_subcommand(std::string_view program, std::string_view word) {
  if (program == "npm") return resolve_npm_command(word);
  std::span<const Alias> aliases = program == "pnpm"   ? std::span<const Alias>(kPnpmAliases)
                                   : program == "yarn" ? std::span<const Alias>(kYarnAliases)
                                                       : std::span<const Alias>(kBunAliases);
  if (auto to = alias_target(aliases, word); !to.empty()) return std::string(to);
  return std::string(word);
}
bool is_execution_variable(std::string_view name) {
  // By program: the settings through which each reads a program to start, a configuration file
  // that names one, or a folder it loads code from.
  for (std::string_view prefix : {"LD_", "DYLD_", "GIT_", "BASH_FUNC_", "NPM_CONFIG_", "npm_config_", "PNPM_",
                                  "pnpm_config_", "YARN_", "COREPACK_", "BUN_", "PYTHON", "PIP_", "UV_", "POETRY_",
                                  "PIPX_", "VIRTUAL_ENV", "CONDA", "NODE_", "PERL", "RUBY", "BUNDLE_", "GEM_",
                                  "CARGO_", "RUSTC", "RUSTUP_", "RUSTFMT", "RUSTDOC", "JAVA_", "_JAVA_", "JDK_JAVA_",
                                  "GO", "CGO_", "MAKE", "LESS", "RSYNC_", "GCONV_", "TAR_", "RIPGREP_"})
    if (name.starts_with(prefix)) return true;
  return in({"PATH", "BASH_ENV", "ENV", "IFS", "PAGER", "MANPAGER", "MANOPT", "SYSTEMD_PAGER", "EDITOR",
                   "VISUAL", "SHELL", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "SSH_ASKPASS", "SUDO_ASKPASS",
                   "BROWSER", "HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "ZDOTDIR", "CC", "CXX", "CPP", "LD", "AR",
                   "TERMINFO", "ZIPOPT", "UNZIP", "GZIP", "XZ_OPT", "ZSTD_CLEVEL", "AWKPATH", "INPUTRC"},
                  name);
}

}  // namespace quarro::guard
