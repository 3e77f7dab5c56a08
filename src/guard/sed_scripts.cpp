#include "guard/risk.h"

#include <algorithm>

#include "guard/risk_parts.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

using risk_parts::max;

// What a sed script does beyond reading its input, and the files it names itself.
struct SedScript {
  Risk risk = Risk::Read;
  std::vector<std::string_view> files;     // r, R, w, W and the w flag of s: to the end of the line
  std::vector<std::string_view> commands;  // e's text, and the replacement of s///e
  bool sure = true;                     // false when some part was not understood
};

// Reads a script command by command as GNU sed does. Printing, deleting, substituting in memory
// and reading files are `Read`; w/W and the s///w flag write files (`Write`); e and s///e run
// commands (`Execute`). Anything not understood may be either, so it is `Execute`.
SedScript read_sed_script(std::string_view script) {
  SedScript result;
  std::size_t i = 0;
  const std::size_t n = script.size();
  auto at = [&](std::string_view set) { return i < n && set.find(script[i]) != std::string_view::npos; };
  auto skip = [&](std::string_view set) {
    while (at(set)) ++i;
  };
  auto to_end_of_line = [&] {
    std::size_t from = i;
    while (i < n && script[i] != '\n') ++i;
    return script.substr(from, i - from);
  };
  auto name_file = [&] {  // a file name runs to the end of the line, ";" and "}" included
    skip(" \t");
    result.files.push_back(to_end_of_line());
  };
  // Past the next unescaped `delimiter`; false when the script ends first.
  auto skip_delimited = [&](char delimiter) {
    while (i < n && script[i] != delimiter) i += (script[i] == '\\') ? 2 : 1;
    if (i >= n) return false;
    ++i;
    return true;
  };
  auto unsure = [&] {
    result.risk = Risk::Execute;
    result.sure = false;
    return result;
  };
  // An address: a line number (first~step), "$", /regex/ or \cregexc with I and M flags, and
  // after a comma also +N and ~N.
  auto address = [&](bool second) {
    if (second && at("+~")) ++i;
    if (at("0123456789")) {
      skip("0123456789");
      if (at("~")) {
        ++i;
        skip("0123456789");
      }
      return true;
    }
    if (at("$")) {
      ++i;
      return true;
    }
    if (at("/\\")) {
      char delimiter = '/';
      if (script[i] == '\\') {
        if (++i >= n) return false;
        delimiter = script[i];
      }
      ++i;
      if (!skip_delimited(delimiter)) return false;
      skip("IM");
      return true;
    }
    return !second;
  };
  while (true) {
    skip(" \t\n;");
    if (i >= n) break;
    if (script[i] == '#') {
      to_end_of_line();
      continue;
    }
    if (!address(false)) return unsure();
    skip(" \t");
    if (at(",")) {
      ++i;
      skip(" \t");
      if (!address(true)) return unsure();
    }
    skip(" \t!");
    if (i >= n) break;
    char command = script[i++];
    if (command == '{') continue;  // a block: its first command may follow at once
    switch (command) {
      case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n':
      case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
        break;
      case 'l': case 'L': case 'q': case 'Q':
        skip(" \t");
        skip("0123456789");
        break;
      case ':': case 'b': case 't': case 'T': case 'v':  // a label or version, to ";" or the line's end
        while (i < n && script[i] != '\n' && script[i] != ';') ++i;
        break;
      case 'a': case 'i': case 'c':  // text, lines joined by a trailing backslash
        while (i < n && script[i] != '\n') i += (script[i] == '\\') ? 2 : 1;
        break;
      case 'r': case 'R':
        name_file();
        break;
      case 'w': case 'W':
        name_file();
        result.risk = max(result.risk, Risk::Write);
        break;
      case 'e':
        result.commands.push_back(to_end_of_line());
        result.risk = max(result.risk, Risk::Execute);
        break;
      case 's': case 'y': {
        if (i >= n || script[i] == '\n' || script[i] == '\\') return unsure();
        char delimiter = script[i++];
        if (!skip_delimited(delimiter)) return unsure();
        std::size_t replacement = i;
        if (!skip_delimited(delimiter)) return unsure();
        if (command == 'y') break;
        std::string_view replaced = script.substr(replacement, i - 1 - replacement);
        while (at("gpiImM0123456789e")) {
          if (script[i] == 'e') {
            result.risk = max(result.risk, Risk::Execute);
            result.commands.push_back(replaced);
          }
          ++i;
        }
        if (at("w")) {
          ++i;
          name_file();
          result.risk = max(result.risk, Risk::Write);
        }
        break;
      }
      default:
        return unsure();
    }
    // What may follow a command: its end, a separator or a comment.
    skip(" \t");
    if (i < n && !at("\n;}#")) return unsure();
  }
  return result;
}

