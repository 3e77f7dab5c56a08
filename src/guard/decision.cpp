#include "guard/decision.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "guard/paths.h"
#include "guard/shell_words.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;
using Names = std::initializer_list<std::string_view>;

bool in(Names names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

std::string join(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text.append(words[i]);
  }
  return text;
}

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

// The path a credential word names: "~" and $HOME expanded, "NAME=~/…" read after the "=".
std::optional<std::string> credential_word_path(std::string_view word) {
  if (auto eq = word.find("=~"); eq != std::string_view::npos) word = word.substr(eq + 1);
  auto under_home = [](std::string_view rest) -> std::optional<std::string> {
    auto home = home_dir();
    if (!home) return std::nullopt;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return (fs::path(*home) / rest).string();
  };
  if (word.starts_with('~')) return under_home(word.substr(1));
  if (word.starts_with("$HOME")) return under_home(word.substr(5));
  if (word.starts_with("${HOME}")) return under_home(word.substr(7));
  return std::string(word);
}

// One simple command of a line as the checks below read it. Taken once per decision: the deny
// rules, the tripwires and the allow rules each ask about every part, several times over.
struct Part {
  const SimpleCommand* command;
  CommandView view;       // points into *command
  std::string_view name;  // the program actually started
  std::string text;       // what an allow or deny rule sees: the program and its arguments
};

std::vector<Part> parts_of(const ShellAnalysis& analysis) {
  std::vector<Part> parts;
  parts.reserve(analysis.commands.size());
  for (const auto& command : analysis.commands) {
    CommandView view = view_of(command);
    std::string_view name = program_name(view);
    std::string text = join(view.words);
    parts.push_back({&command, std::move(view), name, std::move(text)});
  }
  return parts;
}

Tripwire credential_keyring_tripwire() {
  return {"credential-touch", "reads the OS keyring — Quarro's own API keys live there and are never agent-readable"};
}

