/*
 * Flattens a shell analysis into one list of parts, each with its command, view, program name and
 * joined text, and provides helpers that judge single words. The parts point back into the
 * analysis, so it must outlive them and its lists must stay unchanged.
 */
#include "guard/decision_parts.h"

#include "base/home_path.h"
#include "guard/word_lists.h"

namespace quarro::guard::decision_parts {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text.append(words[i]);
  }
  return text;
}

std::optional<std::string> expanded_path(std::string_view word, bool expands, const fs::path& root) {
  // Keeps what follows the "=", so that the tilde leads the word: "--dir=~/x" becomes "~/x".
  if (auto eq = word.find("=~"); eq != std::string_view::npos) word = word.substr(eq + 1);
  auto home = home_folder();
  return expanded_word(word, expands, home ? std::optional<std::string_view>(*home) : std::nullopt, root.native());
}

Parts parts_of(const ShellAnalysis& analysis) {
  Parts parts;
  parts.all.reserve(analysis.commands.size() + analysis.hidden.size());
  for (const auto* list : {&analysis.commands, &analysis.hidden})
    for (const auto& command : *list) {
      CommandView view = view_of(command);
      std::string_view name = program_name(view);
      // Joined before the view is moved from below.
      std::string text = join(view.words);
      parts.all.push_back({&command, std::move(view), name, std::move(text)});
    }
  // Commands were added first, so with 2 commands and 3 hidden ones, indices 0 and 1 are readable
  // and 2 to 4 hidden.
  parts.readable = analysis.commands.size();
  return parts;
}

std::vector<bool> script_words(const SimpleCommand& command, const ScriptOperands& scripts) {
  std::vector<bool> holds(command.size());
  // An index of npos has no word to mark, and writing to it would run out of bounds.
  for (std::size_t index : word_indices(command, scripts.scripts))
    if (index != std::string_view::npos) holds[index] = true;
  return holds;
}

bool is_stream_device(std::string_view word) {
  if (in({"/dev/null", "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/tty"}, word)) return true;
  std::string_view fd = word.starts_with("/dev/fd/") ? word.substr(8) : std::string_view();
  // "/dev/fd/3" passes, while "/dev/fd/" and "/dev/fd/3x" do not.
  return !fd.empty() && fd.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace quarro::guard::decision_parts
