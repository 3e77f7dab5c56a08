// Program text's calls to the standard libraries that delete, move or download files, read as the
// command lines that would do the same, so that they meet the same tripwires.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/shell_words.h"

namespace quarro::guard {

// Each call in `code` (Python's or JavaScript's) to a library function that deletes, moves,
// renames or downloads files, whose operands are string literals, as the command line that does
// the same: shutil.rmtree('x') and fs.rmSync('x') as `rm -rf x`, os.remove and fs.unlinkSync as
// `rm -f`, Path('x').unlink() as `rm -f x`, Path('x').rename('y') and shutil.move as `mv`,
// urllib's urlretrieve('u', 'f') as `curl -o f u`. A call whose operands are computed is not read.
std::vector<SimpleCommand> library_call_commands(std::string_view code);

// The languages whose program text is read for the library calls it names.
enum class CodeLanguage { python, script, perl, ruby, php, lua, awk };
// The language of the program text an interpreter runs, by the interpreter's name (python3,
// node, perl, ruby, php, lua, awk, …); nullopt for any other program.
std::optional<CodeLanguage> code_language(std::string_view program);

// One place program text names a library call that deletes, moves or runs a program (os.remove,
// shutil.rmtree, fs.rmSync, subprocess.run, system, …), or that reaches any function by a computed
// name or runs text as code (getattr, eval): its name as written, whether it runs a program, and
// its targets when the reader can show them exactly (each operand a literal, read as the language
// reads it): the paths a delete or move acts on, the words of the command a run starts. A name
// given another name or taken as a value (from os import remove as rm, {rmSync: r}, map(os.remove,
// …)) is a use whose targets cannot be shown.
struct LibraryCallUse {
  std::string name;
  bool runs = false;
  std::optional<std::vector<std::string>> targets;
};
std::vector<LibraryCallUse> library_call_uses(std::string_view code, CodeLanguage language);

}  // namespace quarro::guard
