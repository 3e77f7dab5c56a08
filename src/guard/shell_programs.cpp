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
// `from` is the word as typed and `to` the name it is judged by. An empty `to` cannot be used in a
// table, because alias_target returns an empty view to mean that nothing matched.
struct Alias {
  std::string_view from, to;
};
// Aliases are looked up once and not chained, so an entry must point straight at a name in
// kNpmCommands. An entry pointing at another alias would come back half resolved.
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
// Words missing from this table and the one below pass through resolve_package_subcommand
// unchanged, so only spellings that differ from the judged name need an entry.
constexpr Alias kYarnAliases[]{{"info", "view"}, {"upgrade", "update"}};
constexpr Alias kBunAliases[]{{"i", "install"}, {"a", "add"}, {"rm", "remove"}, {"c", "create"}};

// Exact, case-sensitive search; the first match wins. The result views the static tables'
// literals, so it stays valid after `word` is gone, and it is empty when no alias matches.
std::string_view alias_target(std::span<const Alias> aliases, std::string_view word) {
  for (const auto& alias : aliases)
    if (alias.from == word) return alias.to;
  return {};
}

// npm: camelCase spelled as kebab-case, then the command, an alias, or the command or alias the
// word is the only abbreviation of.
std::string resolve_npm_command(std::string_view word) {
  // The kebab-case form used for all lookups below: "runScript" becomes "run-script". A leading
  // capital gives a leading hyphen, so "Install" turns into "-install", matches nothing and is
  // returned in that form.
  std::string c;
  for (char ch : word) {
    if (ch >= 'A' && ch <= 'Z') {
      c += '-';
      c += static_cast<char>(ch - 'A' + 'a');
    } else {
      c += ch;
    }
  }
  // Exact names go before abbreviations. Otherwise "star" would be ambiguous, since "stars" and
  // "start" begin with it too.
  if (std::find(std::begin(kNpmCommands), std::end(kNpmCommands), c) != std::end(kNpmCommands)) return c;
  if (auto to = alias_target(kNpmAliases, c); !to.empty()) return std::string(to);
  // The last name found to begin with the word, and how many were found. Aliases count as well as
  // commands, so a word that begins one of each is ambiguous even if both lead to the same
  // command.
  std::string_view only;
  std::size_t count = 0;
  auto consider = [&](std::string_view name) {
    // The empty word is kept out because every name starts with it. The comparison with `only`
    // keeps a name seen twice in a row from counting twice.
    if (!c.empty() && name.starts_with(c) && name != only) {
      only = name;
      ++count;
    }
  };
  for (auto name : kNpmCommands) consider(name);
  for (const auto& alias : kNpmAliases) consider(alias.from);
  // Unknown and ambiguous words are returned as typed, in kebab-case, for the caller to judge:
  // "sta" begins star, stars and start, so the count is 3 and "sta" comes back.
  if (count != 1) return c;
  // The single match may itself be an alias and then needs one more step: "inf" begins only
  // "info", which stands for "view".
  if (auto to = alias_target(kNpmAliases, only); !to.empty()) return std::string(to);
  return std::string(only);
}

// RubyGems' commands: a word is a command, its alias, or stands for every command it begins.
constexpr std::string_view kGemCommands[]{
    "build",   "cert",   "check",  "cleanup", "contents", "dependency", "environment", "exec",     "fetch",
    "generate_index", "help", "info", "install", "list",  "lock",       "mirror",      "open",     "outdated",
    "owner",   "pristine", "push", "query",   "rdoc",     "rebuild",    "search",      "server",   "signin",
    "signout", "sources", "specification", "stale", "uninstall", "unpack", "update",  "which",    "yank"};