Risk sed_script_risk(std::string_view script) { return read_sed_script(script).risk; }

// The scripts of a sed command line, and what its options alone make it (in place, a script
// file the guard cannot see).
struct SedCommand {
  Risk risk;
  std::vector<std::string_view> scripts;
  bool sandbox;  // e, r and w are refused
};

SedCommand read_sed_command(const std::vector<std::string_view>& words) {
  Risk risk = Risk::Read;
  std::vector<std::string_view> scripts;
  bool script_given = false;
  bool sandbox = false;
  std::vector<std::string_view> operands;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      std::string_view name = w.substr(2, w.find('=') == std::string_view::npos ? std::string_view::npos : w.find('=') - 2);
      std::string_view value = w.find('=') == std::string_view::npos ? std::string_view() : w.substr(w.find('=') + 1);
      // The riskiest option an abbreviation can stand for is taken first; --sandbox, which makes
      // the script safer, counts only when named without doubt.
      const Names kSedOptions = {"expression", "file", "in-place", "line-length", "null-data", "zero-terminated",
                                     "quiet", "silent", "regexp-extended", "separate", "sandbox", "unbuffered",
                                     "posix", "debug", "follow-symlinks", "binary", "help", "version"};
      bool file = long_option_is(name, "file");
      if (file || long_option_is(name, "expression")) {
        if (value.empty() && i + 1 < words.size()) value = words[++i];
        script_given = true;
        if (file) risk = max(risk, Risk::Execute);  // a script we cannot see
        else scripts.push_back(value);
      } else if (long_option_is(name, "in-place")) {
        risk = max(risk, Risk::Write);
      } else if (unique_long_option(name, kSedOptions) == "sandbox") {
        sandbox = true;
      } else if (unique_long_option(name, kSedOptions) == "line-length" && value.empty()) {
        ++i;
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        char f = w[k];
        if (f == 'i') {
          risk = max(risk, Risk::Write);
          break;  // the rest is a backup suffix
        }
        if (f == 'e' || f == 'f' || f == 'l') {
          std::string_view value = w.substr(k + 1);
          if (value.empty() && i + 1 < words.size()) value = words[++i];
          if (f == 'e') {
            scripts.push_back(value);
            script_given = true;
          } else if (f == 'f') {
            script_given = true;
            risk = max(risk, Risk::Execute);
          }
          break;
        }
      }
      continue;
    }
    operands.push_back(w);
  }
  if (!script_given && !operands.empty()) scripts.push_back(operands.front());
  return {risk, std::move(scripts), sandbox};
}

}  // namespace

namespace risk_parts {

Risk sed_risk(const SimpleCommand& command, const std::vector<std::string_view>& words) {
  SedCommand sed = read_sed_command(words);
  Risk risk = sed.risk;
  if (sed.sandbox) return risk;
  auto built = words_expand(command, sed.scripts);
  for (std::size_t i = 0; i < sed.scripts.size(); ++i)  // a script the shell builds could say anything
    risk = max(risk, built[i] ? Risk::Execute : sed_script_risk(sed.scripts[i]));
  return risk;
}

}  // namespace risk_parts

ScriptOperands script_operands(const SimpleCommand& command) {
  ScriptOperands operands;
  CommandView view = view_of(command);
  if (program_name(view) != "sed") return operands;
  SedCommand sed = read_sed_command(view.words);
  auto built = words_expand(command, sed.scripts);
  for (std::size_t i = 0; i < sed.scripts.size(); ++i) {
    SedScript script = built[i] ? SedScript{} : read_sed_script(sed.scripts[i]);
    if (built[i] || !script.sure) {  // classed Execute: nothing in it can be vouched for
      if (!sed.sandbox) operands.unread.push_back(sed.scripts[i]);
      continue;
    }
    operands.scripts.push_back(sed.scripts[i]);
    if (sed.sandbox) continue;
    operands.files.insert(operands.files.end(), script.files.begin(), script.files.end());
    operands.commands.insert(operands.commands.end(), script.commands.begin(), script.commands.end());
  }
  return operands;
}

}  // namespace quarro::guard
