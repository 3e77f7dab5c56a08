#include "guard/decision_parts.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/home_path.h"
#include "guard/path_patterns.h"
#include "guard/paths.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;
using namespace decision_parts;

// Options through which a program reads the names of the files it opens from data the line does
// not show: sort/wc/du --files0-from, find -files0-from, tar -T/--files-from, rsync --files-from,
// zip -@, cpio.
bool names_files_from_data(std::string_view program, const std::vector<std::string_view>& words) {
  if (program == "cpio") return true;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") break;
    if (auto option = long_option_word(w); option && option->name.starts_with("files"))
      if (long_option_is(option->name, "files0-from") || long_option_is(option->name, "files-from")) return true;
    if (program == "find" && w == "-files0-from") return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
      if ((program == "tar" || program == "bsdtar") && w.find('T') != std::string_view::npos) return true;
      if (program == "zip" && w.find('@') != std::string_view::npos) return true;
    }
  }
  return false;
}

// A word naming a place outside the workspace: a path that resolves outside once "~", $HOME and
// $PWD are put in place, a word built from an expansion the guard cannot resolve, a brace list
// with such a word, or a glob whose component can match "..".
bool reaches_outside(const fs::path& root, std::string_view word, bool expands) {
  if (word.starts_with('-') && !word.starts_with("--") && word.find('=') == std::string_view::npos &&
      word.find_first_of("/~") != std::string_view::npos) {
    // Short options with a value attached (-f../x, -nf/etc/x): the value may start after any of the
    // option letters; a lone "/" is a separator (-t/, -d/), not the root. A cluster longer than any
    // real one is not read letter by letter: it may hide a path anywhere.
    constexpr std::size_t kLongestCluster = 16;
    std::size_t letters = 2;
    while (letters < word.size() && std::isalnum(static_cast<unsigned char>(word[letters]))) ++letters;
    if (letters > kLongestCluster + 1) return true;
    for (std::size_t k = 2; k <= letters && k < word.size(); ++k) {
      std::string_view value = word.substr(k);
      if (value.find_first_not_of('/') != std::string_view::npos && reaches_outside(root, value, expands)) return true;
    }
    return false;
  }
  if (word.starts_with('-')) {
    auto eq = word.find('=');
    if (eq == std::string_view::npos) return false;
    word = word.substr(eq + 1);
  }
  if (word.empty() || is_stream_device(word)) return false;
  if (is_path_pattern(word) && word.find('{') != std::string_view::npos) {
    bool complete = true;
    auto alternatives = expand_braces(word, 64, &complete);
    if (!complete) return true;
    if (alternatives.size() > 1)
      return std::any_of(alternatives.begin(), alternatives.end(),
                         [&](const std::string& alternative) { return reaches_outside(root, alternative, expands); });
  }
  auto home = home_folder();
  auto value = expanded_word(word, expands, home ? std::optional<std::string_view>(*home) : std::nullopt, root.native());
  if (!value) return true;  // its value is not known here, so it may lead anywhere
  std::string_view path = *value;
  bool pathlike = path.find('/') != std::string_view::npos || path.find("..") != std::string_view::npos;
  if (path.find_first_of("*?[") != std::string_view::npos) {
    std::size_t i = 0;
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string component(path.substr(i, j - i));
      if (!component.empty() && fnmatch(component.c_str(), "..", FNM_PERIOD) == 0) return true;
      i = j + 1;
    }
  }
  // A name without "/" that is a link reaches where it leads.
  if (!pathlike && !is_link(root, path)) return false;
  return !confine_to_workspace(root, std::string(path));
}

}  // namespace

namespace decision_parts {

std::optional<std::string> outside_word(const fs::path& root, const Parts& parts) {
  for (std::size_t i = 0; i < parts.readable; ++i) {
    const Part& part = parts.all[i];
    const CommandView& view = part.view;
    const SimpleCommand& command = *part.command;
    auto indices = word_indices(command, view.words);
    ScriptOperands scripts = part.name == "sed" ? script_operands(command) : ScriptOperands{};
    auto in_script = script_words(command, scripts);
    if (names_files_from_data(part.name, view.words))
      return fmt::format("{} (file names read from data)", join(view.words));
    for (std::size_t k = 1; k < view.words.size(); ++k) {
      std::size_t index = indices[k];
      bool expands = index == std::string_view::npos || word_expands(command, index);
      if (index != std::string_view::npos && in_script[index]) continue;
      if (reaches_outside(root, view.words[k], expands)) return std::string(view.words[k]);
    }
    std::vector<std::string_view> targets;
    for (const auto& redirect : view.redirects) targets.push_back(redirect.target);
    auto target_expands = words_expand(*part.command, targets);
    for (std::size_t k = 0; k < targets.size(); ++k)
      if (reaches_outside(root, targets[k], target_expands[k])) return std::string(targets[k]);
    for (auto file : scripts.files)
      if (reaches_outside(root, file, false)) return std::string(file);
  }
  return std::nullopt;
}

bool aims_git_elsewhere(const fs::path& root, const Parts& parts) {
  for (std::size_t p = 0; p < parts.readable; ++p) {
    const Part& part = parts.all[p];
    if (part.name != "git") continue;
    const auto& w = part.view.words;
    fs::path at = root;
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "-c" || w[i] == "--namespace" || w[i] == "--config-env") {
        ++i;
        continue;
      }
      if (w[i] != "-C") {
        if (!w[i].starts_with('-')) break;
        continue;
      }
      auto path = expanded_path(w[++i], true, root);
      if (!path) return true;
      auto folder = resolve_path(at, fs::path(*path));
      if (!folder) return true;
      at = *folder;
      std::error_code error;
      bool repository = fs::exists(at / ".git", error) ||
                        (fs::is_regular_file(at / "HEAD", error) && fs::is_directory(at / "objects", error));
      auto real_root = resolve_path("/", root).value_or(root);
      if (repository && at != root && at != real_root) return true;
    }
  }
  return false;
}

}  // namespace decision_parts
}  // namespace quarro::guard
