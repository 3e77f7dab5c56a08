/*
 * Rates a tool call or shell command as one of five classes, from Read up to Destructive.
 * `tool_risk` decides by tool name and hands shell text to `command_risk`, which has it split into
 * simple commands and keeps the highest class among them. `segment_risk` rates one simple command
 * from its redirections, its variable assignments and its program. For the program, `program_row`
 * looks at the arguments first, and the name tables answer what it leaves open. A program or tool
 * that nothing here recognises counts as Execute.
 */
#include "guard/risk.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "guard/word_lists.h"
#include "guard/risk_parts.h"

namespace quarro::guard {
namespace {

// Being in this list gives a program no class by itself. The list serves the pairing with an
// interpreter in `command_risk`, and `is_downloader`.
constexpr std::string_view kDownloaders[]{"curl", "wget", "http", "fetch", "aria2c", "httpie"};
constexpr std::string_view kInterpreters[]{"sh",   "zsh",  "ksh",   "php",    "bash",    "dash",    "fish",     "node",
                              "perl", "ruby", "tclsh", "python", "python2", "python3", "osascript"};
// `segment_risk` tries the tables in the order network, execute, write, read, so a name added to
// two of them takes the class of the earlier one.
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
// For names such as rg, man, tree, uniq and xxd this is the fallback, used when `program_row`
// finds no argument that raises the class.
constexpr std::string_view kRead[]{"ls",       "cat",     "head",   "tail",     "wc",     "grep",     "rg",      "egrep",
                      "fgrep",    "file",    "stat",   "du",       "df",     "pwd",      "echo",    "printf",
                      "which",    "whereis", "type",   "date",     "whoami", "printenv", "sort",    "uniq",
                      "cut",      "tr",      "awk",    "jq",       "diff",   "tree",     "basename", "dirname",
                      "realpath", "readlink", "man",   "less",     "more",   "ps",       "uname",   "hostname",
                      "id",       "true",    "false",  "test",     "seq",    "yes",      "column",  "nl",
                      "comm",     "md5",     "shasum", "sha256sum", "xxd",   "od",       "strings"};
// Looked up before anything else in `program_row`, so the arguments of these programs do not
// matter.
constexpr std::string_view kDestructive[]{"su",     "dd",      "sudo",   "doas",    "halt",    "kill",   "newfs",
                             "fdisk",  "gpart",   "shred",  "pkill",   "pkexec",  "parted", "reboot",
                             "hdiutil", "killall", "diskutil", "shutdown", "launchctl"};

using risk_parts::max;
using risk_parts::sed_risk;

// The prefix test takes in the forms named after a file system, such as mkfs.ext4.
bool is_mkfs(std::string_view name) { return name.size() >= 4 && name.starts_with("mkfs"); }

// The class an output redirection gives, or nullopt when it writes nothing.
std::optional<Risk> redirection_risk(const CommandView::Redirect& redirect) {
  std::string_view op = redirect.op;
  if (op.find('>') == std::string_view::npos) return std::nullopt;  // input only
  std::string_view target = redirect.target;
  if (target.empty()) return std::nullopt;
  if (op.ends_with('&') && (target == "-" || target.find_first_not_of("0123456789") == std::string_view::npos))
    return std::nullopt;  // duplicates a stream, opens no file
  // Discarding a numbered stream other than 1 counts as no write: "2>" to /dev/null gives nullopt,
  // while ">" or "1>" to it gives Write.
  bool numbered = !op.empty() && op[0] >= '0' && op[0] <= '9';
  if (target.size() > 4 && target.starts_with("/dev/")) {
    if (target.starts_with("/dev/null")) return numbered && !op.starts_with("1>") ? std::nullopt : std::optional(Risk::Write);
    // The process's own streams are no device write.
    for (std::string_view stream : {"/dev/stdout", "/dev/stderr", "/dev/tty", "/dev/fd/"})
      if (target.starts_with(stream)) return Risk::Write;
    // Other device paths, such as /dev/sda, may be raw disks, where a write destroys what is
    // stored there.
    return Risk::Destructive;
  }
  return Risk::Write;
}

// An unlisted or empty sub-command is Execute, so a name has to be listed to get a lower class.
Risk table_risk(std::string_view sub, Names read, Names network) {
  if (in(read, sub)) return Risk::Read;
  if (in(network, sub)) return Risk::Network;
  return Risk::Execute;
}

// nullopt means "not decided here" and sends `segment_risk` on to the name tables. `words` must
// hold at least the program name, because the helpers below start at `begin() + 1`. The tests run
// in order and the first match returns, so within a program the higher classes are tested first.
std::optional<Risk> program_row(std::string_view name, const SimpleCommand& command,
                                const std::vector<std::string_view>& words) {
  CommandFlags flags;
  // Parsing waits until a rule needs the flags; programs judged by name alone skip it.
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
    // "rm -rf build" and "rm -f a" are Destructive, while "rm a" is Write. Both letter cases
    // count, as rm takes -r and -R alike.
    return has_flag(f, "recursive", 'r') || has_flag(f, "force", 'f') || has_flag(f, "", 'R') ? Risk::Destructive
                                                                                               : Risk::Write;
  }
  if (name == "chmod" || name == "chown") {
    const auto& f = get_flags();
    // Without recursion the change stays with the named entries and is Write. With it, a single
    // broad target among the arguments is enough for Destructive.
    if (!(has_flag(f, "recursive", 'R') || has_flag(f, "", 'r'))) return Risk::Write;
    for (auto arg : positional_args(command))
      if (is_broad_target(arg, std::nullopt)) return Risk::Destructive;
    return Risk::Write;
  }
  // A sed script can itself write files or run commands, so the class depends on more than the
  // options.
  if (name == "sed") return sed_risk(command, words);
  // An awk program can call `system()` or write to files, so no attempt is made to rate the
  // program text.
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") return Risk::Execute;
  if (name == "find") {
    // The actions are tested from the most severe down: a find with both -delete and -exec is
    // Destructive. -ok and -okdir ask first but still run a command, so they rank with -exec.
    if (any_word({"-delete"})) return Risk::Destructive;
    if (any_word({"-exec", "-execdir", "-ok", "-okdir"})) return Risk::Execute;
    if (any_word({"-fprint", "-fprint0", "-fprintf", "-fls"})) return Risk::Write;
    return Risk::Read;
  }
  // Long options as the program's parser matches them, abbreviations included.
  auto any_long = [&](Names options) {
    return std::any_of(words.begin() + 1, words.end(), [&](std::string_view w) {
      auto option = long_option_word(w);
      return option && std::any_of(options.begin(), options.end(),
                                   [&](std::string_view o) { return long_option_is(option->name, o); });
    });
  };
  // --compress-program names a program that sort runs for its temporary files, which outranks the
  // file written by -o.
  if (name == "sort") {
    if (any_long({"compress-program"})) return Risk::Execute;
    if (has_flag(get_flags(), "output", 'o')) return Risk::Write;
    return Risk::Read;
  }
  // --pre and --hostname-bin each name a command for rg to run. Without them rg falls through to
  // the read table.
  if (name == "rg" && any_long({"pre", "hostname-bin"})) return Risk::Execute;
  // These options choose the pager or browser that man starts. Other uses of man fall through to
  // the read table.
  if (name == "man" && (any_long({"pager", "html"}) || get_flags().short_flags.find_first_of("PH") != std::string::npos))
    return Risk::Execute;
  if (name == "tar") {
    // Options that name a program for tar to run.
    std::string shorts = get_flags().short_flags;
    if (words.size() > 1 && !words[1].starts_with('-')) shorts.append(words[1]);  // tar xIf … (old style)
    if (any_long({"to-command", "use-compress-program", "checkpoint-action", "info-script", "new-volume-script",
                  "rsh-command", "rmt-command"}) ||
        shorts.find_first_of("IF") != std::string::npos)
      return Risk::Execute;
    return Risk::Write;
  }
  // The prefix test also catches an output name attached to the option, as in "-oout.txt".
  if (name == "tree" && (any_word_starts("-o"))) return Risk::Write;
  if (name == "uniq" && positional_args(command).size() >= 2) return Risk::Write;  // uniq IN OUT
  // xxd reads any option beginning with -r (or --r) as -revert.
  if (name == "xxd" && positional_args(command).size() >= 2 &&
      std::any_of(words.begin() + 1, words.end(), [](std::string_view w) {
        return w.starts_with("-r") || w.starts_with("--r");
      }))
    return Risk::Write;
  if (auto git = judge_git(view_of(command))) return git->risk;
  if (in({"npm", "bun", "pnpm", "yarn"}, name)) {
    // Every word that may be the sub-command, resolved as the program resolves it; the riskiest wins.
    auto subs = subcommand_candidates(view_of(command));
    // Without a candidate the result is Execute. Otherwise it starts at Read and can only rise:
    // candidates "ls" and "install" give Network, and an unlisted one such as "run" gives Execute.
    Risk risk = subs.empty() ? Risk::Execute : Risk::Read;
    for (const auto& sub : subs)
      risk = max(risk, table_risk(sub.name, {"ls", "ll", "list", "why", "explain"},
                                  {"i", "ci", "add", "link", "update", "install", "publish", "view", "outdated",
                                   "audit", "search", "ping", "doctor", "whoami", "dist-tag", "owner", "access",
                                   "team", "org", "token", "profile", "star", "stars", "unstar", "adduser", "login",
                                   "logout", "deprecate", "undeprecate", "unpublish"}));
    return risk;
  }
  // Other programs leave here for the name tables; those that remain are judged by their
  // sub-command.
  if (!in({"pip", "pip3", "pipx", "uv", "poetry", "cargo", "docker", "podman"}, name)) return std::nullopt;
  // Every word that may be the sub-command is judged; the riskiest wins.
  auto subs = subcommand_candidates(view_of(command));
  // The empty candidate makes the loop run once. It matches no table, so a line without a
  // sub-command is rated Execute.
  if (subs.empty()) subs.push_back({"", 0});
  Risk risk = Risk::Read;
  // Options are weighed with each candidate. "pip list" is Read, "pip list --outdated" is Network,
  // and "pip list --log out.txt" is Write because a log file is written.
  for (const auto& candidate : subs) {
    std::string_view sub = candidate.name;
    if (in({"pip", "pip3", "pipx", "uv", "poetry"}, name)) {
      // Listing what is outdated asks the package index.
      if ((sub == "list" && (any_long({"outdated", "uptodate"}) || get_flags().short_flags.find_first_of("ou") != std::string::npos)) ||
          (sub == "show" && (any_long({"outdated", "latest"}) || get_flags().short_flags.find_first_of("ol") != std::string::npos)))
        risk = max(risk, Risk::Network);
      else
        risk = max(risk, table_risk(sub, {"list", "show", "freeze"},
                                    {"add", "sync", "install", "publish", "download", "index", "search"}));
      if ((name == "pip" || name == "pip3") && any_long({"log", "log-file"})) risk = max(risk, Risk::Write);
      // An interpreter named on the line runs.
      if (any_long({"python", "python-preference", "python-fetch"}) || (name == "uv" && get_flags().short_flags.find('p') != std::string::npos))
        risk = max(risk, Risk::Execute);
    } else if (name == "cargo") {
      // cargo fmt rewrites the sources unless only checking.
      if (sub == "fmt")
        risk = max(risk, std::find(words.begin(), words.end(), "--check") != words.end() ? Risk::Read : Risk::Write);
      else
        risk = max(risk, table_risk(sub, {"tree", "version", "metadata"},
                                    {"fetch", "login", "add", "update", "install", "publish", "search", "info"}));
      // A toolchain given as a path, and settings given on the line (build.rustc-wrapper,
      // target.*.runner, …), choose the programs cargo runs.
      if ((words.size() > 1 && words[1].starts_with('+') && words[1].find_first_of("/.") != std::string_view::npos) ||
          any_long({"config"}))
        risk = max(risk, Risk::Execute);
    } else {
      // Commands that start containers or build images, such as run, exec and build, are not
      // listed and so become Execute.
      risk = max(risk, table_risk(sub, {"ps", "logs", "images", "inspect"}, {"pull", "push", "login", "search"}));
    }
  }
  return risk;
  return std::nullopt;
}

}  // namespace

