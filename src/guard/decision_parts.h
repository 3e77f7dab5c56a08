// What the parts of the decision give one another: the decision (decision.cpp) takes a line's
// simple commands as its checks read them (line_parts.cpp), the tripwires those commands meet
// (tripwire_walk.cpp) and what they reach outside the workspace (workspace_reach.cpp); the
// tripwires take the links that lead to credential material (credential_links.cpp) and the git
// settings a command line gives (git_command_settings.cpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/decision.h"
#include "guard/risk.h"
#include "guard/shell_words.h"

namespace quarro::guard::decision_parts {

// One simple command of a line as the checks read it. Taken once per decision: the deny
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

Parts parts_of(const ShellAnalysis& analysis);

// The words joined by single spaces.
std::string join(const std::vector<std::string_view>& words);

// The path a word names once the shell has expanded it ("~", $HOME and $PWD put in place,
// "NAME=~/…" read after the "="), or nullopt when an expansion makes it unknowable.
std::optional<std::string> expanded_path(std::string_view word, bool expands, const std::filesystem::path& root);

// Per word of `command`, whether it holds one of its scripts (the script itself, "-e…",
// "--expression=…"), which are judged by the files they name rather than as paths.
std::vector<bool> script_words(const SimpleCommand& command, const ScriptOperands& scripts);

// The process's own streams, named exactly: /dev/fd/N, but not /dev/fd/.. or /dev/stdin/.., which
// lead into the process folders.
bool is_stream_device(std::string_view word);

// Whether a word names a link (in `root` for a word without "/"): its target is what a program
// reaches. Only words that can be file operands are looked up: not options, assignments or numbers.
bool is_link(const std::filesystem::path& root, std::string_view word);

// Copies and archives take along what links inside the tree lead to (following them, or making
// links to them): the first link below `folder` that reaches credential material, looked for in
// a bounded walk; `overflow` is set when the walk had to stop first.
std::optional<std::pair<std::string, std::string_view>> credential_link_below(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& places, bool& overflow);

// A git alias or hooks folder defined for this run (-c alias.NAME=…, -c core.hooksPath=…,
// --config-env=alias.NAME=…, GIT_CONFIG_KEY_n=alias.NAME): the setting as written, since the
// command it runs cannot be read.
std::optional<std::string_view> git_alias_setting(const Part& part);

// A git alias or hooks folder stored by `git config [set] alias.NAME VALUE` (any scope or file):
// later runs of `git NAME`, or of the commands the hooks follow, hide what they do, a push or a
// reset among them.
std::optional<std::string_view> stored_git_alias(const Part& part);

// A gc expiry given to the gits a command starts by a route other than -c (which git's own
// judgement reads): --config-env (its value unknown), GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n,
// GIT_CONFIG_PARAMETERS, as assignments or exported.
std::optional<std::string_view> git_gc_expiry_setting(const Part& part);

// The tripwires a line's parts meet (`text` is the whole line): a refusal, else the first ask one
// of them calls for (credential material inside the workspace, a tree too large to check for links,
// a git settings file, a git alias).
std::optional<PolicyDecision> tripwires_of(const std::filesystem::path& root, std::string_view text,
                                          const Parts& parts, TrustLevel trust, int depth = 0);

// The first word of a line that reaches outside the workspace: operands, option values,
// redirection targets, and the files a script names.
std::optional<std::string> outside_word(const std::filesystem::path& root, const Parts& parts);

// A move whose target is a place of the command's own, thrown away when it ends (its /tmp, its
// /dev): mv's, and rsync's with --remove-source-files. Such a move deletes its sources.
struct ThrowawayMove {
  std::vector<std::string_view> sources;  // none: they come from data (xargs mv -t /tmp)
  std::string_view target;
};
std::optional<ThrowawayMove> throwaway_move(const std::filesystem::path& root, const Part& part);

// Program text of a line's parts (python -c, node -e, perl -e, here-documents) that names a library
// call deleting, moving or running a program whose targets the reader cannot show to lie inside
// the workspace (a run's: to be a command line read whole), or reaches functions by computed
// names; or an interpreter running program text from its input that the line does not show. The
// call's name (or the interpreter's), for the reason that asks first.
struct UnshownCall {
  std::string name;
  bool from_input = false;
};
std::optional<UnshownCall> unshown_inline_call(const std::filesystem::path& root, const Parts& parts);

// A git started with -C into a folder that is a repository of its own (one holding .git, or a
// bare one), which the workspace's checks know nothing of.
bool aims_git_elsewhere(const std::filesystem::path& root, const Parts& parts);

}  // namespace quarro::guard::decision_parts
