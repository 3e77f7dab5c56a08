// Reading one simple command for the guard: its program, flags, sub-command and arguments, which
// words the shell expands and what they become, and whether a path reaches beyond the project.
#include "guard/shell_words.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "base/text.h"
#include "guard/path_patterns.h"
#include "guard/shell_lexer.h"
#include "guard/shell_programs.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

// Only a whole operator word counts, with its target held in the next word: "2>>" leaves ">>" once
// the digits are skipped and is accepted, while "2>file" leaves ">file" and is not.
bool is_redirection_operator(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  // The "&" prefix is taken only when no digit came before it, so "&>" is reduced to ">" but "2&>"
  // is rejected.
  if (i == 0 && i < word.size() && word[i] == '&') ++i;
  std::string_view op = word.substr(i);
  // Every operator starts with '<' or '>'; most words are not operators, so stop early.
  if (op.empty() || (op[0] != '<' && op[0] != '>')) return false;
  static constexpr std::array<std::string_view, 12> kOps{">", ">>", ">|", ">&", ">>&", "<", "<<", "<<<",
                                                          "<<-", "<&", "<>", ""};
  // The search stops one short of the end, which keeps the empty last entry out; an operator added
  // after that entry would not be matched.
  return std::find(kOps.begin(), kOps.end() - 1, op) != kOps.end() - 1;
}

bool is_leading_keyword(std::string_view word) {
  for (std::string_view k : {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "fi", "done", "esac", "}"})
    if (word == k) return true;
  return false;
}

}  // namespace

// Splits the words into redirections, leading assignments, and the program with its arguments. The
// views point into `command`, which has to outlive the result.
CommandView view_of(const SimpleCommand& command) {
  CommandView view;
  view.words.reserve(command.size());  // one allocation rather than one per doubling
  bool at_start = true;
  for (std::size_t i = 0; i < command.size(); ++i) {
    std::string_view word = command[i];
    // Redirections are checked first and leave at_start alone, so in "2> log CC=gcc make" CC=gcc
    // is still an assignment and make still the program.
    if (is_redirection_operator(word)) {
      std::string_view target = i + 1 < command.size() ? std::string_view(command[i + 1]) : std::string_view();
      view.redirects.push_back({word, target});
      // Skips the target so that it is not read as an argument. An operator at the very end is
      // recorded with an empty target.
      if (i + 1 < command.size()) ++i;
      continue;
    }
    if (at_start && is_leading_keyword(word)) continue;
    if (at_start && is_assignment(word)) {
      view.assignments.push_back(word);
      continue;
    }
    // From here on, words such as "done" or "A=1" are plain arguments, as in "echo done".
    at_start = false;
    view.words.push_back(word);
  }
  return view;
}

std::string_view program_name(const SimpleCommand& command) {
  // The view points into `command`, so the name outlives it.
  return program_name(view_of(command));
}

std::string_view program_name(const CommandView& view) {
  if (view.words.empty()) return {};
  return base_name(view.words[0]);
}

// The result lines up with `commands` index by index; a command with no program word, such as a
// lone assignment, gives an empty name.
std::vector<std::string_view> program_names(const std::vector<SimpleCommand>& commands) {
  std::vector<std::string_view> names;
  names.reserve(commands.size());
  for (const auto& command : commands) names.push_back(program_name(command));
  return names;
}

CommandFlags parse_flags(const SimpleCommand& command) { return parse_flags(view_of(command)); }

// Short options are run together into one string, so "-rf -v" becomes "rfv", and an attached value
// goes in with its letter: "-n5" adds both 'n' and '5'.
CommandFlags parse_flags(const CommandView& view) {
  CommandFlags flags;
  for (std::size_t i = 1; i < view.words.size(); ++i) {
    std::string_view w = view.words[i];
    if (w == "--") break;
    if (w.size() < 2) continue;
    if (w.starts_with("--")) {
      // The length passed to substr is the position of '=' less the two dashes: in "--force=yes"
      // it is 7 - 2 = 5, which gives "force".
      flags.long_flags.push_back(ascii_lower(w.substr(2, w.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                               : w.find('=') - 2)));
    } else if (w[0] == '-') {
      flags.short_flags.append(w.substr(1));
    }
  }
  return flags;
}

std::vector<std::string_view> positional_args(const SimpleCommand& command) {
  return positional_args(view_of(command));
}

