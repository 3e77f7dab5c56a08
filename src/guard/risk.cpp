#include "guard/risk.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace quarro::guard {
namespace {

using Names = std::initializer_list<std::string_view>;

template <class Range>
bool in(const Range& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}
bool in(Names names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

constexpr std::string_view kDownloaders[]{"curl", "wget", "http", "fetch", "aria2c", "httpie"};
constexpr std::string_view kInterpreters[]{"sh",   "zsh",  "ksh",   "php",    "bash",    "dash",    "fish",     "node",
                              "perl", "ruby", "tclsh", "python", "python2", "python3", "osascript"};
constexpr std::string_view kNetwork[]{"curl", "wget", "fetch", "aria2c", "http",   "httpie",   "nc",      "ncat",
                         "netcat", "telnet", "ssh", "scp", "sftp", "rsync", "brew", "gh", "aws", "gcloud",
                         "az", "dig", "host", "nslookup", "ping", "wrangler", "vercel", "netlify", "flyctl", "fly"};
constexpr std::string_view kExecute[]{"node",  "python", "python2", "python3", "ruby",   "perl",  "php",   "java",  "javac",
                         "go",    "make",   "cmake",   "sh",      "bash",   "zsh",   "dash",  "ksh",   "fish",
                         "npx",   "pnpx",   "bunx",    "uvx",     "deno",   "open",  "osascript", "xargs", "eval",
                         "exec",  "watch",  "tmux",    "screen",  "rustc",  "gcc",   "clang", "swift", "dotnet",
                         "mvn",   "gradle", "pytest",  "jest",    "vitest"};
constexpr std::string_view kWrite[]{"cp",    "mv",    "ln",    "tee",    "zip",    "tar",    "gzip",    "mkdir",   "touch",
                       "patch", "rmdir", "unzip", "split",  "gunzip", "mktemp", "install", "truncate"};
constexpr std::string_view kRead[]{"ls",       "cat",     "head",   "tail",     "wc",     "grep",     "rg",      "egrep",
                      "fgrep",    "file",    "stat",   "du",       "df",     "pwd",      "echo",    "printf",
                      "which",    "whereis", "type",   "date",     "whoami", "printenv", "sort",    "uniq",
                      "cut",      "tr",      "awk",    "jq",       "diff",   "tree",     "basename", "dirname",
                      "realpath", "readlink", "man",   "less",     "more",   "ps",       "uname",   "hostname",
                      "id",       "true",    "false",  "test",     "seq",    "yes",      "column",  "nl",
                      "comm",     "md5",     "shasum", "sha256sum", "xxd",   "od",       "strings"};
constexpr std::string_view kDestructive[]{"su",     "dd",      "sudo",   "doas",    "halt",    "kill",   "newfs",
                             "fdisk",  "gpart",   "shred",  "pkill",   "pkexec",  "parted", "reboot",
                             "hdiutil", "killall", "diskutil", "shutdown", "launchctl"};

Risk max(Risk a, Risk b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

bool is_mkfs(std::string_view name) { return name.size() >= 4 && name.starts_with("mkfs"); }

// The class an output redirection gives, or nullopt when it writes nothing.
std::optional<Risk> redirection_risk(const CommandView::Redirect& redirect) {
  std::string_view op = redirect.op;
  if (op.find('>') == std::string_view::npos) return std::nullopt;  // input only
  std::string_view target = redirect.target;
  if (target.empty()) return std::nullopt;
  if (op.ends_with('&') && (target == "-" || target.find_first_not_of("0123456789") == std::string_view::npos))
    return std::nullopt;  // duplicates a stream, opens no file
  bool numbered = !op.empty() && op[0] >= '0' && op[0] <= '9';
  if (target.size() > 4 && target.starts_with("/dev/")) {
    if (target.starts_with("/dev/null")) return numbered && !op.starts_with("1>") ? std::nullopt : std::optional(Risk::Write);
    // The process's own streams are no device write.
    for (std::string_view stream : {"/dev/stdout", "/dev/stderr", "/dev/tty", "/dev/fd/"})
      if (target.starts_with(stream)) return Risk::Write;
    return Risk::Destructive;
  }
  return Risk::Write;
}

// Keys of git -c that cannot make git run a program or read other configuration.
bool is_harmless_git_config_key(std::string_view key) {
  std::string lower = ascii_lower(key);
  for (std::string_view prefix : {"color.", "advice."})
    if (lower.starts_with(prefix)) return true;
  return in({"user.name", "user.email", "core.quotepath", "init.defaultbranch", "core.autocrlf", "core.safecrlf",
             "core.abbrev", "log.date", "log.decorate", "diff.noprefix", "diff.renames", "pull.rebase",
             "commit.gpgsign", "tag.gpgsign", "column.ui"},
            lower);
}

Risk git_risk(const std::vector<std::string_view>& words, const SimpleCommand& command, const CommandFlags& flags) {
  // Options before the sub-command that run programs or load other configuration.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "-c" && i + 1 < words.size()) {
      std::string_view setting = words[++i];
      if (!is_harmless_git_config_key(setting.substr(0, setting.find('=')))) return Risk::Execute;
      continue;
    }
    if (w.starts_with("--config-env") || w.starts_with("--exec-path=") || w == "--exec-path") return Risk::Execute;
    if (in({"-C", "--git-dir", "--work-tree", "--namespace"}, w)) ++i;  // their value is no sub-command
    else if (!w.starts_with('-')) break;
  }
  std::string_view sub = find_subcommand(command);
  Risk base;
  auto word_is = [&](Names names) {
    return std::any_of(words.begin() + 1, words.end(), [&](std::string_view w) { return in(names, w); });
  };
  auto word_starts = [&](std::string_view prefix) {
    return std::any_of(words.begin() + 1, words.end(), [&](std::string_view w) { return w.starts_with(prefix); });
  };
  if (word_starts("--upload-pack") || word_starts("--receive-pack") || word_starts("--exec=") ||
      word_is({"--exec"}) || word_starts("--open-files-in-pager") || word_starts("--extcmd") ||
      word_starts("--tool"))
    return Risk::Execute;
  if (sub == "grep" && word_starts("-O")) return Risk::Execute;
  if ((sub == "clone" || sub == "fetch" || sub == "pull" || sub == "ls-remote") && word_is({"-u"})) return Risk::Execute;
  if (sub == "rebase" && (word_is({"-x"}) || has_flag(flags, "exec", 'x'))) return Risk::Execute;
  if (in({"difftool", "mergetool", "bisect", "filter-repo", "instaweb", "daemon", "web--browse"}, sub))
    return Risk::Execute;
  if (sub == "submodule" && word_is({"foreach"})) return Risk::Execute;
  if (sub == "config") {
    auto args = positional_args(command);
    // git config [scope] KEY VALUE: args are "config", KEY, VALUE.
    if (args.size() >= 3 && !is_harmless_git_config_key(args[1])) return Risk::Execute;
  }
  if (in({"status", "log", "diff", "show", "blame", "grep", "reflog", "ls-files", "describe", "shortlog", "cat-file",
          "rev-parse", "whatchanged"},
         sub))
    base = Risk::Read;
  else if (sub == "push")
    base = has_flag(flags, "force", 'f') ? Risk::Destructive : Risk::Network;
  else if (in({"fetch", "clone", "pull", "remote", "submodule", "ls-remote"}, sub))
    base = Risk::Network;
  else if (sub == "reset")
    base = has_flag(flags, "hard", '\0') ? Risk::Destructive : Risk::Write;
  else if (sub == "clean")
    base = has_flag(flags, "force", 'f') ? Risk::Destructive : Risk::Write;
  else if (sub == "filter-branch")
    base = Risk::Destructive;
  else if (sub == "branch" && (flags.short_flags.find('D') != std::string::npos))
    base = Risk::Destructive;  // a forced delete drops unmerged work
  else
    base = Risk::Write;
  if (word_starts("--output")) base = max(base, Risk::Write);
  return base;
}

Risk table_risk(std::string_view sub, Names read, Names network) {
  if (in(read, sub)) return Risk::Read;
  if (in(network, sub)) return Risk::Network;
  return Risk::Execute;
}

// What a sed script does beyond reading its input, and the files it names itself.
struct SedScript {
  Risk risk = Risk::Read;
  std::vector<std::string_view> files;  // r, R, w, W and the w flag of s: to the end of the line
  bool sure = true;                     // false when some part was not understood
};

// Reads a script command by command as GNU sed does. Printing, deleting, substituting in memory
// and reading files are `Read`; w/W and the s///w flag write files (`Write`); e and s///e run
// commands (`Execute`). Anything not understood may be either, so it is `Execute`.
SedScript read_sed_script(std::string_view script) {
  SedScript result;
  std::size_t i = 0;
  const std::size_t n = script.size();
  auto at = [&](std::string_view set) { return i < n && set.find(script[i]) != std::string_view::npos; };
  auto skip = [&](std::string_view set) {
    while (at(set)) ++i;
  };
  auto to_end_of_line = [&] {
    std::size_t from = i;
    while (i < n && script[i] != '\n') ++i;
    return script.substr(from, i - from);
  };
  auto name_file = [&] {  // a file name runs to the end of the line, ";" and "}" included
    skip(" \t");
    result.files.push_back(to_end_of_line());
  };
  // Past the next unescaped `delimiter`; false when the script ends first.
  auto skip_delimited = [&](char delimiter) {
    while (i < n && script[i] != delimiter) i += (script[i] == '\\') ? 2 : 1;
    if (i >= n) return false;
    ++i;
    return true;
  };
  auto unsure = [&] {
    result.risk = Risk::Execute;
    result.sure = false;
    return result;
  };
  // An address: a line number (first~step), "$", /regex/ or \cregexc with I and M flags, and
  // after a comma also +N and ~N.
  auto address = [&](bool second) {
    if (second && at("+~")) ++i;
    if (at("0123456789")) {
      skip("0123456789");
      if (at("~")) {
        ++i;
        skip("0123456789");
      }
      return true;
    }
    if (at("$")) {
      ++i;
      return true;
    }
    if (at("/\\")) {
      char delimiter = '/';
      if (script[i] == '\\') {
        if (++i >= n) return false;
        delimiter = script[i];
      }
      ++i;
      if (!skip_delimited(delimiter)) return false;
      skip("IM");
      return true;
    }
    return !second;
  };
  while (true) {
    skip(" \t\n;");
    if (i >= n) break;
    if (script[i] == '#') {
      to_end_of_line();
      continue;
    }
    if (!address(false)) return unsure();
    skip(" \t");
    if (at(",")) {
      ++i;
      skip(" \t");
      if (!address(true)) return unsure();
    }
    skip(" \t!");
    if (i >= n) break;
    char command = script[i++];
    if (command == '{') continue;  // a block: its first command may follow at once
    switch (command) {
      case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n':
      case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
        break;
      case 'l': case 'L': case 'q': case 'Q':
        skip(" \t");
        skip("0123456789");
        break;
      case ':': case 'b': case 't': case 'T': case 'v':  // a label or version, to ";" or the line's end
        while (i < n && script[i] != '\n' && script[i] != ';') ++i;
        break;
      case 'a': case 'i': case 'c':  // text, lines joined by a trailing backslash
        while (i < n && script[i] != '\n') i += (script[i] == '\\') ? 2 : 1;
        break;
      case 'r': case 'R':
        name_file();
        break;
      case 'w': case 'W':
        name_file();
        result.risk = max(result.risk, Risk::Write);
        break;
      case 'e':
        to_end_of_line();
        result.risk = max(result.risk, Risk::Execute);
        break;
      case 's': case 'y': {
        if (i >= n || script[i] == '\n' || script[i] == '\\') return unsure();
        char delimiter = script[i++];
        if (!skip_delimited(delimiter) || !skip_delimited(delimiter)) return unsure();
        if (command == 'y') break;
        while (at("gpiImM0123456789e")) {
          if (script[i] == 'e') result.risk = max(result.risk, Risk::Execute);
          ++i;
        }
        if (at("w")) {
          ++i;
          name_file();
          result.risk = max(result.risk, Risk::Write);
        }
        break;
      }
      default:
        return unsure();
    }
    // What may follow a command: its end, a separator or a comment.
    skip(" \t");
    if (i < n && !at("\n;}#")) return unsure();
  }
  return result;
}

Risk sed_script_risk(std::string_view script) { return read_sed_script(script).risk; }

// The scripts of a sed command line, and what its options alone make it (in place, a script
// file the guard cannot see).
struct SedCommand {
  Risk risk;
  std::vector<std::string_view> scripts;
  bool sandbox;  // e, r and w are refused
};

SedCommand read_sed_command(const std::vector<std::string_view>& words) {
  Risk risk = Risk::Read;
  std::vector<std::string_view> scripts;
  bool script_given = false;
  bool sandbox = false;
  std::vector<std::string_view> operands;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      std::string_view name = w.substr(2, w.find('=') == std::string_view::npos ? std::string_view::npos : w.find('=') - 2);
      std::string_view value = w.find('=') == std::string_view::npos ? std::string_view() : w.substr(w.find('=') + 1);
      if (name == "in-place") risk = max(risk, Risk::Write);
      else if (name == "sandbox") sandbox = true;
      else if (name == "expression" || name == "file") {
        if (value.empty() && i + 1 < words.size()) value = words[++i];
        script_given = true;
        if (name == "file") risk = max(risk, Risk::Execute);  // a script we cannot see
        else scripts.push_back(value);
      } else if (name == "line-length" && value.empty()) {
        ++i;
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        char f = w[k];
        if (f == 'i') {
          risk = max(risk, Risk::Write);
          break;  // the rest is a backup suffix
        }
        if (f == 'e' || f == 'f' || f == 'l') {
          std::string_view value = w.substr(k + 1);
          if (value.empty() && i + 1 < words.size()) value = words[++i];
          if (f == 'e') {
            scripts.push_back(value);
            script_given = true;
          } else if (f == 'f') {
            script_given = true;
            risk = max(risk, Risk::Execute);
          }
          break;
        }
      }
      continue;
    }
    operands.push_back(w);
  }
  if (!script_given && !operands.empty()) scripts.push_back(operands.front());
  return {risk, std::move(scripts), sandbox};
}

