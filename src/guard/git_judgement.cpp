#include "guard/risk.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "guard/risk_parts.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

using risk_parts::max;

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

}  // namespace quarro::guard