// There is no table of options that take values, so a value in a word of its own counts as
// positional: "git -C dir status" gives "dir" and "status". After "--", words starting with a dash
// are kept too.
std::vector<std::string_view> positional_args(const CommandView& view) {
  std::vector<std::string_view> args;
  bool after_dashes = false;
  for (std::size_t i = 1; i < view.words.size(); ++i) {
    std::string_view w = view.words[i];
    if (w == "--") {
      after_dashes = true;
      continue;
    }
    if (after_dashes || !w.starts_with('-')) args.push_back(w);
  }
  return args;
}

std::string_view find_subcommand(const SimpleCommand& command) { return find_subcommand(view_of(command)); }

std::string_view find_subcommand(const CommandView& view) {
  for (std::size_t i = 1; i < view.words.size(); ++i) {
    std::string_view w = view.words[i];
    // These options keep their value in the next word, so both are passed over; otherwise "git -C
    // repo push" would report "repo".
    if (in({"-C", "-c", "--prefix", "--git-dir", "--work-tree", "--namespace"}, w)) {
      ++i;
      continue;
    }
    if (i == 1 && w.starts_with('+') && base_name(view.words[0]) == "cargo") continue;  // cargo +nightly …
    if (w.starts_with('-')) continue;
    return w;
  }
  return {};
}

// Abbreviations count, because the typed name only has to be a prefix of long_name. Give long_name
// without dashes, and '\0' as short_flag when there is no short form.
bool has_flag(const CommandFlags& flags, std::string_view long_name, char short_flag) {
  return std::any_of(flags.long_flags.begin(), flags.long_flags.end(),
                     [&](const std::string& given) { return long_option_is(given, long_name); }) ||
         (short_flag != '\0' && flags.short_flags.find(short_flag) != std::string::npos);
}

bool long_option_is(std::string_view given, std::string_view option) {
  // The typed text must be a prefix of the option, not the reverse: "forc" fits "force" but
  // "forced" does not. Every string starts with the empty one, hence the first test.
  return !given.empty() && option.starts_with(given);
}

std::string_view unique_long_option(std::string_view given, std::initializer_list<std::string_view> options) {
  if (given.empty()) return {};
  // An exact name wins before prefixes are compared, so with "no" and "no-verify" in the list,
  // "no" is not ambiguous.
  if (in(options, given)) return given;
  std::string_view found;
  for (auto option : options) {
    if (!option.starts_with(given)) continue;
    // A second match makes the abbreviation ambiguous, which gives the same empty result as no
    // match.
    if (!found.empty()) return {};
    found = option;
  }
  return found;
}

// A missing value and an empty one stay distinct: "--message" has nullopt, "--message=" an empty
// string. The split is at the first '=', so "--config=a=b" has the value "a=b".
std::optional<LongOptionWord> long_option_word(std::string_view word) {
  if (word.size() < 3 || !word.starts_with("--")) return std::nullopt;
  word.remove_prefix(2);
  auto eq = word.find('=');
  if (eq == std::string_view::npos) return LongOptionWord{word, std::nullopt};
  return LongOptionWord{word.substr(0, eq), word.substr(eq + 1)};
}

// An unknown option may or may not take the next word as its value, so both readings are returned:
// "git --foo bar push" gives "bar" at 2 and "push" at 3, while "git --foo=bar push" gives only
// "push".
std::vector<Subcommand> subcommand_candidates(const CommandView& view) {
  std::vector<Subcommand> found;
  if (view.words.empty()) return found;
  std::string_view program = base_name(view.words[0]);
  bool package_manager = in({"npm", "pnpm", "yarn", "bun"}, program);
  const auto& words = view.words;
  bool may_be_value = false;  // the word follows an option written without "=value"
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (in({"-C", "-c", "-w", "-F", "--filter", "--dir", "--prefix", "--workspace", "--cwd", "--git-dir",
                  "--work-tree", "--namespace"},
                 w)) {
      ++i;
      may_be_value = false;
      continue;
    }
    if (i == 1 && w.starts_with('+') && program == "cargo") continue;  // cargo +nightly …
    if (w.size() > 1 && w.starts_with('-')) {
      // The word after "--" or after an "=value" option cannot be an option's value, so it ends
      // the search.
      may_be_value = w != "--" && w.find('=') == std::string_view::npos;
      continue;
    }
    if (program == "gem") {
      for (auto& name : resolve_gem_command(w)) found.push_back({std::move(name), i});
    } else if (program == "brew") {
      std::string_view to = brew_alias(w);
      found.push_back({std::string(to.empty() ? w : to), i});
    } else if (!package_manager) {
      found.push_back({std::string(w), i});
    } else {
      std::string name = resolve_package_subcommand(program, w);
      // yarn npm publish, yarn npm info, …: the registry commands under yarn's "npm".
      if (program == "yarn" && name == "npm" && i + 1 < words.size() && !words[i + 1].starts_with('-'))
        found.push_back({resolve_package_subcommand("npm", words[i + 1]), i + 1});
      // Sub-commands that run another in each workspace (pnpm recursive publish, yarn workspace pkg
      // npm publish, yarn workspaces foreach -A npm publish): every word after them may be it.
      bool runs_another = (program == "pnpm" && name == "recursive") ||
                          (program == "yarn" && in({"workspace", "workspaces"}, name));
      // The move empties `name` of any reliable content, so runs_another has to be worked out
      // before it.
      found.push_back({std::move(name), i});
      if (runs_another) {
        // Candidates can repeat and come out of index order: if the names resolve to themselves,
        // "yarn workspace app npm publish" adds "app" at 2, "publish" at 4, "npm" at 3 and
        // "publish" at 4 again.
        for (std::size_t k = i + 1; k < words.size(); ++k)
          if (!words[k].starts_with('-')) {
            std::string inner = resolve_package_subcommand(program, words[k]);
            if (program == "yarn" && inner == "npm" && k + 1 < words.size())
              found.push_back({resolve_package_subcommand("npm", words[k + 1]), k + 1});
            found.push_back({std::move(inner), k});
          }
        break;
      }
    }
    if (!may_be_value) break;
    may_be_value = false;
  }
  return found;
}

