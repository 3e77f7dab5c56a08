// The search for command lines nested in other commands: shells' scripts, eval and trap, wrappers,
// package runners, and command lines handed over in variables, options and settings.
#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "base/text.h"
#include "guard/library_calls.h"
#include "guard/shell_lexer.h"
#include "guard/shell_programs.h"
#include "guard/shell_words.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

constexpr int kMaxNestingDepth = 3;

std::string join_words(const std::vector<std::string_view>& words, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined.append(words[i]);
  }
  return joined;
}

SimpleCommand to_command(const std::vector<std::string_view>& words, std::size_t from) {
  return SimpleCommand(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
}

bool has_glob_or_brace(std::string_view word) {
  return word.find_first_of("*?[{") != std::string_view::npos;
}

// Splits a script given to a shell (or eval, trap, …) into the commands it will run.
void add_script(std::string_view script, std::vector<SimpleCommand>& found, bool& unreadable) {
  if (!lex_commands(script, found)) unreadable = true;
}

// GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> pairs among assignments: git reads them as -c settings.
void add_git_config_environment(const std::vector<std::string_view>& assignments,
                                std::vector<SimpleCommand>& hidden, bool& unreadable) {
  constexpr std::string_view kKey = "GIT_CONFIG_KEY_", kValue = "GIT_CONFIG_VALUE_";
  for (auto key : assignments) {
    if (!key.starts_with(kKey)) continue;
    auto eq = key.find('=');
    std::string_view index = key.substr(kKey.size(), eq - kKey.size());
    for (auto value : assignments) {
      if (!value.starts_with(kValue) || value.substr(kValue.size(), value.find('=') - kValue.size()) != index) continue;
      std::string_view script = git_config_command(key.substr(eq + 1), value.substr(value.find('=') + 1));
      if (!script.empty()) add_script(script, hidden, unreadable);
    }
  }
}

// Package runners (npx, bunx, pnpx, pnpm dlx/exec, yarn dlx/exec, npm exec, bun x) start the
// program named after their options, or the script given with -c/--call/--shell-mode.
void add_package_runner(const std::vector<std::string_view>& words, std::size_t from, std::vector<SimpleCommand>& found,
                        bool& unreadable) {
  auto script_from = [&](std::string_view attached, std::size_t next) {
    std::string script(attached);
    std::string rest = join_words(words, next);
    if (!script.empty() && !rest.empty()) script += ' ';
    add_script(script + rest, found, unreadable);
  };
  for (std::size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      if (i + 1 < words.size()) found.push_back(to_command(words, i + 1));
      return;
    }
    if (w.starts_with("--")) {
      auto eq = w.find('=');
      std::string_view name = w.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : w.substr(eq + 1);
      if (long_option_is(name, "call") || long_option_is(name, "shell-mode")) return script_from(value, i + 1);
      bool takes_value = false;
      for (std::string_view option : {"package", "from", "with", "python", "filter", "dir", "prefix"})
        takes_value = takes_value || long_option_is(name, option);
      if (takes_value && eq == std::string_view::npos) ++i;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'c') return script_from(w.substr(k + 1), i + 1);
        if (w[k] == 'p' || w[k] == 'F' || w[k] == 'C') {
          if (k + 1 == w.size()) ++i;
          break;
        }
      }
      continue;
    }
    found.push_back(to_command(words, i));
    return;
  }
}