// resolve_gem_command tries these before prefixes, so "i" means install alone and not both info
// and install.
constexpr Alias kGemAliases[]{{"i", "install"}, {"login", "signin"}, {"logout", "signout"}};
// Homebrew's command aliases.
constexpr Alias kBrewAliases[]{{"instal", "install"}, {"uninstal", "uninstall"}, {"rm", "uninstall"},
                               {"remove", "uninstall"}, {"up", "update"},        {"ls", "list"},
                               {"ln", "link"},          {"abv", "info"},         {"dr", "doctor"},
                               {"homepage", "home"}};

}  // namespace

// Each row gives the wrapper's name, the short options that take a value, the long options that
// take one, and how many operands come before the wrapped command (timeout's duration, for
// example). Names are compared whole, so a path has to be cut to its base name first. The table is
// static, so the returned pointer stays valid; null means the program is not a known wrapper.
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

// Index in `words` of the command the wrapper starts, or npos when there is none. For "timeout -s
// KILL 10 rm", "-s" takes KILL, 10 uses up the one operand, and the result is 4. `split_string` is
// written only for env's -S or --split-string, without a null check, so it must point somewhere
// when the wrapper is env; otherwise it is left as the caller set it.
std::size_t wrapped_command_start(const WrapperSpec& spec, const std::vector<std::string_view>& words,
                                  std::string_view* split_string) {
  int operands = spec.operands_before_command;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      // "--" ends the options but not the operands still due: in "timeout -- 10 ls" the duration
      // has yet to be passed over, and the result is 3.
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
      // A value given as a separate word is consumed here, or it would be returned as the wrapped
      // command. With "--name=value" the value is already in hand, even when empty, and the next
      // word is left alone.
      if (takes_value && eq == std::string_view::npos && i + 1 < words.size()) value = words[++i];
      if (spec.name == "env" && long_option_is(name, "split-string")) *split_string = value;
      continue;
    }
    if (w.size() > 1 && w[0] == '-' && !(spec.name == "nice" && all_digits(w.substr(1)))) {
      // Letters can be bundled, and the first one that takes a value ends the bundle: the rest of
      // the word is its value, or the next word if nothing is left. For sudo, "-uroot" gives root
      // to "u", and "-iu root" passes over "i" and takes the next word.
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (spec.short_with_value.find(w[k]) == std::string_view::npos) continue;
        std::string_view value = w.substr(k + 1);
        if (value.empty() && i + 1 < words.size()) value = words[++i];
        if (spec.name == "env" && w[k] == 'S') *split_string = value;
        break;
      }
      continue;
    }
    // env accepts NAME=value words before the command, and they must not be mistaken for it. For
    // the other wrappers such a word is an operand or the command itself.
    if (spec.name == "env" && is_assignment(w)) continue;
    if (operands > 0) {
      --operands;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}
// Variables whose value is itself a command line, which assigned_command hands back for reading.
// This is narrower than is_execution_variable, which also covers search paths and configuration:
// PATH is in that list but not in this one.
bool is_command_variable(std::string_view name) {
  return in({"GIT_SSH_COMMAND", "GIT_SSH", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "GIT_EXTERNAL_DIFF",
                   "GIT_ASKPASS", "GIT_PROXY_COMMAND", "EDITOR", "VISUAL", "FCEDIT", "PAGER", "MANPAGER",
                   "SYSTEMD_PAGER", "BROWSER", "SSH_ASKPASS", "SUDO_ASKPASS", "PROMPT_COMMAND", "LESSOPEN",
                   "LESSCLOSE", "CC", "CXX"},
                  name);
}