Risk sed_risk(const SimpleCommand& command, const std::vector<std::string_view>& words) {
  SedCommand sed = read_sed_command(words);
  Risk risk = sed.risk;
  if (sed.sandbox) return risk;
  auto built = words_expand(command, sed.scripts);
  for (std::size_t i = 0; i < sed.scripts.size(); ++i)  // a script the shell builds could say anything
    risk = max(risk, built[i] ? Risk::Execute : sed_script_risk(sed.scripts[i]));
  return risk;
}

std::optional<Risk> program_row(std::string_view name, const SimpleCommand& command,
                                const std::vector<std::string_view>& words) {
  CommandFlags flags;
  auto get_flags = [&]() -> const CommandFlags& {
    if (flags.long_flags.empty() && flags.short_flags.empty()) flags = parse_flags(command);
    return flags;
  };
  auto any_word = [&](Names names) {
    return std::any_of(words.begin() + 1, words.end(), [&](std::string_view w) { return in(names, w); });
  };
  auto any_word_starts = [&](std::string_view prefix) {
    return std::any_of(words.begin() + 1, words.end(), [&](std::string_view w) { return w.starts_with(prefix); });
  };
  if (in(kDestructive, name)) return Risk::Destructive;
  if (name == "rm") {
    const auto& f = get_flags();
    return has_flag(f, "recursive", 'r') || has_flag(f, "force", 'f') || has_flag(f, "", 'R') ? Risk::Destructive
                                                                                               : Risk::Write;
  }
  if (name == "chmod" || name == "chown") {
    const auto& f = get_flags();
    if (!(has_flag(f, "recursive", 'R') || has_flag(f, "", 'r'))) return Risk::Write;
    for (auto arg : positional_args(command))
      if (is_broad_target(arg, std::nullopt)) return Risk::Destructive;
    return Risk::Write;
  }
  if (name == "sed") return sed_risk(command, words);
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") return Risk::Execute;
  if (name == "find") {
    if (any_word({"-delete"})) return Risk::Destructive;
    if (any_word({"-exec", "-execdir", "-ok", "-okdir"})) return Risk::Execute;
    if (any_word({"-fprint", "-fprint0", "-fprintf", "-fls"})) return Risk::Write;
    return Risk::Read;
  }
  if (name == "sort") {
    if (any_word_starts("--compress-program")) return Risk::Execute;
    const auto& f = get_flags();
    if (has_flag(f, "output", 'o') || any_word_starts("--output")) return Risk::Write;
    return Risk::Read;
  }
  if (name == "rg" && any_word_starts("--pre")) return Risk::Execute;
  if (name == "man" && (any_word_starts("--pager") || any_word_starts("-P") || any_word_starts("--html") ||
                        any_word_starts("-H")))
    return Risk::Execute;
  if (name == "tree" && (any_word_starts("-o"))) return Risk::Write;
  if (name == "uniq" && positional_args(command).size() >= 2) return Risk::Write;  // uniq IN OUT
  if (name == "xxd" && any_word({"-r", "-revert"}) && positional_args(command).size() >= 2) return Risk::Write;
  if (name == "git") return git_risk(words, command, get_flags());
  std::string_view sub;
  if (in({"npm", "bun", "pnpm", "yarn", "pip", "pip3", "pipx", "uv", "poetry", "cargo", "docker", "podman"}, name))
    sub = find_subcommand(command);
  if (in({"npm", "bun", "pnpm", "yarn"}, name))
    return table_risk(sub, {"ls", "list", "view", "why", "audit", "outdated"},
                      {"i", "ci", "add", "link", "update", "install", "publish"});
  if (in({"pip", "pip3", "pipx", "uv", "poetry"}, name))
    return table_risk(sub, {"list", "show", "freeze"}, {"add", "sync", "install", "publish", "download"});
  if (name == "cargo")
    return table_risk(sub, {"fmt", "tree", "search", "version", "metadata"},
                      {"fetch", "login", "add", "update", "install", "publish"});
  if (name == "docker" || name == "podman")
    return table_risk(sub, {"ps", "logs", "images", "inspect"}, {"pull", "push", "login"});
  return std::nullopt;
}

}  // namespace