bool word_expands(const SimpleCommand& command, std::size_t index) {
  // The recorded flags are used only when there is one for each word; otherwise the word's text
  // decides. `index` must be below command.size().
  if (command.expands.size() == command.size()) return command.expands[index];
  return might_expand(command[index]);
}

// Words are matched by address rather than text, so the two arguments of "cp a a" get different
// indices. A view that points into no word of the command gets npos.
std::vector<std::size_t> word_indices(const SimpleCommand& command, const std::vector<std::string_view>& views) {
  std::vector<std::size_t> indices;
  indices.reserve(views.size());
  std::size_t at = 0;
  for (std::string_view view : views) {
    auto inside = [&](std::size_t k) {  // std::less orders pointers into different strings too
      const std::string& own = command[k];
      std::less<const char*> before;
      return !before(view.data(), own.data()) && !before(own.data() + own.size(), view.data() + view.size());
    };
    std::size_t k = at;
    while (k < command.size() && !inside(k)) ++k;
    // The next search starts at this same word, not after it, so several views into one word all
    // resolve. The views must therefore come in command order.
    if (k < command.size()) at = k;
    indices.push_back(k < command.size() ? k : std::string_view::npos);
  }
  return indices;
}

std::vector<bool> words_expand(const SimpleCommand& command, const std::vector<std::string_view>& words) {
  std::vector<bool> result;
  result.reserve(words.size());
  auto indices = word_indices(command, words);
  for (std::size_t i = 0; i < words.size(); ++i)
    result.push_back(indices[i] == std::string_view::npos ? might_expand(words[i]) : word_expands(command, indices[i]));
  return result;
}

// Gives nullopt as soon as any part has a value that cannot be known here. With home "/u",
// "$HOME/a" becomes "/u/a".
std::optional<std::string> expanded_word(std::string_view word, bool expands, std::optional<std::string_view> home,
                                         std::string_view cwd) {
  std::string out;
  std::size_t i = 0;
  if (word.starts_with('~')) {  // "~user", "~+" and "~-" name places the guard does not know
    std::size_t end = word.find('/');
    // The slash must come straight after the tilde: in "~/x" it is at 1, in "~bob/x" at 4.
    if (end != 1 && end != std::string_view::npos) return std::nullopt;
    if (word.size() > 1 && end == std::string_view::npos) return std::nullopt;
    if (!home) return std::nullopt;
    out = *home;
    i = 1;
  }
  if (!expands) {
    out.append(word.substr(i));
    return out;
  }
  while (i < word.size()) {
    std::string_view rest = word.substr(i);
    if (rest[0] != '$' || rest.size() == 1) {
      out += rest[0];
      ++i;
      continue;
    }
    if (rest.starts_with("$(())")) {  // arithmetic gives a number
      out += '0';
      i += 5;
      continue;
    }
    std::string_view name;
    std::size_t length;
    if (rest[1] == '{') {
      std::size_t close = rest.find('}');
      if (close == std::string_view::npos) return std::nullopt;
      // Everything between the braces is the name, so "${HOME:-x}" matches neither known variable
      // and ends in nullopt.
      name = rest.substr(2, close - 2);
      length = close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(rest[1])) || rest[1] == '_') {
      length = 1;
      while (length < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[length])) || rest[length] == '_'))
        ++length;
      name = rest.substr(1, length - 1);
    } else if (starts_parameter(rest[1]) || rest[1] == '(' || rest[1] == '\'') {
      return std::nullopt;
    } else {
      out += '$';  // "$/", "$:" and the like stay as written
      ++i;
      continue;
    }
    // When home is unknown, HOME falls through to the last branch and gives nullopt rather than an
    // empty string.
    if (name == "HOME" && home) out.append(*home);
    else if (name == "PWD") out.append(cwd);
    else return std::nullopt;
    i += length;
  }
  return out;
}

