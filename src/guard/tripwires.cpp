/*
 * Judges one simple command by the program it starts and gives the identifier and reason of the
 * first tripwire that fires. program_tripwire asks judge_git first, then takes the program's rows
 * from rows_for and runs them in table order. Those rows share one Facts, so flags, sub-commands
 * and arguments are parsed at most once for them. reads_tree asks a separate question of a Facts:
 * whether the command goes through a folder's whole tree.
 */
#include "guard/tripwires.h"

#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "guard/risk.h"

namespace quarro::guard {
namespace {

using Reason = std::optional<std::string>;

// One row of the per-program tripwires: the programs it is for (or a name prefix), its
// identifier, and the reason it gives when it fires (nothing when it does not).
struct TripwireRow {
  Names programs;
  std::string_view name_prefix;  // with no programs: every name of 4+ characters beginning so
  std::string_view id;
  // A lambda without captures converts to this plain pointer. Facts is taken by non-const
  // reference because asking it a question may fill its caches.
  Reason (*fires)(Facts&);
};

// Whether a package manager's command changes packages outside the workspace: yarn global, or an
// install, update, link or removal with --global (-g) or --location=global.
bool is_npm_global(Facts& f) {
  if (f.sub_is({"global"})) return true;
  if (!f.sub_is({"i", "add", "install", "update", "link", "uninstall", "remove", "ci"})) return false;
  if (f.flag("global", 'g')) return true;
  const auto& w = f.words();
  for (std::size_t i = 1; i < w.size(); ++i) {
    auto option = long_option_word(w[i]);
    if (!option || !long_option_is(option->name, "location")) continue;
    // The value is attached (`--location=global`) or is the next word (`--location global`); when
    // the option ends the line it is empty and matches nothing.
    std::string_view value = option->value ? *option->value : (i + 1 < w.size() ? w[i + 1] : std::string_view());
    if (value == "global") return true;
  }
  return false;
}

// Where a program has several rows, their order here decides which reason is given, since the
// first that fires wins. A row with an empty program list is matched by its name prefix instead,
// which is how `mkfs.ext4` is caught.
const TripwireRow kTripwireRows[] = {
    {{}, "mkfs", "disk-destroy",
     [](Facts& f) -> Reason { return fmt::format("`{}` reformats a filesystem — nothing survives it", f.name()); }},
    {{"su", "sudo", "doas", "pkexec"}, {}, "sudo",
     [](Facts&) -> Reason { return "privilege escalation — an agent never needs root"; }},
    {{"rm"}, {}, "destructive-delete",
     [](Facts& f) -> Reason {
       // A plain `rm file` does not fire, whatever it names; with -r, -R or -f the target must
       // also be broad, so a forced delete of one place inside the workspace passes.
       if (!(f.flag("recursive", 'r') || f.flag("force", 'f') || f.flag("", 'R'))) return std::nullopt;
       if (auto arg = f.broad_arg()) return fmt::format("recursive/forced delete aimed at `{}`", *arg);
       return std::nullopt;
     }},
    {{"chmod", "chown"}, {}, "perm-nuke",
     [](Facts& f) -> Reason {
       // A recursive change is judged by the wider broad_arg test; without recursion only `/` or
       // the home folder itself counts. `chmod 700 ~/` fires on the second test, because
       // root_or_home_arg strips the trailing slash and compares `~`.
       if (f.flag("recursive", 'R') || f.flag("", 'r'))
         if (auto arg = f.broad_arg())
           return fmt::format("recursive `{}` on `{}` — this is how a system is bricked", f.name(), *arg);
       if (auto arg = f.root_or_home_arg())
         return fmt::format("`{}` on `{}` itself — this is how a system is bricked", f.name(), *arg);
       return std::nullopt;
     }},
    {{"dd"}, {}, "disk-destroy",
     [](Facts&) -> Reason { return "`dd` writes raw blocks; a wrong `of=` destroys a disk"; }},
    {{"newfs", "fdisk", "gpart", "shred", "parted", "hdiutil"}, {}, "disk-destroy",
     [](Facts& f) -> Reason { return fmt::format("`{}` operates below the filesystem — nothing survives it", f.name()); }},
    {{"diskutil"}, {}, "disk-destroy",
     [](Facts& f) -> Reason {
       if (auto verb = f.positional({"erase", "reformat", "eraseDisk", "eraseVolume", "partitionDisk"}))
         return fmt::format("`diskutil {}` destroys a volume", *verb);
       return std::nullopt;
     }},
    {{"find"}, {}, "find-delete",
     [](Facts& f) -> Reason {
       // find spells this action with one dash, so the raw word is looked for besides the parsed
       // flag.
       if (f.flag("delete", '\0') || f.any_word({"-delete"}))
         return "`find -delete` is an unbounded recursive delete that the `Bash(find *)` allow-rule waves straight "
                "through";
       if (!f.any_word({"-exec", "-execdir", "-ok", "-okdir"})) return std::nullopt;
       // All words after the program are checked, not just the one after -exec, so a deleter
       // behind a wrapper (`-exec env rm`) counts too. A path is cut to its last component:
       // `/bin/rm` gives `rm`.
       for (std::size_t i = 1; i < f.words().size(); ++i) {
         std::string_view w = f.words()[i];
         std::string_view last = w.substr(w.rfind('/') == std::string_view::npos ? 0 : w.rfind('/') + 1);
         if (in({"rm", "dd", "rmdir", "shred", "unlink", "truncate"}, last))
           return "`find -exec` running a deleter over a whole tree";
       }
       return std::nullopt;
     }},
    {{"npm", "bun", "pnpm", "yarn"}, {}, "global-install",
     [](Facts& f) -> Reason {
       if (!is_npm_global(f)) return std::nullopt;
       return "a global install escapes the workspace; local installs are fine";
     }},
    {{"npm", "bun", "pnpm", "yarn"}, {}, "publish-deploy",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"publish"})) return std::nullopt;
       return "publishing a package is a human act (deploy-discipline)";
     }},
    {{"pip", "pip3"}, {}, "global-install",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"install"})) return std::nullopt;
       if (f.flag("user", '\0')) return fmt::format("`{} install --user` writes outside the workspace", f.name());
       // -t is --target, in a cluster too, unless an option taking a value came first (-rreqs.txt).
       auto short_target = [&] {
         for (std::string_view w : f.words()) {
           if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
           // The first of these letters decides, since what follows a value-taking option in a
           // cluster is its value. `-qt` finds t at 2 and counts; `-rt.txt` stops at r, so the t
           // of the file name is not read.
           std::size_t at = w.find_first_of("trceif", 1);
           if (at != std::string_view::npos && w[at] == 't') return true;
         }
         return false;
       };
       if (f.flag("target", '\0') || short_target())
         return fmt::format("`{} install --target` installs packages into a folder of its choosing instead of the "
                            "project's environment",
                            f.name());
       return std::nullopt;
     }},
    {{"gem", "go"}, {}, "global-install",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"install"})) return std::nullopt;
       return fmt::format("`{} install` writes outside the workspace", f.name());
     }},
    {{"brew"}, {}, "global-install",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"install", "upgrade", "remove", "uninstall", "reinstall"})) return std::nullopt;
       return "Homebrew changes system-wide state outside the workspace";
     }},
    {{"cargo"}, {}, "global-install",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"install"})) return std::nullopt;
       return "`cargo install` writes binaries into ~/.cargo/bin, outside the workspace";
     }},
    {{"cargo"}, {}, "publish-deploy",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"publish"})) return std::nullopt;
       return "publishing a crate is a human act (deploy-discipline)";
     }},
    {{"uv", "poetry", "hatch", "flit", "pdm", "twine"}, {}, "publish-deploy",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"publish", "upload"})) return std::nullopt;
       return fmt::format("publishing a package with `{}` is a human act (deploy-discipline)", f.name());
     }},
    {{"gh"}, {}, "publish-deploy",
     [](Facts& f) -> Reason {
       // `pr` needs `merge` among the arguments as well, so `gh pr view` passes; `release` fires
       // whatever follows it.
       if (f.sub_is({"pr"}) && f.positional({"merge"})) return "merging a PR is a human act";
       if (f.sub_is({"release"})) return "cutting a release is a human act";
       return std::nullopt;
     }},
    {{"docker"}, {}, "publish-deploy",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"push"})) return std::nullopt;
       return "pushing an image publishes it";
     }},
    {{"vercel", "flyctl", "fly"}, {}, "publish-deploy",
     [](Facts& f) -> Reason { return fmt::format("`{}` deploys to production — a human act", f.name()); }},
    {{"netlify"}, {}, "publish-deploy",
     [](Facts& f) -> Reason {
       if (!f.sub_is({"deploy"})) return std::nullopt;
       return "`netlify deploy` ships to production";
     }},
    {{"wrangler"}, {}, "publish-deploy",
     [](Facts& f) -> Reason {
       if (f.sub_is({"d1"}) && f.flag("remote", '\0')) return "`wrangler d1 execute --remote` mutates the production database";
       if (f.sub_is({"deploy", "publish"}))
         return "deploying is a human act — git push is not deploy and neither is this";
       return std::nullopt;
     }},
    {{"ssh", "scp", "sftp", "telnet"}, {}, "remote-shell",
     [](Facts& f) -> Reason {
       return fmt::format("`{}` executes or copies on another machine, outside every boundary here", f.name());
     }},
    {{"rsync"}, {}, "remote-shell",
     [](Facts& f) -> Reason {
       // A word with an @, as in `user@host:dir`, is what marks a remote end here; without one the
       // row stays silent.
       if (std::none_of(f.words().begin(), f.words().end(),
                        [](std::string_view w) { return w.find('@') != std::string_view::npos; }))
         return std::nullopt;
       return "`rsync` to a remote host";
     }},
};