// Returns the part of `value` to be read as a command, or an empty view when the setting runs
// nothing known. The result points into `value` and not into the lowered key, so it lives as long
// as the caller's text.
std::string_view git_config_command(std::string_view key, std::string_view value) {
  // Section and variable names have no case in git, so core.sshCommand has to match
  // "core.sshcommand". The views below point into this string, which must stay alive beside them.
  std::string lower = ascii_lower(key);
  std::string_view k = lower;
  auto dot = k.find('.');
  if (dot == std::string_view::npos) return {};
  // The section ends at the first dot and the variable starts after the last, so a subsection may
  // hold dots of its own. "filter.lfs.clean" gives filter and clean with a subsection;
  // "diff.external" has a single dot and so has none.
  std::string_view section = k.substr(0, dot);
  std::string_view last = k.substr(k.rfind('.') + 1);
  bool has_subsection = k.rfind('.') != dot;
  if (section == "alias" || section == "credential") {
    // An alias or helper starting with "!" is a shell command; a helper given as a path runs as one.
    if (section == "credential" && last != "helper") return {};
    // The "!" is dropped because it is git's marker and not part of the command: "!git log" gives
    // "git log".
    if (value.starts_with('!')) return value.substr(1);
    return section == "credential" && value.starts_with('/') ? value : std::string_view();
  }
  // Full keys are compared first, then anything under "pager", then settings that exist per named
  // driver, tool or remote. The last group needs a subsection: "merge.ours.driver" counts, while a
  // plain "merge.driver" does not.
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

// The command that an assignment puts into one of the is_command_variable names, else empty.
// Expects a word with "=" in it, as is_assignment accepts; NAME+=value is read under NAME. The
// result views into `assignment`.
std::string_view assigned_command(std::string_view assignment) {
  auto eq = assignment.find('=');
  std::string_view name = assignment.substr(0, eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  if (!is_command_variable(name)) return {};
  std::string_view value = assignment.substr(eq + 1);
  // The check above lets only LESSOPEN and LESSCLOSE through with this prefix. Their leading "|"
  // and "-" are markers for less, so "LESSOPEN=|lesspipe %s" gives "lesspipe %s".
  if (name.starts_with("LESS")) {  // "|cmd %s", "||cmd", "|-cmd"
    while (value.starts_with('|') || value.starts_with('-')) value.remove_prefix(1);
  }
  return value;
}

// The prefixes admit versioned names such as python3.11, while the bare name has to match in full.
bool is_python(std::string_view name) {
  return name == "python" || name.starts_with("python2") || name.starts_with("python3");
}

// Turns "python -m NAME args" into the command "NAME args" and appends it to one of the two lists;
// at most one command is added. "python3 -Wignore -m pip install x" puts "pip install x" into
// `found`. Nothing is added when a script, a lone "-" or -c comes before -m.
void add_python_module(const std::vector<std::string_view>& words, std::vector<SimpleCommand>& found,
                       std::vector<SimpleCommand>& hidden) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      // This option takes its value as the next word, which would otherwise look like a script
      // file and end the search.
      if (w == "--check-hash-based-pycs") ++i;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') return;  // a script file: no module
    for (std::size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'c') return;  // program text, not a module
      if (c != 'm' && c != 'W' && c != 'X') continue;
      std::string_view value = w.substr(k + 1);
      // Stepping `i` onto a separate value leaves i + 1 at the module's first argument for both
      // "-mpip" and "-m pip", which the insert below relies on.
      if (value.empty() && i + 1 < words.size()) value = words[++i];
      // The values of -W and -X use up the rest of the word, so their letters must not be read as
      // options: the "m" in "-Wmodule" starts no module.
      if (c != 'm') break;
      // The module runs as the program of that name would: pip is classed as pip, every other
      // (twine, …) meets the tripwires.
      SimpleCommand module{std::string(value.substr(0, value.find('.')))};
      // The new command's name is the module up to its first ".", but the list is chosen by the
      // full value: only "pip" and "pip3" exactly go to `found`.
      module.insert(module.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
      (value == "pip" || value == "pip3" ? found : hidden).push_back(std::move(module));
      return;
    }
  }
}