// Program text run by an interpreter hands command lines to the system in its string literals:
// os.system('git push'), execSync("npm publish"), system "…", `…`, or a list of arguments such as
// ["git", "push"]. For the tripwires, each literal is read as a command line, and each run of
// literals apart only by commas and brackets as one command's words ("a" + "b", "a" . "b" and
// "a" "b" join into one literal first). Text holding more literals than the budget allows is not
// vouched for.
void add_code_readings(std::string_view code, std::vector<SimpleCommand>& hidden, bool& unreadable) {
  constexpr std::size_t kMaxLiterals = 4096;
  std::vector<SimpleCommand> runs(1);
  std::string literal;
  std::size_t literals = 0, gap_start = 0;
  auto end_run = [&] {
    if (!runs.back().empty()) runs.emplace_back();
  };
  for (std::size_t i = 0; i < code.size();) {
    char quote = code[i];
    if (quote != '\'' && quote != '"' && quote != '`') {
      ++i;
      continue;
    }
    // What lies between this literal and the last one decides how they relate.
    std::string_view gap = code.substr(gap_start, i - gap_start);
    while (!gap.empty() && std::string_view(" \t\r\n").find(gap.front()) != std::string_view::npos) gap.remove_prefix(1);
    while (!gap.empty() && std::string_view(" \t\r\n").find(gap.back()) != std::string_view::npos) gap.remove_suffix(1);
    bool first = runs.back().empty();
    bool joining = !first && (gap.empty() || gap == "+" || gap == "." || gap == "..");
    bool next_word = gap.find_first_not_of(",[]() \t\r\n") == std::string_view::npos;
    if (!first && !joining && !next_word) end_run();
    literal.clear();
    for (++i; i < code.size() && code[i] != quote; ++i) {
      if (code[i] == '\\' && i + 1 < code.size()) {
        char next = code[++i];
        literal += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        continue;
      }
      literal += code[i];
    }
    gap_start = i = std::min(i + 1, code.size());
    if (++literals > kMaxLiterals) {
      unreadable = true;
      return;
    }
    if (joining) runs.back().back() += literal;
    else runs.back().push_back(literal);
  }
  end_run();
  for (auto& run : runs) {
    for (const auto& words : run) add_script(words, hidden, unreadable);
    if (run.size() > 1) hidden.push_back(std::move(run));
  }
}

// A word the shell expands into text the guard cannot know, standing where a program's sub-command
// is named: the line may do anything the program can.
bool computed_subcommand(const SimpleCommand& command, const CommandView& view) {
  std::vector<std::size_t> at;
  for (const auto& sub : subcommand_candidates(view)) at.push_back(sub.index);
  if (at.empty()) return false;
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<std::string_view> words;
  for (std::size_t index : at) words.push_back(view.words[index]);
  auto expands = words_expand(command, words);
  for (std::size_t k = 0; k < words.size(); ++k)
    if (expands[k] || has_glob_or_brace(words[k])) return true;
  return false;
}

// Where a package manager's runner sub-command (pnpm exec, yarn dlx, npm exec, bun x) starts its
// options, or npos.
std::size_t package_runner_options(const CommandView& view) {
  if (!in({"npm", "pnpm", "yarn", "bun"}, program_name(view))) return std::string_view::npos;
  for (const auto& sub : subcommand_candidates(view))
    if (in({"dlx", "exec", "x"}, sub.name)) return sub.index + 1;
  return std::string_view::npos;
}

// The value of a short option in a cluster (-x cmd, -xcmd, -ix cmd) or of a long option
// (--exec cmd, --exec=cmd, --ex=cmd): each value `option_value` finds in `words` from `from`.
// `short_values` are the letters that take a value, so that a value is not read as letters.
template <class Found>
void option_values(const std::vector<std::string_view>& words, std::size_t from, char short_flag,
                   std::string_view short_values, std::initializer_list<std::string_view> longs, Found&& found) {
  for (std::size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") return;
    if (auto option = long_option_word(w)) {
      if (!std::any_of(longs.begin(), longs.end(), [&](std::string_view l) { return long_option_is(option->name, l); }))
        continue;
      if (option->value) found(*option->value);
      else if (i + 1 < words.size()) found(words[++i]);
      continue;
    }
    if (short_flag == '\0' || w.size() < 2 || w[0] != '-') continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (short_values.find(w[k]) == std::string_view::npos) continue;
      std::string_view value = w.substr(k + 1);
      if (value.empty() && i + 1 < words.size()) value = words[++i];
      if (w[k] == short_flag) found(value);
      break;
    }
  }
}

// git's ext:: transport: the words of the command it starts, split at spaces, "% " a space and
// "%%" a percent sign.
SimpleCommand ext_transport_command(std::string_view spec) {
  SimpleCommand command;
  std::string word;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    char c = spec[i];
    if (c == '%' && i + 1 < spec.size()) {
      word += spec[++i] == ' ' || spec[i] == '%' ? spec[i] : '%';
    } else if (c == ' ') {
      if (!word.empty()) command.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) command.push_back(std::move(word));
  return command;
}

