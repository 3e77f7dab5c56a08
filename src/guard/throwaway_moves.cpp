// Moves into a place of the command's own, which is thrown away when it ends: a confined command
// has a /tmp and a /dev of its own (and no user runtime folder), so what it moves there is gone.
#include "guard/decision_parts.h"

#include <algorithm>
#include <iterator>

#include "base/home_path.h"
#include "guard/paths.h"
#include "guard/word_lists.h"

namespace quarro::guard::decision_parts {
namespace {

namespace fs = std::filesystem;

// The folders a confined command has of its own; the workspace and the home folder stay the
// computer's even where they lie inside one.
const fs::path kOwnFolders[]{"/tmp", "/dev", "/run/user"};

bool within(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

// mv's target folder given with -t/--target-directory, and its operands.
struct MoveWords {
  std::optional<std::string_view> target_directory;
  std::vector<std::string_view> operands;
};

MoveWords mv_words(const std::vector<std::string_view>& words) {
  MoveWords move;
  bool options = true;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (!options || w.size() < 2 || w[0] != '-') {
      move.operands.push_back(w);
      continue;
    }
    if (auto option = long_option_word(w)) {
      bool target = long_option_is(option->name, "target-directory");
      bool suffix = long_option_is(option->name, "suffix") && option->name.size() > 1;
      if (!target && !suffix) continue;
      std::optional<std::string_view> value = option->value;
      if (!value && i + 1 < words.size()) value = words[++i];
      if (target) move.target_directory = value;
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (w[k] != 't' && w[k] != 'S') continue;
      std::string_view value = w.substr(k + 1);
      if (value.empty() && i + 1 < words.size()) value = words[++i];
      if (w[k] == 't') move.target_directory = value;
      break;
    }
  }
  return move;
}

// rsync with --remove-source-files (or its old name) deletes what it has copied.
bool rsync_removes_sources(const std::vector<std::string_view>& words) {
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i)
    if (auto option = long_option_word(words[i]); option && option->name.size() > 4 &&
                                                  (long_option_is(option->name, "remove-source-files") ||
                                                   long_option_is(option->name, "remove-sent-files")))
      return true;
  return false;
}

bool thrown_away(const fs::path& root, std::string_view target) {
  auto path = expanded_path(target, true, root);
  if (!path) return false;  // a place the guard cannot know: judged as any other move
  fs::path place = fs::path(*path).is_absolute() ? fs::path(*path) : root / *path;
  place = resolve_path(root, place).value_or(place.lexically_normal());
  if (within(place, root)) return false;
  if (auto home = home_folder()) {
    fs::path folder = resolve_path("/", fs::path(*home)).value_or(fs::path(*home));
    if (within(place, folder)) return false;
  }
  for (const auto& own : kOwnFolders)
    if (within(place, own)) return true;
  return false;
}

}  // namespace

std::optional<ThrowawayMove> throwaway_move(const fs::path& root, const Part& part) {
  const auto& words = part.view.words;
  if (words.empty()) return std::nullopt;
  ThrowawayMove move;
  if (part.name == "mv") {
    MoveWords mv = mv_words(words);
    if (mv.target_directory) {
      move.target = *mv.target_directory;
      move.sources = std::move(mv.operands);
    } else if (!mv.operands.empty()) {
      move.target = mv.operands.back();
      move.sources.assign(mv.operands.begin(), mv.operands.end() - 1);
    } else {
      return std::nullopt;
    }
  } else if (part.name == "rsync" && rsync_removes_sources(words)) {
    auto operands = positional_args(part.view);
    if (operands.empty()) return std::nullopt;
    move.target = operands.back();
    move.sources.assign(operands.begin(), operands.end() - 1);
  } else {
    return std::nullopt;
  }
  if (!thrown_away(root, move.target)) return std::nullopt;
  return move;
}

}  // namespace quarro::guard::decision_parts
