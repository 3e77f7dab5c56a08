// Program text's calls to the standard libraries that delete, move or download files, read as the
// command lines that would do the same, so that they meet the same tripwires.
#pragma once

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

}  // namespace quarro::guard
