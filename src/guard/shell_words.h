// Reading a shell command line without running it: simple commands, what nests inside
// them, their program, flags, sub-command and arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::guard {

// One program invocation's words as the shell would pass them (quotes removed). Redirection
// operators are words of their own (">", ">>", "2>", "&>", "<<<", …) followed by their target;
// a command or process substitution leaves the placeholder word part "$()", arithmetic "$(())",
// and parameter expansions stay as written.
struct SimpleCommand : std::vector<std::string> {
  using std::vector<std::string>::vector;
  // Per word, whether the shell expands a parameter or substitution in it (as opposed to a "$"
  // quoted or escaped); empty for commands put together from other words, whose text is then
  // read as if every "$" expanded.
  std::vector<bool> expands;
  // The bodies of its here-documents ("<<", "<<-"), in the order of their operators: data for
  // the program, which a shell or make reads as its script.
  std::vector<std::string> heredocs;
};

struct CommandFlags {
  std::vector<std::string> long_flags;  // lower-cased, without "--" and "=value"
  std::string short_flags;              // one byte per flag character, case kept
};

// A simple command seen the way the shell runs it: leading assignments and control keywords
// set aside, redirections taken out, so that words[0] is the program actually started.
struct CommandView {
  std::vector<std::string_view> words;
  std::vector<std::string_view> assignments;  // NAME=value words before the program
  struct Redirect {
    std::string_view op;      // ">", ">>", "2>", "&>", ">&", "<", "<<<", …
    std::string_view target;  // empty when the line ends after the operator
  };
  std::vector<Redirect> redirects;
};
CommandView view_of(const SimpleCommand& command);

// A whole line read for the guard: every simple command, nested ones included, and whether
// some part of it cannot be read from the text (a computed program name, eval of a variable,
// env -S, $'…' quoting, $IFS tricks, nesting deeper than is unwrapped).
struct ShellAnalysis {
  std::vector<SimpleCommand> commands;
  // Commands run from a variable or option value (GIT_SSH_COMMAND, EDITOR, git -c core.pager, …)
  // and commands nested deeper than `commands` reach: the tripwires and deny rules judge them,
  // risk classing and allow rules do not.
  std::vector<SimpleCommand> hidden;
  bool unreadable = false;
};
// `unsure`: the text is known not to be read with certainty (a script whose language is not
// the shell's), so it is judged as the riskiest thing it could be.
ShellAnalysis analyze_shell(std::string_view text, bool unsure = false);

// The part of the first word after its last "/" (of the program actually started).
std::string_view program_name(const SimpleCommand& command);
std::vector<std::string_view> program_names(const std::vector<SimpleCommand>& commands);

CommandFlags parse_flags(const SimpleCommand& command);
std::vector<std::string_view> positional_args(const SimpleCommand& command);
// The first word after the program that is no option (skipping "-C x", "-c x", "--git-dir x", …,
// and cargo's "+toolchain").
std::string_view find_subcommand(const SimpleCommand& command);

// The same, read from a view already taken, for callers that ask several of them about one
// command.
std::string_view program_name(const CommandView& view);
CommandFlags parse_flags(const CommandView& view);
std::vector<std::string_view> positional_args(const CommandView& view);
std::string_view find_subcommand(const CommandView& view);
// True when the long flags hold `long_name` as a program's parser would read them (see
// `long_option_is`), or the short flags hold `short_flag`.
bool has_flag(const CommandFlags& flags, std::string_view long_name, char short_flag);

// Long options as GNU-style parsers (getopt_long, git's, optparse, nopt) read them: a word names
// the option it spells out, else the option it abbreviates.
//
// True when `given` (the name as written, after "--" and before any "=") can stand for `option`:
// it is that name, or a proper beginning of it. An abbreviation of several options can stand for
// each of them, so a check for a risky option judges an ambiguous abbreviation as that option.
bool long_option_is(std::string_view given, std::string_view option);
// The option of `options` (all of a program's long options) that `given` names: the exact name,
// else the only one it abbreviates; empty when it abbreviates several or none. For options that
// make a command safer, which only count when named without doubt.
std::string_view unique_long_option(std::string_view given, std::initializer_list<std::string_view> options);

// A word's long option: its name (after "--", before "=") and the value attached with "=".
struct LongOptionWord {
  std::string_view name;
  std::optional<std::string_view> value;
};
std::optional<LongOptionWord> long_option_word(std::string_view word);

// The words that may be a command's sub-command, with their index: the first word after the
// program that is no option, and before it every word that follows an option written without
// "=value" (which may or may not take the next word as its value). A package manager's (npm, pnpm,
// yarn, bun, gem, brew) are resolved the way that program resolves them: its aliases, npm's unique
// abbreviations, every gem command a word begins; after pnpm recursive and yarn workspace(s), every
// later word may be the sub-command they run.
struct Subcommand {
  std::string name;
  std::size_t index;
};
std::vector<Subcommand> subcommand_candidates(const CommandView& view);

// Whether the shell expands a parameter or substitution in a word of `command`: as the lexer saw
// it, else judged from the text. By index, or for views into its words given in word order.
bool word_expands(const SimpleCommand& command, std::size_t index);
std::vector<bool> words_expand(const SimpleCommand& command, const std::vector<std::string_view>& words);

// For views into the words of `command`, given in word order, the index of the word each lies
// in (npos for a view into none), found in one pass.
std::vector<std::size_t> word_indices(const SimpleCommand& command, const std::vector<std::string_view>& views);

// What a word becomes once the shell has expanded it, where that can be known exactly: "~" and
// "~/…", $HOME and ${HOME} (the home folder), $PWD and ${PWD} (`cwd`), arithmetic (a number)
// put in place. nullopt when some part depends on anything else (another parameter, an operator
// inside ${…}, a command substitution, "~user", "~+", "~-"), or on a home folder not known.
std::optional<std::string> expanded_word(std::string_view word, bool expands, std::optional<std::string_view> home,
                                         std::string_view cwd);

// True when a path argument reaches beyond one place strictly inside the project: "/", "~",
// "$HOME", ".", "..", "*", absolute paths outside or equal to `root`, any ".." component, and
// a path built from an expansion other than $PWD (read as `root`).
bool is_broad_target(std::string_view argument, std::optional<std::string_view> root);

// A variable whose assignment changes what a command runs (PATH, LD_PRELOAD, GIT_*, PAGER, …).
bool is_execution_variable(std::string_view name);

}  // namespace quarro::guard
