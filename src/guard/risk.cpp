#include "guard/risk.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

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

// A gc.*expire setting that lets gc (run by hand, by maintenance or automatically after a commit,
// merge or fetch) delete unreachable objects or reflog entries sooner than their usual grace.
bool is_gc_expiry(std::string_view key, std::string_view value) {
  std::string lower = ascii_lower(key);
  return lower.starts_with("gc.") && lower.find("expire") != std::string::npos && ascii_lower(value) != "never";
}

// A git sub-command's words after its name, read the way git's option parser reads them.
struct GitArgs {
  std::vector<std::string_view> longs;        // long option names (before any "=")
  std::vector<LongOptionWord> long_words;     // the same with their attached values
  std::string shorts;                         // short option letters
  std::vector<std::string_view> positionals;  // everything else, values of short options included
  bool paths_after_dashes = false;            // "--" followed by something

  bool has(std::string_view long_name, char short_flag = '\0') const {
    return std::any_of(longs.begin(), longs.end(), [&](std::string_view g) { return long_option_is(g, long_name); }) ||
           (short_flag != '\0' && shorts.find(short_flag) != std::string::npos);
  }
  // An option that makes the command safer counts only when named without doubt.
  bool has_exactly(std::string_view long_name, std::initializer_list<std::string_view> all, char short_flag = '\0') const {
    return std::any_of(longs.begin(), longs.end(), [&](std::string_view g) { return unique_long_option(g, all) == long_name; }) ||
           (short_flag != '\0' && shorts.find(short_flag) != std::string::npos);
  }
  std::string_view first() const { return positionals.empty() ? std::string_view() : positionals.front(); }
  bool any_positional(Names names) const {
    return std::any_of(positionals.begin(), positionals.end(), [&](std::string_view p) { return in(names, p); });
  }
};

GitArgs read_git_args(const std::vector<std::string_view>& words, std::size_t from) {
  GitArgs args;
  for (std::size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      args.paths_after_dashes = i + 1 < words.size();
      args.positionals.insert(args.positionals.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
      break;
    }
    if (auto option = long_option_word(w)) {
      args.longs.push_back(option->name);
      args.long_words.push_back(*option);
    } else if (w.size() > 1 && w[0] == '-') {
      args.shorts.append(w.substr(1));
    } else {
      args.positionals.push_back(w);
    }
  }
  return args;
}

constexpr std::string_view kPushReason =
    "pushing is a human act (deploy-discipline: push and deploy are separate, and both are yours)";

GitJudgement pushes(const GitArgs& a) {
  bool force = a.has("force", 'f') || a.has("force-with-lease") || a.has("force-if-includes") ||
               std::any_of(a.positionals.begin(), a.positionals.end(), [](std::string_view p) { return p.starts_with('+'); });
  return {force ? Risk::Destructive : Risk::Network, "git-push", std::string(kPushReason)};
}
GitJudgement destroys_history(std::string reason) { return {Risk::Destructive, "history-rewrite", std::move(reason)}; }
GitJudgement classed(Risk risk) { return {risk, {}, {}}; }
GitJudgement discards_if(bool discards) { return classed(discards ? Risk::Destructive : Risk::Write); }

std::string drops_objects(std::string_view sub) {
  return fmt::format("`git {}` deletes unreachable objects at once — the commits a bad reset left behind are gone "
                     "for good",
                     sub);
}

// A checkout argument that can only be a path: a branch or commit name has none of these.
bool path_like(std::string_view word) {
  return word.find_first_of(".*?[") != std::string_view::npos || word.starts_with(':') || word.starts_with('/');
}

struct GitContext {
  std::string_view sub;
  const GitArgs& args;
  bool gc_expiry_set;  // -c gc.*expire… given for this run
  bool clean_unforced;  // -c clean.requireForce=… given for this run: clean may delete without -f
};

// One row per act: the sub-commands that do it, and how their options change what they do.
struct GitRow {
  Names subs;
  GitJudgement (*judge)(const GitContext&);
};