// The rows for a program in table order (a name matches either name-prefix rows or named rows).
std::span<const TripwireRow* const> rows_for(std::string_view name) {
  // Built on the first call and kept for the life of the program, so the spans returned below stay
  // valid. Its pointers lead into kTripwireRows and are pushed in table order: npm gets its
  // global-install row, then publish-deploy.
  static const auto index = [] {
    std::unordered_map<std::string_view, std::vector<const TripwireRow*>> by_name;
    std::vector<const TripwireRow*> by_prefix;
    for (const auto& row : kTripwireRows) {
      if (row.programs.size() == 0) by_prefix.push_back(&row);
      for (auto program : row.programs) by_name[program].push_back(&row);
    }
    return std::pair{std::move(by_name), std::move(by_prefix)};
  }();
  // The first prefix that matches is returned alone, and the named rows are then not looked up.
  for (const auto& row : index.second)  // by reference: the span points into the index
    if (name.size() >= 4 && name.starts_with(row->name_prefix)) return {&row, 1};
  if (auto it = index.first.find(name); it != index.first.end()) return it->second;
  return {};
}

}  // namespace

std::optional<Tripwire> program_tripwire(const CommandView& view, std::string_view name, const std::string& root) {
  // The rows rely on this: Facts::any_word starts at words().begin() + 1, which needs at least the
  // program's own word.
  if (view.words.empty()) return std::nullopt;
  // git's acts, whatever the sub-command's name: pushing, destroying history.
  if (auto git = judge_git(view); git && !git->tripwire.empty()) return Tripwire{git->tripwire, git->reason};
  auto rows = rows_for(name);
  if (rows.empty()) return std::nullopt;
  Facts facts(view, name, root);
  for (const auto* row : rows)
    if (auto reason = row->fires(facts)) return Tripwire{row->id, std::move(*reason)};
  return std::nullopt;
}

bool reads_tree(Facts& f) {
  std::string_view n = f.name();
  // The bare `recurse` covers a value given as its own word (`-d recurse`); the attached spellings
  // have to be listed whole.
  if (in({"grep", "egrep", "fgrep", "zgrep"}, n))
    return f.flag("recursive", 'r') || f.flag("dereference-recursive", 'R') || f.any_word({"recurse"}) ||
           f.any_word({"--directories=recurse", "-drecurse"});
  if (in({"rg", "ag", "ack", "tar", "bsdtar", "7z", "7za", "7zr"}, n)) return true;
  if (in({"cp", "rsync", "scp"}, n)) return f.flag("recursive", 'r') || f.flag("", 'R') || f.flag("archive", 'a');
  // One test serves both programs: -r is the letter of zip's recurse-paths and of diff's
  // recursive, so the second long name is asked for without a letter.
  if (in({"zip", "diff"}, n)) return f.flag("recurse-paths", 'r') || f.flag("recursive", '\0') || f.flag("", 'R');
  // By itself find reads names, not contents; a command it runs on them may read the files.
  if (n == "find") return f.any_word({"-exec", "-execdir", "-ok", "-okdir"});
  return false;
}

}  // namespace quarro::guard