// Gives all the commands the word may stand for, so the caller has to weigh each one: "un" gives
// both uninstall and unpack. An alias or a full name gives just one, and the result is never
// empty.
std::vector<std::string> resolve_gem_command(std::string_view word) {
  if (auto to = alias_target(kGemAliases, word); !to.empty()) return {std::string(to)};
  std::vector<std::string> found;
  for (auto name : kGemCommands) {
    if (name == word) return {std::string(name)};
    if (!word.empty() && name.starts_with(word)) found.emplace_back(name);
  }
  // An unknown word stands for itself, so the caller still has a name to judge.
  if (found.empty()) found.emplace_back(word);
  return found;
}

// Empty when the word is not an alias, unlike the resolvers for the other managers, which hand the
// word back.
std::string_view brew_alias(std::string_view word) { return alias_target(kBrewAliases, word); }

// Only npm's commands may be abbreviated; for the others a word is an exact alias or stays as it
// is. "un" is uninstall for npm but remove for pnpm. Any program besides npm, pnpm and yarn is
// read with bun's table, so callers should pass only these four.
std::string resolve_package_subcommand(std::string_view program, std::string_view word) {
  if (program == "npm") return resolve_npm_command(word);
  // The tables differ in length and so in type; converting each to a span gives the conditional
  // one common type.
  std::span<const Alias> aliases = program == "pnpm"   ? std::span<const Alias>(kPnpmAliases)
                                   : program == "yarn" ? std::span<const Alias>(kYarnAliases)
                                                       : std::span<const Alias>(kBunAliases);
  if (auto to = alias_target(aliases, word); !to.empty()) return std::string(to);
  return std::string(word);
}
// Names are compared with their case, which is why npm's prefix is listed in both spellings. The
// prefixes are deliberately broad in effect: "GO" covers GOFLAGS and any other name that begins
// with it.
bool is_execution_variable(std::string_view name) {
  // By program: the settings through which each reads a program to start, a configuration file
  // that names one, or a folder it loads code from.
  for (std::string_view prefix : {"LD_", "DYLD_", "GIT_", "BASH_FUNC_", "NPM_CONFIG_", "npm_config_", "PNPM_",
                                  "pnpm_config_", "YARN_", "COREPACK_", "BUN_", "PYTHON", "PIP_", "UV_", "POETRY_",
                                  "PIPX_", "VIRTUAL_ENV", "CONDA", "NODE_", "PERL", "RUBY", "BUNDLE_", "GEM_",
                                  "CARGO_", "RUSTC", "RUSTUP_", "RUSTFMT", "RUSTDOC", "JAVA_", "_JAVA_", "JDK_JAVA_",
                                  "GO", "CGO_", "MAKE", "LESS", "RSYNC_", "GCONV_", "TAR_", "RIPGREP_"})
    if (name.starts_with(prefix)) return true;
  // These match only as whole names, so HOME counts but HOMEPAGE does not.
  return in({"PATH", "BASH_ENV", "ENV", "IFS", "PAGER", "MANPAGER", "MANOPT", "SYSTEMD_PAGER", "EDITOR",
                   "VISUAL", "SHELL", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "SSH_ASKPASS", "SUDO_ASKPASS",
                   "BROWSER", "HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "ZDOTDIR", "CC", "CXX", "CPP", "LD", "AR",
                   "TERMINFO", "ZIPOPT", "UNZIP", "GZIP", "XZ_OPT", "ZSTD_CLEVEL", "AWKPATH", "INPUTRC"},
                  name);
}

bool judged_by_subcommand(std::string_view program) {
  return in({"git", "npm", "pnpm", "yarn", "bun", "pip", "pip3", "pipx", "uv", "poetry", "hatch", "flit", "pdm",
             "twine", "cargo", "docker", "podman", "gem", "go", "brew", "gh", "netlify", "wrangler", "diskutil"},
            program);
}