std::string_view risk_display(Risk risk) {
  switch (risk) {
    case Risk::Read: return "Read";
    case Risk::Write: return "Write";
    case Risk::Network: return "Network";
    case Risk::Execute: return "Execute";
    case Risk::Destructive: return "Destructive";
  }
  return "Execute";
}

std::optional<Risk> parse_risk(std::string_view text) {
  for (Risk r : {Risk::Read, Risk::Write, Risk::Network, Risk::Execute, Risk::Destructive})
    if (risk_display(r) == text) return r;
  return std::nullopt;
}

Risk tool_risk(std::string_view tool, const nlohmann::json& input) {
  if (in({"LS", "Read", "Grep", "Glob", "TodoRead", "TodoWrite", "BashOutput", "NotebookRead"}, tool)) return Risk::Read;
  if (in({"Edit", "Write", "MultiEdit", "NotebookEdit"}, tool)) return Risk::Write;
  if (tool == "WebFetch" || tool == "WebSearch") return Risk::Network;
  if (tool == "Bash") {
    if (input.is_object())
      if (auto it = input.find("command"); it != input.end() && it->is_string())
        return command_risk(it->get_ref<const std::string&>());
    return command_risk("");
  }
  return Risk::Execute;
}

Risk segment_risk(const SimpleCommand& command) {
  CommandView view = view_of(command);
  Risk risk = Risk::Read;
  bool writes = false;
  for (const auto& redirect : view.redirects) {
    auto r = redirection_risk(redirect);
    if (!r) continue;
    if (*r == Risk::Destructive) return Risk::Destructive;
    writes = true;
  }
  bool runs_code_through_environment =
      std::any_of(view.assignments.begin(), view.assignments.end(),
                  [](std::string_view a) {
                    std::string_view name = a.substr(0, a.find('='));
                    if (name.ends_with('+')) name.remove_suffix(1);
                    return is_execution_variable(name);
                  });
  if (!view.words.empty()) {
    std::string_view word = view.words[0];
    auto slash = word.rfind('/');
    std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (is_mkfs(name)) return Risk::Destructive;
    if (auto row = program_row(name, command, view.words)) risk = *row;
    else if (in(kNetwork, name)) risk = Risk::Network;
    else if (in(kExecute, name)) risk = Risk::Execute;
    else if (in(kWrite, name)) risk = Risk::Write;
    else if (in(kRead, name)) risk = Risk::Read;
    else risk = Risk::Execute;
  }
  if (writes) risk = max(risk, Risk::Write);
  if (runs_code_through_environment) risk = max(risk, Risk::Execute);
  return risk;
}

