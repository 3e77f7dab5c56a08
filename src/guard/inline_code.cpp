// Program text given on a command line or its input (python -c, node -e, here-documents): the
// library calls it names that delete, move or run a program, judged by whether their targets can
// be shown to stay inside the workspace.
#include "guard/decision_parts.h"

#include "guard/library_calls.h"
#include "guard/paths.h"
#include "guard/shell_programs.h"
#include "guard/word_lists.h"

namespace quarro::guard::decision_parts {

namespace fs = std::filesystem;

std::optional<UnshownCall> unshown_inline_call(const fs::path& root, const Parts& parts) {
  // A folder changed by the line makes a relative path name another place than the workspace's.
  bool moves = false;
  for (std::size_t i = 0; i < parts.readable; ++i) moves = moves || in({"cd", "pushd", "popd"}, parts.all[i].name);
  const std::string root_text = root.string();
  for (std::size_t p = 0; p < parts.all.size(); ++p) {
    const Part& part = parts.all[p];
    auto language = code_language(part.name);
    if (!language) continue;
    // Of the commands the line runs: a literal naming an interpreter in program text ('python3') is
    // read as a command too, but runs nothing on its own.
    if (p < parts.readable && reads_program_from_input(*part.command, part.view))
      return UnshownCall{std::string(part.name), true};
    for (auto code : interpreter_code(*part.command, part.view))
      for (auto& use : library_call_uses(code, *language)) {
        if (!use.targets) return UnshownCall{std::move(use.name), false};
        if (use.runs) continue;  // the command it runs is read whole, and meets the tripwires
        for (const auto& target : *use.targets) {
          const bool relative = !target.starts_with('/');
          if ((relative && moves) || is_broad_target(target, root_text) || !confine_to_workspace(root, target))
            return UnshownCall{std::move(use.name), false};
        }
      }
  }
  return std::nullopt;
}

}  // namespace quarro::guard::decision_parts