const GitRow kGitRows[] = {
    // Every way to push.
    {{"push", "send-pack", "http-push", "cvsexportcommit"}, [](const GitContext& c) { return pushes(c.args); }},
    {{"svn"},
     [](const GitContext& c) {
       return c.args.first() == "dcommit" || c.args.first() == "set-tree" ? pushes(c.args) : classed(Risk::Network);
     }},
    {{"p4"}, [](const GitContext& c) { return c.args.first() == "submit" ? pushes(c.args) : classed(Risk::Network); }},
    {{"subtree", "lfs"}, [](const GitContext& c) { return c.args.first() == "push" ? pushes(c.args) : classed(Risk::Write); }},
    // Every way to drop reflog entries, unreachable objects or published history.
    {{"reflog"},
     [](const GitContext& c) {
       if (c.args.any_positional({"expire"}))
         return destroys_history("expiring the reflog destroys the only recovery path from a bad reset");
       if (c.args.any_positional({"delete", "drop"}))
         return destroys_history("deleting reflog entries destroys the only recovery path from a bad reset");
       return classed(Risk::Read);
     }},
    {{"gc"},
     [](const GitContext& c) {
       bool prunes = c.gc_expiry_set;
       for (const auto& option : c.args.long_words)
         if (long_option_is(option.name, "prune") && option.value && *option.value != "never") prunes = true;
       return prunes ? destroys_history(drops_objects(c.sub)) : classed(Risk::Write);
     }},
    {{"prune"},
     [](const GitContext& c) {
       return c.args.has("dry-run", 'n') ? classed(Risk::Read) : destroys_history(drops_objects(c.sub));
     }},
    {{"repack"},
     [](const GitContext& c) {
       const auto& a = c.args;
       bool drops = a.shorts.find('d') != std::string::npos &&
                    ((a.has("", 'a') && !a.has("", 'A')) || a.has("unpack-unreachable") || a.has("cruft-expiration"));
       return drops ? destroys_history(drops_objects(c.sub)) : classed(Risk::Write);
     }},
    {{"filter-branch"}, [](const GitContext&) { return destroys_history("`git filter-branch` rewrites published history"); }},
    {{"update-ref"},
     [](const GitContext& c) {
       if (c.args.has("delete", 'd')) return destroys_history("`git update-ref -d` deletes a ref with no reflog entry");
       if (c.args.has("stdin"))
         return destroys_history("`git update-ref --stdin` takes commands that may delete refs with no reflog entry");
       return classed(Risk::Write);
     }},
    // Every way to discard uncommitted changes or stashed work.
    {{"reset"}, [](const GitContext& c) { return discards_if(c.args.has("hard")); }},
    {{"clean"},
     [](const GitContext& c) {
       return discards_if(c.args.has("force", 'f') || (c.clean_unforced && !c.args.has("dry-run", 'n')));
     }},
    {{"checkout"},
     [](const GitContext& c) {
       const auto& a = c.args;
       if (a.has("force", 'f') || a.has("patch", 'p') || a.has("ours") || a.has("theirs") || a.paths_after_dashes ||
           a.has("pathspec-from-file"))
         return discards_if(true);
       bool names_branch = a.shorts.find_first_of("bB") != std::string::npos || a.has("orphan");
       if (names_branch) return discards_if(false);
       // checkout <commit> <path>…, or one argument that can only be a path.
       return discards_if(a.positionals.size() >= 2 || (a.positionals.size() == 1 && path_like(a.first())));
     }},
    {{"restore"},
     [](const GitContext& c) {
       const Names kOptions = {"source", "staged", "worktree", "ignore-unmerged", "overlay", "no-overlay",
                                   "quiet", "progress", "no-progress", "recurse-submodules", "ours", "theirs",
                                   "merge", "conflict", "patch", "pathspec-from-file", "pathspec-file-nul",
                                   "ignore-skip-worktree-bits"};
       bool staged_only = c.args.has_exactly("staged", kOptions, 'S') && !c.args.has("worktree", 'W');
       return discards_if(!staged_only);
     }},
    {{"switch"}, [](const GitContext& c) { return discards_if(c.args.has("discard-changes") || c.args.has("force", 'f')); }},
    {{"stash"}, [](const GitContext& c) { return discards_if(c.args.first() == "drop" || c.args.first() == "clear"); }},
    {{"read-tree"}, [](const GitContext& c) { return discards_if(c.args.has("", 'u') && c.args.has("reset")); }},
    {{"checkout-index"}, [](const GitContext& c) { return discards_if(c.args.has("force", 'f')); }},
    {{"rm"},
     [](const GitContext& c) {
       return discards_if(c.args.has("force", 'f') &&
                          !c.args.has_exactly("cached", {"cached", "dry-run", "force", "ignore-unmatch", "quiet",
                                                         "sparse", "pathspec-from-file", "pathspec-file-nul"}));
     }},
    {{"worktree"}, [](const GitContext& c) { return discards_if(c.args.first() == "remove" && c.args.has("force", 'f')); }},
    {{"branch"},  // a forced delete drops unmerged work
     [](const GitContext& c) {
       return discards_if(c.args.shorts.find('D') != std::string::npos || (c.args.has("delete", 'd') && c.args.has("force", 'f')));
     }},
    // Reading, talking to other repositories, running programs.
    {{"status", "log", "diff", "show", "blame", "grep", "ls-files", "describe", "shortlog", "cat-file", "rev-parse",
      "whatchanged"},
     [](const GitContext&) { return classed(Risk::Read); }},
    {{"submodule"},  // a forced deinit or update throws away the submodules' local changes
     [](const GitContext& c) {
       return c.args.any_positional({"deinit", "update"}) && c.args.has("force", 'f') ? classed(Risk::Destructive)
                                                                                     : classed(Risk::Network);
     }},
    {{"fetch", "clone", "pull", "remote", "ls-remote", "fetch-pack"},
     [](const GitContext&) { return classed(Risk::Network); }},
    {{"filter-repo"}, [](const GitContext&) { return destroys_history("`git filter-repo` rewrites published history"); }},
    {{"difftool", "mergetool", "bisect", "instaweb", "daemon", "web--browse", "send-email"},
     [](const GitContext&) { return classed(Risk::Execute); }},
};