// These texts are what `parse_risk` matches and what plan reviews store, so changing one affects
// stored rows and incoming plan steps. A value outside the enumeration reads as Execute.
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

// The match is exact, case included: "Write" is recognised and "write" is not. A new class must be
// added to this list as well as to `risk_display`.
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
    // A missing or non-string command is rated as an empty command line instead of being an error.
    if (input.is_object())
      if (auto it = input.find("command"); it != input.end() && it->is_string())
        return command_risk(it->get_ref<const std::string&>());
    return command_risk("");
  }
  // A tool without a rule above is taken as able to run code until it is listed.
  return Risk::Execute;
}

Risk segment_risk(const SimpleCommand& command) {
  CommandView view = view_of(command);
  Risk risk = Risk::Read;
  // Kept aside because the program's class is assigned to `risk` further down and would overwrite
  // it. For "cat a > b", cat gives Read and this flag then lifts the result to Write.
  bool writes = false;
  for (const auto& redirect : view.redirects) {
    auto r = redirection_risk(redirect);
    if (!r) continue;
    // Nothing ranks higher, so the program need not be looked at.
    if (*r == Risk::Destructive) return Risk::Destructive;
    writes = true;
  }
  bool runs_code_through_environment =
      std::any_of(view.assignments.begin(), view.assignments.end(),
                  [](std::string_view a) {
                    // The name ends at the first equals sign, and an appending assignment leaves a
                    // plus behind: "NAME+=x" gives "NAME+", then "NAME". Without that step the
                    // appending form would not match the variable's name.
                    std::string_view name = a.substr(0, a.find('='));
                    if (name.ends_with('+')) name.remove_suffix(1);
                    return is_execution_variable(name);
                  });
  // A command may consist of assignments or redirections alone. Its class then comes just from the
  // two adjustments at the end.
  if (!view.words.empty()) {
    std::string_view word = view.words[0];
    // The last path component is used, so "/usr/bin/curl" is rated like "curl".
    auto slash = word.rfind('/');
    std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (is_mkfs(name)) return Risk::Destructive;
    // A row's answer is final even when it is lower than a table would give; the tables are asked
    // only after nullopt.
    if (auto row = program_row(name, command, view.words)) risk = *row;
    else if (in(kNetwork, name)) risk = Risk::Network;
    else if (in(kExecute, name)) risk = Risk::Execute;
    else if (in(kWrite, name)) risk = Risk::Write;
    else if (in(kRead, name)) risk = Risk::Read;
    else risk = Risk::Execute;
  }
  if (writes) risk = max(risk, Risk::Write);
  // A variable that makes programs run code outweighs a harmless program name: set in front of ls,
  // it turns Read into Execute.
  if (runs_code_through_environment) risk = max(risk, Risk::Execute);
  return risk;
}

Risk command_risk(std::string_view command) {
  ShellAnalysis analysis = analyze_shell(command);
  // Text in which no command is found, such as an empty line, runs nothing.
  if (analysis.commands.empty()) return Risk::Read;
  bool downloader = false, interpreter = false;
  for (auto name : program_names(analysis.commands)) {
    downloader = downloader || in(kDownloaders, name);
    interpreter = interpreter || in(kInterpreters, name);
  }
  // The pair counts wherever the two names stand in the line, joined by a pipe or not. "curl u |
  // sh" is Destructive although curl alone is Network and sh alone is Execute, because fetched
  // text may be run unseen.
  if (downloader && interpreter) return Risk::Destructive;
  Risk risk = Risk::Read;
  for (const auto& c : analysis.commands) {
    risk = max(risk, segment_risk(c));
    // No later command can raise the class further, so the rest are skipped.
    if (risk == Risk::Destructive) break;
  }
  return risk;
}

// Exposes the same lists `command_risk` pairs, so that callers elsewhere need no copies that could
// drift apart.
bool is_downloader(std::string_view name) { return in(kDownloaders, name); }
bool is_interpreter(std::string_view name) { return in(kInterpreters, name); }

}  // namespace quarro::guard