// GIT_CONFIG_PARAMETERS: shell-quoted 'key'='value' pairs, git's -c settings given to every git
// the command starts. Each as "key=value".
std::vector<std::string> git_config_parameters(std::string_view value) {
  std::vector<SimpleCommand> words;
  lex_commands(value, words);
  std::vector<std::string> settings;
  for (auto& command : words) settings.insert(settings.end(), command.begin(), command.end());
  return settings;
}

// Finds what one simple command runs besides itself. Commands it starts go to `found`; command
// lines it hands over in a variable or an option value go to `hidden`.
void find_nested(const SimpleCommand& command, std::vector<SimpleCommand>& found, std::vector<SimpleCommand>& hidden,
                 bool& unreadable) {
  CommandView view = view_of(command);
  for (auto assignment : view.assignments)
    if (auto script = assigned_command(assignment); !script.empty()) add_script(script, hidden, unreadable);
  if (!view.assignments.empty()) add_git_config_environment(view.assignments, hidden, unreadable);
  for (auto assignment : view.assignments) {
    std::string_view name = assignment.substr(0, assignment.find('='));
    std::string_view value = assignment.substr(assignment.find('=') + 1);
    if (name == "GIT_CONFIG_PARAMETERS")
      for (const auto& setting : git_config_parameters(value)) {
        auto eq = setting.find('=');
        std::string_view script = git_config_command(std::string_view(setting).substr(0, eq),
                                                     eq == std::string::npos ? std::string_view() : std::string_view(setting).substr(eq + 1));
        if (!script.empty()) add_script(script, hidden, unreadable);
      }
    if (ascii_lower(name) == "npm_config_call") add_script(value, hidden, unreadable);
  }
  if (view.words.empty()) return;
  const auto& words = view.words;
  std::string_view program = base_name(words[0]);
  if (judged_by_subcommand(program) && computed_subcommand(command, view)) unreadable = true;

  // Aliases: expanded where the shell is told to, their text is commands.
  if (program == "alias")
    for (std::size_t i = 1; i < words.size(); ++i)
      if (auto eq = words[i].find('='); eq != std::string_view::npos) add_script(words[i].substr(eq + 1), hidden, unreadable);

  if (program == "make" || program == "gmake") {
    // Makefile text given on the line or read from standard input: its recipes are command lines.
    option_values(words, 1, 'E', "EfCIoWjl", {"eval"}, [&](std::string_view text) { add_script(text, hidden, unreadable); });
    bool from_stdin = false;
    option_values(words, 1, 'f', "EfCIoWjl", {"file", "makefile"}, [&](std::string_view file) { from_stdin |= file == "-"; });
    if (from_stdin) {
      bool seen = !command.heredocs.empty();
      for (const auto& body : command.heredocs) add_script(body, hidden, unreadable);
      for (const auto& redirect : view.redirects)
        if (redirect.op.ends_with("<<<")) {
          add_script(redirect.target, hidden, unreadable);
          seen = true;
        }
      if (!seen) unreadable = true;  // a makefile from a pipe or a file the line does not show
    }
  }

  if (in({"export", "declare", "typeset", "local", "readonly"}, program))
    for (std::size_t i = 1; i < words.size(); ++i)
      if (is_assignment(words[i]))
        if (auto script = assigned_command(words[i]); !script.empty()) add_script(script, hidden, unreadable);

  static constexpr std::array<std::string_view, 11> kShells{"sh", "ash", "zsh", "ksh", "bash", "dash",
                                                             "fish", "busybox", "su", "script", "rbash"};
  if (std::find(kShells.begin(), kShells.end(), program) != kShells.end()) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      auto option = long_option_word(w);
      bool c_flag = (w.size() > 1 && w[0] == '-' && !w.starts_with("--") && w.back() == 'c') ||
                    (option && !option->value && long_option_is(option->name, "command"));
      if (!c_flag) continue;
      if (i + 1 < words.size()) {
        add_script(words[i + 1], found, unreadable);
      }
      break;
    }
    bool script_seen = !command.heredocs.empty();
    for (const auto& body : command.heredocs) add_script(body, found, unreadable);
    for (const auto& redirect : view.redirects)
      if (redirect.op.ends_with("<<<") || (redirect.op.ends_with('<') && !redirect.op.ends_with("<<"))) {
        if (redirect.op.ends_with("<<<")) add_script(redirect.target, found, unreadable);
        script_seen = true;  // a script file: read like any program's
      }
    // With no -c and no script file the shell runs what arrives on its input, which the line
    // may show only as data (echo '…' | sh): it cannot be read as commands.
    for (std::size_t i = 1; i < words.size() && !script_seen; ++i) {
      std::string_view w = words[i];
      if (w == "-o" || w == "+o" || w == "-O" || w == "+O" || w == "--rcfile" || w == "--init-file") {
        ++i;
        continue;
      }
      if (w == "-s" || w.starts_with("-s") || (w.size() > 1 && (w[0] == '-' || w[0] == '+'))) {
        if (w.size() > 1 && w[0] == '-' && !w.starts_with("--") && w.find('c') != std::string_view::npos) script_seen = true;
        if (w == "--command" || w.starts_with("--command=")) script_seen = true;
        continue;
      }
      script_seen = true;
    }
    if (!script_seen && program != "su" && program != "script") unreadable = true;
  }
  if ((program == "eval" || program == "trap") && words.size() > 1) {
    // trap runs its first operand later, on a signal or at exit.
    if (program == "trap") add_script(words[1], found, unreadable);
    else add_script(join_words(words, 1), found, unreadable);
  }
  if (is_python(program)) add_python_module(words, found, hidden);
  // Program text given to an interpreter: the command lines it may run meet the tripwires.
  for (auto code : interpreter_code(command, view)) {
    add_code_readings(code, hidden, unreadable);
    for (auto& call : library_call_commands(code)) hidden.push_back(std::move(call));
  }
  if (program == "npx" || program == "bunx" || program == "pnpx") {
    add_package_runner(words, 1, found, unreadable);
  } else if (std::size_t from = package_runner_options(view); from != std::string_view::npos) {
    add_package_runner(words, from, found, unreadable);
    // The script may also be given before the sub-command (npm -c 'cmd' exec).
    option_values(words, 1, 'c', "cwCpF", {"call", "shell-mode"},
                  [&](std::string_view script) { add_script(script, found, unreadable); });
  }
  if (in({"npm", "pnpm", "yarn", "bun"}, program)) {
    // A scripts entry stored now runs later under its name: npm pkg set scripts.x=cmd, npm set-script x cmd.
    auto subs = subcommand_candidates(view);
    bool pkg = std::any_of(subs.begin(), subs.end(), [](const Subcommand& s) { return s.name == "pkg"; });
    bool set_script = std::any_of(subs.begin(), subs.end(), [](const Subcommand& s) { return s.name == "set-script"; });
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      if (pkg && w.starts_with("scripts") && w.find('=') != std::string_view::npos)
        add_script(w.substr(w.find('=') + 1), hidden, unreadable);
    }
    if (set_script) {
      auto args = positional_args(view);
      if (args.size() >= 3) add_script(args.back(), hidden, unreadable);
    }
  }
  if (program == "watch" || program == "parallel") {
    if (const auto* spec = wrapper_spec("watch"); spec && program == "watch") {
      std::string_view ignored;
      std::size_t start = wrapped_command_start(*spec, words, &ignored);
      if (start != std::string_view::npos) add_script(join_words(words, start), found, unreadable);
    } else {
      unreadable = true;
    }
  } else if (const auto* spec = wrapper_spec(program)) {
    std::string_view split_string;
    std::size_t start = wrapped_command_start(*spec, words, &split_string);
    if (!split_string.empty()) {
      // env -S splits its string into words the way no other command does.
      unreadable = true;
      add_script(split_string, found, unreadable);
    }
    if (start != std::string_view::npos) {
      SimpleCommand wrapped;
      // env's assignments stay with the command they are made for.
      if (program == "env")
        for (std::size_t i = 1; i < start; ++i)
          if (is_assignment(words[i])) wrapped.emplace_back(words[i]);
      wrapped.insert(wrapped.end(), words.begin() + static_cast<std::ptrdiff_t>(start), words.end());
      found.push_back(std::move(wrapped));
    }
  }
  if (program == "git") {
    // Settings given for this run whose value is a command line.
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      if (w == "-c" && i + 1 < words.size()) {
        std::string_view setting = words[++i];
        auto eq = setting.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view script = git_config_command(setting.substr(0, eq), setting.substr(eq + 1));
        if (!script.empty()) add_script(script, hidden, unreadable);
        continue;
      }
      if (w == "--config-env" && i + 1 < words.size()) ++i;
      if (in({"-C", "--git-dir", "--work-tree", "--namespace"}, w)) ++i;
      else if (!w.starts_with('-')) break;
    }
    // Scripts git runs itself: submodule foreach, rebase --exec, bisect run.
    std::string_view sub = find_subcommand(view);
    std::size_t after_sub = 1;
    while (after_sub < words.size() && words[after_sub] != sub) ++after_sub;
    auto run = [&](std::string_view script) { add_script(script, hidden, unreadable); };
    // Command lines in option values, in every spelling git's parser takes (-xcmd, -ix cmd, --ex=cmd).
    if (sub == "rebase")
      option_values(words, after_sub + 1, 'x', "xsX", {"exec"},
                    [&](std::string_view script) { add_script(script, found, unreadable); });
    if (sub == "difftool") option_values(words, after_sub + 1, 'x', "xt", {"extcmd"}, run);
    if (sub == "grep") {
      for (std::size_t i = after_sub + 1; i < words.size(); ++i)  // its value is only ever attached
        if (auto option = long_option_word(words[i]); option && option->value && long_option_is(option->name, "open-files-in-pager"))
          run(*option->value);
      for (std::size_t i = after_sub + 1; i < words.size(); ++i)  // -Opager: the value is only attached
        if (words[i].size() > 2 && words[i][0] == '-' && words[i][1] != '-')
          if (auto o = words[i].find('O'); o != std::string_view::npos && o + 1 < words[i].size()) run(words[i].substr(o + 1));
    }
    if (in({"clone", "fetch", "pull", "ls-remote", "push", "send-pack", "fetch-pack", "archive", "remote",
                  "submodule"},
                 sub))
      option_values(words, after_sub + 1, 'u', sub == "clone" || sub == "ls-remote" ? "ubocj" : "",
                    {"upload-pack", "receive-pack", "exec"}, run);
    // The ext:: transport runs the command it names, from a remote given on the line or in a setting.
    for (auto w : words)
      if (auto at = w.find("ext::"); at != std::string_view::npos) {
        SimpleCommand ext = ext_transport_command(w.substr(at + 5));
        if (!ext.empty()) hidden.push_back(std::move(ext));
      }
    if (sub == "config") {
      // git config [set] KEY VALUE stores a command line that later runs unasked.
      auto args = positional_args(view);
      std::size_t key = args.size() > 1 && args[1] == "set" ? 2 : 1;
      if (args.size() > key + 1) {
        std::string_view script = git_config_command(args[key], args[key + 1]);
        if (!script.empty()) add_script(script, hidden, unreadable);
      }
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      if ((w == "foreach" && sub == "submodule") || (w == "run" && sub == "bisect")) {
        if (i + 1 < words.size()) add_script(join_words(words, i + 1), found, unreadable);
        break;
      }
    }
  }
  if (program == "find") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (!in({"-exec", "-execdir", "-ok", "-okdir"}, words[i])) continue;
      std::size_t end = i + 1;
      while (end < words.size() && words[end] != ";" && words[end] != "+") ++end;
      if (end > i + 1) found.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                          words.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
    }
  }
}