// Long options of git's sub-commands that run a program or write a file named in the command.
struct GitOption {
  std::string_view name;
  Risk risk;
  Names subs;  // the sub-commands that have it; none: every one
};
const GitOption kGitOptions[] = {
    {"upload-pack", Risk::Execute, {}},
    {"receive-pack", Risk::Execute, {}},
    {"exec", Risk::Execute, {}},
    {"open-files-in-pager", Risk::Execute, {"grep"}},
    {"extcmd", Risk::Execute, {"difftool"}},
    {"template", Risk::Execute, {"clone", "init"}},
    {"output", Risk::Write, {}},
};

}  // namespace

std::optional<GitJudgement> judge_git(const CommandView& view) {
  const auto& words = view.words;
  if (words.empty()) return std::nullopt;
  std::string_view name = program_name(view);
  Risk floor = Risk::Read;
  bool gc_expiry_set = false;
  bool clean_unforced = false;
  std::string_view sub;
  std::size_t args_from = words.size();
  if (name == "git") {
    // git's own options are matched exactly, as git matches them; those before the sub-command
    // that run programs or load other configuration make the whole command Execute.
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      if (w == "-c" && i + 1 < words.size()) {
        std::string_view setting = words[++i];
        std::string key = ascii_lower(setting.substr(0, setting.find('=')));
        if (!is_harmless_git_config_key(key)) floor = Risk::Execute;
        if (is_gc_expiry(key, setting.substr(std::min(setting.size(), setting.find('=') + 1)))) gc_expiry_set = true;
        if (key == "clean.requireforce") clean_unforced = true;
        continue;
      }
      // Another repository's own settings, or loaded ones, can name programs git runs.
      if (w.starts_with("--config-env") || w.starts_with("--exec-path=") || w.starts_with("--git-dir") ||
          w.starts_with("--work-tree") || w == "--bare")
        floor = Risk::Execute;
      if (in({"-C", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"}, w)) {
        ++i;  // their value is no sub-command
        continue;
      }
      if (w.starts_with('-')) continue;
      sub = w;
      args_from = i + 1;
      break;
    }
  } else if (name.size() > 4 && name.starts_with("git-")) {
    sub = name.substr(4);  // git-send-pack, git-push, … started directly
    args_from = 1;
  } else {
    return std::nullopt;
  }
  GitArgs args = read_git_args(words, std::min(args_from, words.size()));
  GitContext context{sub, args, gc_expiry_set, clean_unforced};
  GitJudgement judgement = classed(Risk::Write);  // every sub-command not in the table, and none
  for (const auto& row : kGitRows)
    if (in(row.subs, sub)) {
      judgement = row.judge(context);
      break;
    }
  if (gc_expiry_set && judgement.tripwire.empty())  // gc runs by hand, from maintenance or on its own
    judgement = destroys_history(fmt::format(
        "a gc expiry set for `git {}` lets its gc delete unreachable objects and reflog entries at once", sub));
  Risk risk = max(judgement.risk, floor);
  for (const auto& option : kGitOptions) {
    if (option.subs.size() != 0 && !in(option.subs, sub)) continue;
    if (args.has(option.name)) risk = max(risk, option.risk);
  }
  if (sub == "grep" && args.shorts.find('O') != std::string::npos) risk = Risk::Execute;
  if (in({"clone", "fetch", "pull", "ls-remote"}, sub) && args.shorts.find('u') != std::string::npos) risk = Risk::Execute;
  if ((sub == "rebase" && args.shorts.find('x') != std::string::npos) ||
      (sub == "difftool" && args.shorts.find('x') != std::string::npos))
    risk = Risk::Execute;
  if (sub == "submodule" && args.first() == "foreach") risk = Risk::Execute;
  if (sub == "config") {
    // git config [set] KEY VALUE stores a setting that may name a program.
    std::size_t key = args.first() == "set" ? 1 : 0;
    if (args.positionals.size() > key + 1 && !is_harmless_git_config_key(args.positionals[key])) risk = Risk::Execute;
    // A stored clean.requireForce lets a later plain `git clean` delete untracked work; a stored gc
    // expiry lets every later gc drop what recovery depends on.
    for (std::size_t i = 0; i + 1 < args.positionals.size(); ++i) {
      if (ascii_lower(args.positionals[i]) == "clean.requireforce") risk = Risk::Destructive;
      if (is_gc_expiry(args.positionals[i], args.positionals[i + 1]))
        judgement = destroys_history(fmt::format("storing `{}` lets every later gc delete unreachable objects and "
                                                 "reflog entries at once",
                                                 args.positionals[i]));
    }
  }
  judgement.risk = max(judgement.risk, risk);
  return judgement;
}

namespace {

Risk table_risk(std::string_view sub, Names read, Names network) {
  if (in(read, sub)) return Risk::Read;
  if (in(network, sub)) return Risk::Network;
  return Risk::Execute;
}

// What a sed script does beyond reading its input, and the files it names itself.
struct SedScript {
  Risk risk = Risk::Read;
  std::vector<std::string_view> files;     // r, R, w, W and the w flag of s: to the end of the line
  std::vector<std::string_view> commands;  // e's text, and the replacement of s///e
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
        result.commands.push_back(to_end_of_line());
        result.risk = max(result.risk, Risk::Execute);
        break;
      case 's': case 'y': {
        if (i >= n || script[i] == '\n' || script[i] == '\\') return unsure();
        char delimiter = script[i++];
        if (!skip_delimited(delimiter)) return unsure();
        std::size_t replacement = i;
        if (!skip_delimited(delimiter)) return unsure();
        if (command == 'y') break;
        std::string_view replaced = script.substr(replacement, i - 1 - replacement);
        while (at("gpiImM0123456789e")) {
          if (script[i] == 'e') {
            result.risk = max(result.risk, Risk::Execute);
            result.commands.push_back(replaced);
          }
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
      // The riskiest option an abbreviation can stand for is taken first; --sandbox, which makes
      // the script safer, counts only when named without doubt.
      const Names kSedOptions = {"expression", "file", "in-place", "line-length", "null-data", "zero-terminated",
                                     "quiet", "silent", "regexp-extended", "separate", "sandbox", "unbuffered",
                                     "posix", "debug", "follow-symlinks", "binary", "help", "version"};
      bool file = long_option_is(name, "file");
      if (file || long_option_is(name, "expression")) {
        if (value.empty() && i + 1 < words.size()) value = words[++i];
        script_given = true;
        if (file) risk = max(risk, Risk::Execute);  // a script we cannot see
        else scripts.push_back(value);
      } else if (long_option_is(name, "in-place")) {
        risk = max(risk, Risk::Write);
      } else if (unique_long_option(name, kSedOptions) == "sandbox") {
        sandbox = true;
      } else if (unique_long_option(name, kSedOptions) == "line-length" && value.empty()) {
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
  // Long options as the program's parser matches them, abbreviations included.
  auto any_long = [&](Names options) {
    return std::any_of(words.begin() + 1, words.end(), [&](std::string_view w) {
      auto option = long_option_word(w);
      return option && std::any_of(options.begin(), options.end(),
                                   [&](std::string_view o) { return long_option_is(option->name, o); });
    });
  };
  if (name == "sort") {
    if (any_long({"compress-program"})) return Risk::Execute;
    if (has_flag(get_flags(), "output", 'o')) return Risk::Write;
    return Risk::Read;
  }
  if (name == "rg" && any_long({"pre", "hostname-bin"})) return Risk::Execute;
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
    Risk risk = subs.empty() ? Risk::Execute : Risk::Read;
    for (const auto& sub : subs)
      risk = max(risk, table_risk(sub.name, {"ls", "ll", "list", "why", "explain"},
                                  {"i", "ci", "add", "link", "update", "install", "publish", "view", "outdated",
                                   "audit", "search", "ping", "doctor", "whoami", "dist-tag", "owner", "access",
                                   "team", "org", "token", "profile", "star", "stars", "unstar", "adduser", "login",
                                   "logout", "deprecate", "undeprecate", "unpublish"}));
    return risk;
  }
  if (!in({"pip", "pip3", "pipx", "uv", "poetry", "cargo", "docker", "podman"}, name)) return std::nullopt;
  // Every word that may be the sub-command is judged; the riskiest wins.
  auto subs = subcommand_candidates(view_of(command));
  if (subs.empty()) subs.push_back({"", 0});
  Risk risk = Risk::Read;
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
      risk = max(risk, table_risk(sub, {"ps", "logs", "images", "inspect"}, {"pull", "push", "login", "search"}));
    }
  }
  return risk;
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
    SedScript script = built[i] ? SedScript{} : read_sed_script(sed.scripts[i]);
    if (built[i] || !script.sure) {  // classed Execute: nothing in it can be vouched for
      if (!sed.sandbox) operands.unread.push_back(sed.scripts[i]);
      continue;
    }
    operands.scripts.push_back(sed.scripts[i]);
    if (sed.sandbox) continue;
    operands.files.insert(operands.files.end(), script.files.begin(), script.files.end());
    operands.commands.insert(operands.commands.end(), script.commands.begin(), script.commands.end());
  }
  return operands;
}

bool is_downloader(std::string_view name) { return in(kDownloaders, name); }
bool is_interpreter(std::string_view name) { return in(kInterpreters, name); }

}  // namespace quarro::guard