// Doubt counts as broad: an expansion that cannot be worked out gives true, and so does an
// absolute path when there is no root.
bool is_broad_target(std::string_view argument, std::optional<std::string_view> root) {
  while (argument.ends_with('/')) argument.remove_suffix(1);
  if (argument.empty()) return true;
  if (argument.starts_with('~')) return true;
  if (argument.find("$HOME") != std::string_view::npos || argument.find("${HOME}") != std::string_view::npos)
    return true;
  // A path the shell builds is judged by what it can become.
  if (is_path_pattern(argument)) {
    bool complete = true;
    auto alternatives = expand_braces(argument, 64, &complete);
    if (!complete) return true;
    for (const auto& alternative : alternatives) {
      if (alternative.find_first_of("*?[") != std::string::npos) {
        std::size_t k = 0;
        while (k <= alternative.size()) {  // a component that can match ".."
          std::size_t e = alternative.find('/', k);
          if (e == std::string::npos) e = alternative.size();
          std::string component = alternative.substr(k, e - k);
          // With FNM_PERIOD a leading dot must be matched by a literal dot, so "*" does not match
          // ".." but ".*" does, which makes "src/.*" broad.
          if (!component.empty() && fnmatch(component.c_str(), "..", FNM_PERIOD) == 0) return true;
          k = e + 1;
        }
      }
      // One broad alternative is enough, as "/etc" is in "{a,/etc}". A single alternative is not
      // passed on, since it could equal the argument and recurse without end.
      if (alternatives.size() > 1 && is_broad_target(alternative, root)) return true;
    }
  }
  // Declared outside the block because `argument` becomes a view into it and is read until the end
  // of the function.
  std::string built;
  if (might_expand(argument)) {
    if (!root) return true;
    // The root serves as the current directory: with root "/p", "$PWD/build" becomes "/p/build"
    // and goes on to the checks below.
    auto value = expanded_word(argument, true, std::nullopt, *root);
    if (!value) return true;
    built = std::move(*value);
    argument = built;
    while (argument.ends_with('/')) argument.remove_suffix(1);
    if (argument.empty()) return true;
  }
  if (argument == "." || argument == ".." || argument == "*" || argument == "/*" || argument.starts_with("../"))
    return true;
  if (!argument.starts_with('/')) return false;
  std::size_t i = 0;
  while (i < argument.size()) {
    std::size_t j = argument.find('/', i);
    if (j == std::string_view::npos) j = argument.size();
    // The comparison below does not resolve "..", so "/p/x/../../etc" would otherwise pass as
    // lying under "/p".
    if (argument.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  if (!root) return true;
  std::string_view r = *root;
  while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
  // Component-wise: strictly inside the root is the only narrow case.
  std::vector<std::string_view> a_parts, r_parts;
  auto split = [](std::string_view s, std::vector<std::string_view>& parts) {
    std::size_t k = 0;
    while (k <= s.size()) {
      std::size_t e = s.find('/', k);
      if (e == std::string_view::npos) e = s.size();
      // Empty and "." components are dropped so that they do not add depth; "/p/." would otherwise
      // look deeper than "/p".
      if (e > k && s.substr(k, e - k) != ".") parts.push_back(s.substr(k, e - k));
      k = e + 1;
    }
  };
  split(argument, a_parts);
  split(r, r_parts);
  // An equal count means the root itself or a path elsewhere, both broad. The check also ensures
  // that std::equal does not read past a_parts.
  if (a_parts.size() <= r_parts.size()) return true;
  // Whole components are compared, so with root "/app" the path "/app2/x" is broad although its
  // text starts with the root's.
  return !std::equal(r_parts.begin(), r_parts.end(), a_parts.begin());
}

}  // namespace quarro::guard
