// The guard's shell lexer: a line split into simple commands the way the shell reads it.
#pragma once

#include <string_view>
#include <vector>

#include "guard/shell_words.h"

namespace quarro::guard {

// Appends the simple commands of `text` to `out`: lists, pipelines, sub-shells, command and
// process substitutions (also inside double quotes) and unquoted here-document bodies each give
// their own. False when some substitution was nested too deep to be read as one and was read
// flat instead.
bool lex_commands(std::string_view text, std::vector<SimpleCommand>& out);

// A character that, after "$", makes a parameter expansion ($NAME, $1, $@, $?, …).
bool starts_parameter(char c);
// A word whose text holds an expansion, judged without knowing its quoting: a "$" that starts a
// parameter, a substitution or $'…'.
bool might_expand(std::string_view word);
bool all_digits(std::string_view s);
// NAME=value or NAME+=value, as the shell takes an assignment before a command.
bool is_assignment(std::string_view word);
// The part of a word after its last "/".
std::string_view base_name(std::string_view word);

}  // namespace quarro::guard
