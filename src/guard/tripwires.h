// The per-program tripwire table, and the facts about one simple command that its rows read.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home_path.h"
#include "guard/decision.h"
#include "guard/shell_words.h"
#include "guard/word_lists.h"

namespace quarro::guard {

// What a tripwire row asks about one simple command; flags, sub-command and arguments are read
// on first use, since most programs meet no row.
class Facts {
 public:
  Facts(const CommandView& view, std::string_view name, const std::string& root)
      : view_(view), name_(name), root_(root) {}

  std::string_view name() const { return name_; }
  const std::vector<std::string_view>& words() const { return view_.words; }
  const CommandFlags& flags() {
    if (!flags_) flags_ = parse_flags(view_);
    return *flags_;
  }
  bool flag(std::string_view long_name, char short_flag) { return has_flag(flags(), long_name, short_flag); }
  // Whether the sub-command, or any word that may be it, is one of `names`.
  bool sub_is(Names names) {
    const auto& subs = subs_of();
    return std::any_of(subs.begin(), subs.end(), [&](const Subcommand& s) { return in(names, s.name); });
  }
  const std::vector<std::string_view>& args() {
    if (!args_) args_ = positional_args(view_);
    return *args_;
  }
  const std::vector<Subcommand>& subs_of() {
    if (!subs_) subs_ = subcommand_candidates(view_);
    return *subs_;
  }
  std::optional<std::string_view> positional(Names names) {
    for (auto arg : args())
      if (in(names, arg)) return arg;
    return std::nullopt;
  }
  bool any_word(Names names) const {
    return std::any_of(words().begin() + 1, words().end(), [&](std::string_view w) { return in(names, w); });
  }
  // The first positional argument that reaches beyond one place strictly inside the workspace.
  std::optional<std::string_view> broad_arg() {
    for (auto arg : args())
      if (is_broad_target(arg, root_)) return arg;
    return std::nullopt;
  }
  // The first positional argument naming "/" or the home folder itself.
  std::optional<std::string_view> root_or_home_arg() {
    auto home = home_folder();
    for (auto arg : args()) {
      std::string_view a = arg;
      while (a.size() > 1 && a.ends_with('/')) a.remove_suffix(1);
      if (a == "/" || a == "~" || a == "$HOME" || a == "${HOME}") return arg;
      if (home && a.starts_with('/') && std::filesystem::path(a).lexically_normal() == std::filesystem::path(*home).lexically_normal()) return arg;
    }
    return std::nullopt;
  }

 private:
  const CommandView& view_;
  std::string_view name_;
  const std::string& root_;
  std::optional<CommandFlags> flags_;
  std::optional<std::vector<std::string_view>> args_;
  std::optional<std::vector<Subcommand>> subs_;
};

// The per-program tripwires of one simple command (`name` is the program it starts): the first
// row for the program that fires, git's own acts first.
std::optional<Tripwire> program_tripwire(const CommandView& view, std::string_view name, const std::string& root);

// Programs that read the contents of a folder's whole tree, with the flags that make them recurse.
bool reads_tree(Facts& f);

}  // namespace quarro::guard