// The per-program tripwires: what makes a run of this one program dangerous.
std::optional<Tripwire> program_tripwire(const Part& part, const fs::path& root) {
  const CommandView& view = part.view;
  if (view.words.empty()) return std::nullopt;
  std::string_view name = part.name;
  std::string root_text = root.string();
  auto broad_arg = [&]() -> std::optional<std::string_view> {
    for (auto arg : positional_args(view))
      if (is_broad_target(arg, root_text)) return arg;
    return std::nullopt;
  };
  auto any_word = [&](Names names) {
    return std::any_of(view.words.begin() + 1, view.words.end(), [&](std::string_view w) { return in(names, w); });
  };
  auto has_positional = [&](Names names) {
    auto args = positional_args(view);
    return std::any_of(args.begin(), args.end(), [&](std::string_view a) { return in(names, a); });
  };
  if (name.size() >= 4 && name.starts_with("mkfs"))
    return Tripwire{"disk-destroy", fmt::format("`{}` reformats a filesystem — nothing survives it", name)};
  if (in({"su", "sudo", "doas", "pkexec"}, name))
    return Tripwire{"sudo", "privilege escalation — an agent never needs root"};
  CommandFlags flags = parse_flags(view);
  std::string_view sub = find_subcommand(view);
  if (name == "rm" && (has_flag(flags, "recursive", 'r') || has_flag(flags, "force", 'f') || has_flag(flags, "", 'R')))
    if (auto arg = broad_arg())
      return Tripwire{"destructive-delete", fmt::format("recursive/forced delete aimed at `{}`", *arg)};
  if ((name == "chmod" || name == "chown") && (has_flag(flags, "recursive", 'R') || has_flag(flags, "", 'r')))
    if (auto arg = broad_arg())
      return Tripwire{"perm-nuke", fmt::format("recursive `{}` on `{}` — this is how a system is bricked", name, *arg)};
  if (name == "dd") return Tripwire{"disk-destroy", "`dd` writes raw blocks; a wrong `of=` destroys a disk"};
  if (in({"newfs", "fdisk", "gpart", "shred", "parted", "hdiutil"}, name))
    return Tripwire{"disk-destroy", fmt::format("`{}` operates below the filesystem — nothing survives it", name)};
  if (name == "diskutil" && has_positional({"erase", "reformat", "eraseDisk", "eraseVolume", "partitionDisk"}))
    return Tripwire{"disk-destroy", "`diskutil erase` destroys a volume"};
  if (name == "find") {
    if (has_flag(flags, "delete", '\0') || any_word({"-delete"}))
      return Tripwire{"find-delete",
                      "`find -delete` is an unbounded recursive delete that the `Bash(find *)` allow-rule waves "
                      "straight through"};
    if (any_word({"-exec", "-execdir", "-ok", "-okdir"})) {
      for (std::size_t i = 1; i < view.words.size(); ++i) {
        std::string_view w = view.words[i];
        std::string_view last = w.substr(w.rfind('/') == std::string_view::npos ? 0 : w.rfind('/') + 1);
        if (in({"rm", "dd", "rmdir", "shred", "unlink", "truncate"}, last))
          return Tripwire{"find-delete", "`find -exec` running a deleter over a whole tree"};
      }
    }
  }
  if (name == "git") {
    if (sub == "push")
      return Tripwire{"git-push",
                      "pushing is a human act (deploy-discipline: push and deploy are separate, and both are yours)"};
    if (sub == "filter-branch") return Tripwire{"history-rewrite", "`git filter-branch` rewrites published history"};
    if (sub == "update-ref" && has_flag(flags, "delete", 'd'))
      return Tripwire{"history-rewrite", "`git update-ref -d` deletes a ref with no reflog entry"};
    if (sub == "reflog" && any_word({"expire"}))
      return Tripwire{"history-rewrite", "expiring the reflog destroys the only recovery path from a bad reset"};
  }
  if (in({"npm", "bun", "pnpm", "yarn"}, name)) {
    if (sub == "global" || (in({"i", "add", "install"}, sub) && has_flag(flags, "global", 'g')))
      return Tripwire{"global-install", "a global install escapes the workspace; local installs are fine"};
    if (sub == "publish") return Tripwire{"publish-deploy", "publishing a package is a human act (deploy-discipline)"};
  }
  if ((name == "pip" || name == "pip3") && sub == "install" &&
      (has_flag(flags, "user", '\0') || has_flag(flags, "target", '\0')))
    return Tripwire{"global-install", "`pip install --user` writes outside the workspace"};
  if ((name == "gem" || name == "go") && sub == "install")
    return Tripwire{"global-install", fmt::format("`{} install` writes outside the workspace", name)};
  if (name == "brew" && in({"install", "upgrade", "remove", "uninstall", "reinstall"}, sub))
    return Tripwire{"global-install", "Homebrew changes system-wide state outside the workspace"};
  if (name == "cargo") {
    if (sub == "install")
      return Tripwire{"global-install", "`cargo install` writes binaries into ~/.cargo/bin, outside the workspace"};
    if (sub == "publish") return Tripwire{"publish-deploy", "publishing a crate is a human act (deploy-discipline)"};
  }
  if (name == "gh") {
    if (sub == "pr" && has_positional({"merge"})) return Tripwire{"publish-deploy", "merging a PR is a human act"};
    if (sub == "release") return Tripwire{"publish-deploy", "cutting a release is a human act"};
  }
  if (name == "docker" && sub == "push") return Tripwire{"publish-deploy", "pushing an image publishes it"};
  if (in({"vercel", "flyctl", "fly"}, name))
    return Tripwire{"publish-deploy", fmt::format("`{}` deploys to production — a human act", name)};
  if (name == "netlify" && sub == "deploy") return Tripwire{"publish-deploy", "`netlify deploy` ships to production"};
  if (name == "wrangler") {
    if (sub == "d1" && has_flag(flags, "remote", '\0'))
      return Tripwire{"publish-deploy", "`wrangler d1 execute --remote` mutates the production database"};
    if (sub == "deploy" || sub == "publish")
      return Tripwire{"publish-deploy", "deploying is a human act — git push is not deploy and neither is this"};
  }
  if (in({"ssh", "scp", "sftp", "telnet"}, name))
    return Tripwire{"remote-shell",
                    fmt::format("`{}` executes or copies on another machine, outside every boundary here", name)};
  if (name == "rsync" && std::any_of(view.words.begin(), view.words.end(),
                                     [](std::string_view w) { return w.find('@') != std::string_view::npos; }))
    return Tripwire{"remote-shell", "`rsync` to a remote host"};
  return std::nullopt;
}

