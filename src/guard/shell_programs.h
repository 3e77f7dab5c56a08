// What the guard knows of particular programs' command lines: wrappers' options, the variables and
// git settings that hold a command line, Python's -m, and package managers' sub-commands.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "guard/shell_words.h"

namespace quarro::guard {

// What a wrapper's options look like: which short and long options take a value, and how
// many operands come before the wrapped command. An option whose value is optional takes it only
// attached (-l5, --max-lines=5), so it is not listed.
struct WrapperSpec {
  std::string_view name;
  std::string_view short_with_value;
  std::initializer_list<std::string_view> long_with_value;
  int operands_before_command;
};

const WrapperSpec* wrapper_spec(std::string_view name);
// The wrapped command's first word, or npos. `env -S` strings are reported through split_string.
std::size_t wrapped_command_start(const WrapperSpec& spec, const std::vector<std::string_view>& words,
                                  std::string_view* split_string);

// Variables whose value a program runs as a command line (git, pagers, editors, askpass helpers,
// compilers started by make).
bool is_command_variable(std::string_view name);
// The command line in a git configuration value, when the key names one (core.sshCommand,
// core.pager, diff.external, filter.*.clean, …); empty when it names none.
std::string_view git_config_command(std::string_view key, std::string_view value);
// The command line an assignment hands to the programs it starts, or empty.
std::string_view assigned_command(std::string_view assignment);

bool is_python(std::string_view name);
// `python -m pip …` runs pip: the words after the module, as a command of that name.
void add_python_module(const std::vector<std::string_view>& words, std::vector<SimpleCommand>& found,
                       std::vector<SimpleCommand>& hidden);

// npm, pnpm, yarn and bun: the sub-command a word names, as that program resolves it.
std::string resolve_package_subcommand(std::string_view program, std::string_view word);
// RubyGems: every command a word may stand for.
std::vector<std::string> resolve_gem_command(std::string_view word);
// Homebrew: the command an alias stands for, or empty.
std::string_view brew_alias(std::string_view word);

// Programs whose sub-command decides what the guard makes of them (git, the package managers,
// cargo, docker, gh, …).
bool judged_by_subcommand(std::string_view program);

// The program text an interpreter runs from its command line or its input: python -c, node -e,
// perl -e, ruby -e, php -r, lua -e, osascript -e, deno eval, awk's program, and the here-documents
// and here-strings given to any of them but awk. Views into `command` and its here-documents.
std::vector<std::string_view> interpreter_code(const SimpleCommand& command, const CommandView& view);

// Whether an interpreter (python, node, perl, ruby, php, lua) runs program text from its input
// that the line does not show: it is given no program text, no here-document, no script or module
// and no file on its input, or the script "-" or /dev/stdin (echo '…' | python3).
bool reads_program_from_input(const SimpleCommand& command, const CommandView& view);

}  // namespace quarro::guard