namespace {

// How an interpreter takes program text on its command line: the short options whose value is
// code, every short option that takes a value (so that a value is not read as letters), and the
// long options whose value is code.
struct InterpreterSpec {
  // Each letter here must also be in short_with_value: interpreter_code looks there first and
  // passes over letters it does not find, so a code letter listed only here would have no effect.
  std::string_view short_code;
  std::string_view short_with_value;
  Names long_code;
};

// Null for anything not listed, awk and deno included, since interpreter_code reads those two by
// rules of their own. Python, Perl and Lua are also known by versioned names such as perl5.36.
const InterpreterSpec* interpreter_spec(std::string_view name) {
  static const InterpreterSpec kPython{"c", "cmWX", {}}, kNode{"ep", "eprC", {"eval", "print"}},
      kPerl{"eE", "eEIMmx", {}}, kRuby{"e", "eIrCE", {}}, kPhp{"rBRE", "rBREfcdz", {}}, kLua{"e", "el", {}},
      kOsascript{"e", "el", {}}, kBun{"ep", "epr", {"eval", "print"}};
  if (is_python(name)) return &kPython;
  if (name == "node" || name == "nodejs") return &kNode;
  if (name == "perl" || name.starts_with("perl5")) return &kPerl;
  if (name == "ruby") return &kRuby;
  if (name == "php") return &kPhp;
  if (name == "lua" || name.starts_with("lua5") || name == "luajit") return &kLua;
  if (name == "osascript") return &kOsascript;
  if (name == "bun") return &kBun;
  return nullptr;
}

bool is_awk(std::string_view name) { return in({"awk", "gawk", "mawk", "nawk"}, name); }

// awk's program: the values of -e and --source, else the first operand unless -f names a file.
void add_awk_program(const std::vector<std::string_view>& words, std::vector<std::string_view>& code) {
  // Once a file supplies the program, the first operand is input data and must not be reported as
  // code. A non-empty `code` has the same effect after -e or --source, so the caller has to pass
  // the vector in empty.
  bool from_file = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      if (!from_file && code.empty() && i + 1 < words.size()) code.push_back(words[i + 1]);
      return;
    }
    if (auto option = long_option_word(w)) {
      bool source = long_option_is(option->name, "source"), file = long_option_is(option->name, "file") ||
                                                                    long_option_is(option->name, "exec");
      static constexpr std::string_view kWithValue[]{"field-separator", "assign", "include", "load"};
      bool takes_value = source || file || std::any_of(std::begin(kWithValue), std::end(kWithValue), [&](std::string_view o) {
                           return long_option_is(option->name, o);
                         });
      std::string_view value = option->value ? *option->value : std::string_view();
      // A separate value is skipped for options that carry no code as well; left in place, the
      // value of --assign would be taken for the program.
      if (takes_value && !option->value && i + 1 < words.size()) value = words[++i];
      if (source) code.push_back(value);
      from_file = from_file || file;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        // Letters that take a value. In "awk -F : '{print $1}' data", "F" uses up the ":", so the
        // next word is rightly seen as the program and "data" is not reached.
        if (std::string_view("FvfeiElW").find(w[k]) == std::string_view::npos) continue;
        std::string_view value = w.substr(k + 1);
        if (value.empty() && i + 1 < words.size()) value = words[++i];
        if (w[k] == 'e') code.push_back(value);
        if (w[k] == 'f' || w[k] == 'E') from_file = true;
        break;
      }
      continue;
    }
    // The first operand settles the matter: it is the program or, if one was already given, data.
    // Later words are awk's input files and assignments.
    if (!from_file && code.empty()) code.push_back(w);
    return;
  }
}

}  // namespace