// Past the depth that is classed, what nests further is still read for the tripwires: level by
// level, until the words read pass a budget (a chain of wrappers copies its tail at each level).
void expand_beyond_depth(std::vector<SimpleCommand> level, std::vector<SimpleCommand>& hidden, bool& unreadable) {
  constexpr std::size_t kWordBudget = 1 << 16;
  std::size_t words = 0;
  while (!level.empty()) {
    std::vector<SimpleCommand> next;
    for (const auto& command : level) {
      words += command.size();
      find_nested(command, next, next, unreadable);
    }
    hidden.insert(hidden.end(), std::make_move_iterator(level.begin()), std::make_move_iterator(level.end()));
    if (words > kWordBudget) return;
    level = std::move(next);
  }
}

// Appends to `commands` what they run nested inside them, and to `hidden` the command lines they
// hand over in values (with everything nested inside those).
void expand_into(std::vector<SimpleCommand>& commands, int depth, std::vector<SimpleCommand>& hidden,
                 bool& unreadable) {
  std::vector<SimpleCommand> found, found_hidden;
  for (const auto& command : commands) find_nested(command, found, found_hidden, unreadable);
  if (found.empty() && found_hidden.empty()) return;
  if (depth > kMaxNestingDepth) {
    unreadable = true;  // nested deeper than is classed: the analysis cannot vouch for it
    std::move(found_hidden.begin(), found_hidden.end(), std::back_inserter(found));
    expand_beyond_depth(std::move(found), hidden, unreadable);
    return;
  }
  expand_into(found, depth + 1, hidden, unreadable);
  expand_into(found_hidden, depth + 1, found_hidden, unreadable);
  commands.insert(commands.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  hidden.insert(hidden.end(), std::make_move_iterator(found_hidden.begin()), std::make_move_iterator(found_hidden.end()));
}

// A part the analysis cannot read from its text.
bool unreadable_command(const SimpleCommand& command) {
  for (const auto& word : command) {
    if (word.find("$'") != std::string::npos) return true;
    if (word.find("$IFS") != std::string::npos || word.find("${IFS") != std::string::npos) return true;
  }
  CommandView view = view_of(command);
  if (view.words.empty()) return false;
  std::string_view program = view.words[0];
  if (program.find('$') != std::string_view::npos || has_glob_or_brace(program)) return true;
  std::string_view name = base_name(program);
  if ((name == "eval" || name == "exec" || name == "trap" || name == "source" || name == ".") &&
      view.words.size() > 1) {
    for (std::size_t i = 1; i < view.words.size(); ++i)
      if (view.words[i].find('$') != std::string_view::npos) return true;
  }
  return false;
}

// A line not read with certainty is judged as the riskiest thing it could be: for the tripwires,
// every word may start a command and every word may be a script a shell runs.
void add_every_reading(ShellAnalysis& analysis) {
  constexpr std::size_t kWordsPerCommand = 128, kBudget = 1 << 14;
  std::vector<SimpleCommand> level;
  std::size_t budget = kBudget;
  bool ignored = false;
  for (const auto* list : {&analysis.commands, &analysis.hidden})
    for (const auto& command : *list) {
      std::size_t n = std::min(command.size(), kWordsPerCommand);
      for (std::size_t k = 0; k < n && budget > 0; ++k) {
        const std::string& word = command[k];
        if (word.find_first_of(" \t\n;|&`$(") != std::string::npos) add_script(word, level, ignored);
        if (k == 0) continue;
        std::size_t take = std::min(command.size() - k, budget);
        level.emplace_back(command.begin() + static_cast<std::ptrdiff_t>(k),
                           command.begin() + static_cast<std::ptrdiff_t>(k + take));
        budget -= take;
      }
    }
  expand_beyond_depth(std::move(level), analysis.hidden, ignored);
}

}  // namespace

ShellAnalysis analyze_shell(std::string_view text, bool unsure) {
  ShellAnalysis analysis;
  bool read_whole = lex_commands(text, analysis.commands);
  analysis.unreadable = unsure || !read_whole;
  expand_into(analysis.commands, 0, analysis.hidden, analysis.unreadable);
  for (const auto& command : analysis.commands)
    if (!analysis.unreadable && unreadable_command(command)) analysis.unreadable = true;
  if (analysis.unreadable) add_every_reading(analysis);
  return analysis;
}

}  // namespace quarro::guard