std::optional<PolicyDecision> tripwires_of(const fs::path& root, std::string_view text, const std::vector<Part>& parts) {
  if (parts.empty()) return std::nullopt;
  auto deny = [](const Tripwire& t) { return PolicyDecision::deny(t.text()); };
  std::optional<PolicyDecision> remembered_ask;
  bool found_inside = false;
  for (const auto& part : parts) {
    const SimpleCommand& command = *part.command;
    std::string_view name = part.name;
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
    for (const auto& word : command) {
      auto description = classify_sensitive_path(word);
      auto path = credential_word_path(word);
      // Relative and $HOME forms are also judged by where they lead, which the data folder needs.
      if (!description && path && word.find('/') != std::string::npos)
        description = classify_sensitive_path((root / *path).lexically_normal().string());
      if (!description) continue;
      std::optional<fs::path> confined;
      if (path)
        if (auto c = confine_to_workspace(root, *path)) confined = *c;
      if (!confined)
        return deny({"credential-touch", fmt::format("`{}` is {} outside the workspace", word, *description)});
      if (!found_inside) {
        remembered_ask = PolicyDecision::ask(fmt::format("`{}` is {} — a human must approve touching it", word, *description));
        found_inside = true;
      }
    }
  }
  if (text.find(":()") != std::string_view::npos && text.find(":|:") != std::string_view::npos)
    return deny({"fork-bomb", "a fork bomb — this hangs the machine, not just the agent"});
  bool downloader = false, interpreter = false;
  for (const auto& part : parts) {
    downloader = downloader || is_downloader(part.name);
    interpreter = interpreter || is_interpreter(part.name);
  }
  if (downloader && interpreter)
    return deny({"pipe-to-shell", "downloads code and runs it in one step — remote code execution with no review"});
  for (const auto& part : parts)
    if (auto tripwire = program_tripwire(part, root)) return deny(*tripwire);
  return remembered_ask;
}

bool is_stream_device(std::string_view word) {
  return in({"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty"}, word) || word.starts_with("/dev/fd/");
}

// A word naming a place outside the workspace: "~", $HOME, an absolute or ".." path that
// resolves outside, or a glob whose component can match "..".
bool reaches_outside(const fs::path& root, std::string_view word) {
  if (word.starts_with('-')) {
    auto eq = word.find('=');
    if (eq == std::string_view::npos) return false;
    word = word.substr(eq + 1);
  }
  if (word.empty() || is_stream_device(word)) return false;
  if (word.starts_with('~') || word.find("$HOME") != std::string_view::npos ||
      word.find("${HOME}") != std::string_view::npos)
    return true;
  bool pathlike = word.find('/') != std::string_view::npos || word.find("..") != std::string_view::npos;
  if (word.find_first_of("*?[") != std::string_view::npos) {
    std::size_t i = 0;
    while (i <= word.size()) {
      std::size_t j = word.find('/', i);
      if (j == std::string_view::npos) j = word.size();
      std::string component(word.substr(i, j - i));
      if (!component.empty() && fnmatch(component.c_str(), "..", FNM_PERIOD) == 0) return true;
      i = j + 1;
    }
  }
  if (!pathlike) return false;
  return !confine_to_workspace(root, std::string(word));
}

std::optional<std::string> outside_word(const fs::path& root, const std::vector<Part>& parts) {
  for (const auto& part : parts) {
    const CommandView& view = part.view;
    for (std::size_t i = 1; i < view.words.size(); ++i)
      if (reaches_outside(root, view.words[i])) return std::string(view.words[i]);
    for (const auto& redirect : view.redirects)
      if (reaches_outside(root, redirect.target)) return std::string(redirect.target);
  }
  return std::nullopt;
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

std::optional<std::string> match_policy_rule(const std::vector<std::string>& rules, std::string_view tool,
                                             std::string_view detail) {
  if (auto rule = RuleMatcher(rules).first_match(tool, detail)) return std::string(*rule);
  return std::nullopt;
}

std::optional<PolicyDecision> check_tripwires(const fs::path& root, std::string_view command) {
  ShellAnalysis analysis = analyze_shell(command);
  return tripwires_of(root, command, parts_of(analysis));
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
  std::string detail = call_detail(tool, input);
  bool is_bash = tool == "Bash";
  std::optional<ShellAnalysis> analysis;
  std::vector<Part> parts;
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
  for (const auto& part : parts)
    if (auto d = denied(part.text)) return *d;

  if (auto target = tool_target_path(tool, input)) {
    auto confined = confine_to_workspace(policy.root, *target);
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
    if (auto tripped = tripwires_of(policy.root, detail, parts)) return *tripped;

  // A line is allowed only when every part of it is, and the analysis could read all of it.
  bool allowed;
  if (is_bash && !parts.empty()) {
    allowed = !analysis->unreadable && std::all_of(parts.begin(), parts.end(), [&](const Part& part) {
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