// Collects the program text an interpreter is given in its options, here-documents and
// here-strings; empty when there is none or the program is no known interpreter. The results are
// views, so the command and the text behind `view` must outlive them. awk and deno return early,
// before the input is looked at.
std::vector<std::string_view> interpreter_code(const SimpleCommand& command, const CommandView& view) {
  std::vector<std::string_view> code;
  const auto& words = view.words;
  if (words.empty()) return code;
  std::string_view name = base_name(words[0]);
  if (is_awk(name)) {
    add_awk_program(words, code);
    return code;
  }
  if (name == "deno") {  // deno eval CODE
    // Takes the first word after "eval" that does not begin with "-", so in "deno eval -p CODE"
    // the flag is passed over.
    for (std::size_t i = 1; i + 1 < words.size(); ++i)
      if (words[i] == "eval") {
        for (std::size_t k = i + 1; k < words.size(); ++k)
          if (!words[k].starts_with('-')) {
            code.push_back(words[k]);
            break;
          }
        break;
      }
    return code;
  }
  const InterpreterSpec* spec = interpreter_spec(name);
  if (!spec) return code;
  // Options are read on past the script's name: what follows may be the script's own, but reading
  // too much only shows more text to judge.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    // Only the option scan stops here; here-documents and here-strings are still collected below.
    if (w == "--") break;
    if (auto option = long_option_word(w)) {
      if (std::none_of(spec->long_code.begin(), spec->long_code.end(),
                       [&](std::string_view l) { return long_option_is(option->name, l); }))
        continue;
      if (option->value) code.push_back(*option->value);
      else if (i + 1 < words.size()) code.push_back(words[++i]);
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    // For "perl -lne CODE", "l" and "n" take no value and are passed over, then "e" takes the next
    // word as code. Values of other letters are consumed without being kept, so "python3 -W ignore
    // -c CODE" yields CODE alone.
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (spec->short_with_value.find(w[k]) == std::string_view::npos) continue;
      std::string_view value = w.substr(k + 1);
      if (value.empty() && i + 1 < words.size()) value = words[++i];
      if (spec->short_code.find(w[k]) != std::string_view::npos) code.push_back(value);
      break;
    }
  }
  // Program text on the input: here-documents and here-strings.
  for (const auto& body : command.heredocs) code.push_back(body);
  for (const auto& redirect : view.redirects)
    if (redirect.op.ends_with("<<<")) code.push_back(redirect.target);
  return code;
}

// True when the interpreter has no script, module or inline code and so runs whatever arrives on
// its input, as python3 does at the end of a pipe.
bool reads_program_from_input(const SimpleCommand& command, const CommandView& view) {
  const auto& words = view.words;
  if (words.empty()) return false;
  const std::string_view name = base_name(words[0]);
  const InterpreterSpec* spec = interpreter_spec(name);
  if (!spec || name == "osascript" || name == "bun") return false;
  // Program text already visible, a here-document included, is judged by interpreter_code's
  // callers and is no unseen input.
  if (!interpreter_code(command, view).empty()) return false;
  // "<" and "0<" name a file and end the matter, while "<<" and "<<<" do not match this test.
  for (const auto& redirect : view.redirects)
    if (redirect.op.ends_with('<') && !redirect.op.ends_with("<<")) return false;  // a script file on its input
  // Letters whose value names the program: python's module, php's file.
  const std::string_view program_letters = is_python(name) ? "m" : name == "php" ? "f" : "";
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") return i + 1 >= words.size() || in({"-", "/dev/stdin", "/dev/fd/0"}, words[i + 1]);
    // The first operand names the script, so it decides: "python3 -" reads its input, "python3
    // tool.py" does not.
    if (w.size() < 2 || w[0] != '-' || w.starts_with("--")) {
      if (w.starts_with("--")) continue;
      return in({"-", "/dev/stdin", "/dev/fd/0"}, w);
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (spec->short_with_value.find(w[k]) == std::string_view::npos) continue;
      if (program_letters.find(w[k]) != std::string_view::npos) return false;
      // When the letter ends the word, its value is the next word and is skipped, so that "ignore"
      // in "python3 -W ignore" is not taken for a script.
      if (k + 1 == w.size()) ++i;
      break;
    }
  }
  return true;
}

}  // namespace quarro::guard