Risk command_risk(std::string_view command) {
  ShellAnalysis analysis = analyze_shell(command);
  if (analysis.commands.empty()) return Risk::Read;
  bool downloader = false, interpreter = false;
  for (auto name : program_names(analysis.commands)) {
    downloader = downloader || in(kDownloaders, name);
    interpreter = interpreter || in(kInterpreters, name);
  }
  if (downloader && interpreter) return Risk::Destructive;
  Risk risk = Risk::Read;
  for (const auto& c : analysis.commands) {
    risk = max(risk, segment_risk(c));
    if (risk == Risk::Destructive) break;
  }
  return risk;
}

ScriptOperands script_operands(const SimpleCommand& command) {
  ScriptOperands operands;
  CommandView view = view_of(command);
  if (program_name(view) != "sed") return operands;
  SedCommand sed = read_sed_command(view.words);
  auto built = words_expand(command, sed.scripts);
  for (std::size_t i = 0; i < sed.scripts.size(); ++i) {
    if (built[i]) continue;  // classed Execute: nothing in it can be vouched for
    SedScript script = read_sed_script(sed.scripts[i]);
    if (!script.sure) continue;
    operands.scripts.push_back(sed.scripts[i]);
    if (!sed.sandbox) operands.files.insert(operands.files.end(), script.files.begin(), script.files.end());
  }
  return operands;
}

bool is_downloader(std::string_view name) { return in(kDownloaders, name); }
bool is_interpreter(std::string_view name) { return in(kInterpreters, name); }

}  // namespace quarro::guard
