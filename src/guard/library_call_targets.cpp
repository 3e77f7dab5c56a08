// Every place program text names a library call that deletes, moves or runs a program, with the
// targets the reader can show exactly: literal operands read as the language reads them, or none.
#include <algorithm>
#include <array>
#include <span>

#include "guard/library_calls.h"
#include "guard/word_lists.h"

namespace quarro::guard {
namespace {

// How many leading operands are targets: a count, or every operand (Perl's unlink LIST).
constexpr int kEvery = -1;

struct CallName {
  std::string_view name;
  int targets;  // for a run: ignored, every operand is the command's
  bool runs;
};

// What a language's text may call. Dynamic names reach any function by a name the text computes
// or run text as code: every mention of one is a call whose target cannot be shown.
struct LanguageNames {
  std::span<const CallName> calls;
  Names dynamic;
  // Methods that take the path they act on from their receiver (Path('x').unlink()).
  Names path_methods;
  Names path_classes;
  // How literals join: by "+", by ".", by "..", or by standing side by side.
  bool plus_joins, dot_joins, dots_join, side_by_side_joins;
  bool calls_without_parentheses;
  bool interpolates_double_quotes;  // "$x", "@x", "#{x}" in double quotes
};

constexpr CallName kPythonCalls[]{
    {"remove", 1, false},  {"unlink", 1, false},  {"rmdir", 1, false}, {"removedirs", 1, false},
    {"rmtree", 1, false},  {"move", 2, false},    {"rename", 2, false}, {"renames", 2, false},
    {"replace", 2, false}, {"chdir", 1, false},   {"system", 0, true},  {"popen", 0, true},
    {"Popen", 0, true},    {"run", 0, true},      {"call", 0, true},    {"check_call", 0, true},
    {"check_output", 0, true}, {"getoutput", 0, true}, {"getstatusoutput", 0, true}, {"execl", 0, true},
    {"execle", 0, true},   {"execlp", 0, true},   {"execlpe", 0, true}, {"execv", 0, true},
    {"execve", 0, true},   {"execvp", 0, true},   {"execvpe", 0, true}, {"spawnl", 0, true},
    {"spawnle", 0, true},  {"spawnlp", 0, true},  {"spawnlpe", 0, true}, {"spawnv", 0, true},
    {"spawnve", 0, true},  {"spawnvp", 0, true},  {"spawnvpe", 0, true}, {"posix_spawn", 0, true},
    {"posix_spawnp", 0, true}, {"startfile", 0, true}, {"spawn", 0, true}, {"create_subprocess_exec", 0, true},
    {"create_subprocess_shell", 0, true}, {"exec", 0, true}, {"eval", 0, true},
};
constexpr CallName kScriptCalls[]{
    {"unlink", 1, false},    {"unlinkSync", 1, false}, {"rm", 1, false},        {"rmSync", 1, false},
    {"rmdir", 1, false},     {"rmdirSync", 1, false},  {"rename", 2, false},    {"renameSync", 2, false},
    {"remove", 1, false},    {"removeSync", 1, false}, {"move", 2, false},      {"moveSync", 2, false},
    {"emptyDir", 1, false},  {"emptyDirSync", 1, false}, {"mv", 2, false},      {"chdir", 1, false},
    {"exec", 0, true},       {"execSync", 0, true},    {"execFile", 0, true},   {"execFileSync", 0, true},
    {"spawn", 0, true},      {"spawnSync", 0, true},   {"fork", 0, true},       {"eval", 0, true},
    {"Function", 0, true},   {"require", 0, true},     {"import", 0, true},     {"run", 0, true},
    {"Command", 0, true},    {"$", 0, true},
};
constexpr CallName kPerlCalls[]{
    {"unlink", kEvery, false}, {"rmdir", 1, false}, {"rename", 2, false}, {"move", 2, false},
    {"mv", 2, false},          {"rmtree", kEvery, false}, {"remove_tree", kEvery, false}, {"chdir", 1, false},
    {"system", 0, true},       {"exec", 0, true},   {"readpipe", 0, true}, {"qx", 0, true},
    {"open", 0, true},
};
constexpr CallName kRubyCalls[]{
    {"rm", kEvery, false},      {"rm_r", kEvery, false},   {"rm_rf", kEvery, false}, {"rm_f", kEvery, false},
    {"remove", kEvery, false},  {"remove_dir", 1, false},  {"remove_entry", 1, false},
    {"remove_entry_secure", 1, false}, {"rmtree", kEvery, false}, {"rmdir", kEvery, false},
    {"delete", kEvery, false},  {"unlink", kEvery, false}, {"mv", 2, false},         {"move", 2, false},
    {"rename", 2, false},       {"chdir", 1, false},       {"system", 0, true},      {"exec", 0, true},
    {"spawn", 0, true},         {"popen", 0, true},        {"capture2", 0, true},    {"capture2e", 0, true},
    {"capture3", 0, true},      {"popen2", 0, true},       {"popen3", 0, true},      {"pipeline", 0, true},
    {"open", 0, true},
};
constexpr CallName kPhpCalls[]{
    {"unlink", 1, false}, {"rmdir", 1, false},     {"rename", 2, false},   {"chdir", 1, false},
    {"system", 0, true},  {"exec", 0, true},       {"shell_exec", 0, true}, {"passthru", 0, true},
    {"proc_open", 0, true}, {"popen", 0, true},    {"pcntl_exec", 0, true},
};
constexpr CallName kLuaCalls[]{
    {"remove", 1, false}, {"rename", 2, false}, {"execute", 0, true}, {"popen", 0, true},
};
constexpr CallName kAwkCalls[]{{"system", 0, true}};

const LanguageNames& names_of(CodeLanguage language) {
  static const LanguageNames kPython{
      kPythonCalls,
      {"getattr", "__import__", "import_module", "__dict__", "globals", "vars", "__builtins__", "__getattribute__",
       "methodcaller", "attrgetter", "execfile", "run_path", "run_module", "CDLL", "cdll", "LoadLibrary"},
      {"unlink", "rmdir", "rename", "replace"},
      {"Path", "PosixPath", "WindowsPath"},
      true, false, false, true, false, false};
  static const LanguageNames kScript{
      kScriptCalls,
      {"runInThisContext", "runInNewContext", "runInContext", "compileFunction", "Script", "binding",
       "_linkedBinding", "dlopen", "Worker"},
      {},
      {},
      true, false, false, false, false, false};
  static const LanguageNames kPerl{
      kPerlCalls, {"eval"}, {}, {},
      false, true, false, false, true, true};
  static const LanguageNames kRuby{
      kRubyCalls,
      {"eval", "instance_eval", "class_eval", "module_eval", "instance_exec", "send", "__send__", "public_send",
       "method", "const_get"},
      {"delete", "unlink", "rmtree", "rename"},
      {"Pathname"},
      true, false, false, false, true, true};
  static const LanguageNames kPhp{
      kPhpCalls,
      {"eval", "call_user_func", "call_user_func_array", "create_function", "assert"}, {}, {},
      false, true, false, false, false, true};
  static const LanguageNames kLua{
      kLuaCalls, {"load", "loadstring", "dofile", "loadfile", "require"}, {}, {},
      false, false, true, false, false, false};
  static const LanguageNames kAwk{
      kAwkCalls, {}, {}, {}, false, false, false, true, false, false};
  switch (language) {
    case CodeLanguage::python: return kPython;
    case CodeLanguage::script: return kScript;
    case CodeLanguage::perl: return kPerl;
    case CodeLanguage::ruby: return kRuby;
    case CodeLanguage::php: return kPhp;
    case CodeLanguage::lua: return kLua;
    case CodeLanguage::awk: return kAwk;
  }
  return kAwk;
}

bool code_identifier_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool code_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_code_blanks(std::string_view code, std::size_t& at) {
  while (at < code.size() && code_blank(code[at])) ++at;
}

// Reads program text exactly or not at all: every reading that is not sure fails.
class Reader {
 public:
  // Brackets are matched once, in one pass past strings: a call's operands and its receiver are then
  // found at once, however many calls the text holds.
  Reader(std::string_view code, const LanguageNames& names)
      : code_(code), names_(names), closes_(code.size(), std::string_view::npos), opens_(code.size(), std::string_view::npos) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < code_.size(); ++i) {
      const char c = code_[i];
      if (c == '\'' || c == '"' || c == '`') {
        std::size_t end = i + 1;
        while (end < code_.size() && code_[end] != c) end += code_[end] == '\\' ? 2 : 1;
        if (end >= code_.size()) return;  // a string left open: nothing after it is matched
        i = end;
      } else if (c == '(' || c == '[' || c == '{') {
        open.push_back(i);
      } else if (c == ')' || c == ']' || c == '}') {
        if (open.empty()) return;
        const char expected = code_[open.back()] == '(' ? ')' : code_[open.back()] == '[' ? ']' : '}';
        if (c != expected) return;  // unbalanced: nothing after it is matched
        closes_[open.back()] = i;
        opens_[i] = open.back();
        open.pop_back();
      }
    }
  }

  // One string literal at `at`, with the literals joined to it; `at` moves past it.
  std::optional<std::string> literal(std::size_t& at) const {
    std::size_t i = at;
    skip_code_blanks(code_, i);
    auto text = one_literal(i);
    if (!text) return std::nullopt;
    for (;;) {
      std::size_t next = i;
      skip_code_blanks(code_, next);
      std::size_t after = next;
      if (names_.plus_joins && code_.substr(next).starts_with('+')) after = next + 1;
      else if (names_.dots_join && code_.substr(next).starts_with("..")) after = next + 2;
      else if (names_.dot_joins && code_.substr(next).starts_with('.') && !code_.substr(next).starts_with(".."))
        after = next + 1;
      else if (!names_.side_by_side_joins) break;
      std::size_t piece_at = after;
      skip_code_blanks(code_, piece_at);
      auto piece = one_literal(piece_at);
      if (!piece) {
        if (after != next) return std::nullopt;  // joined to something computed
        break;
      }
      *text += *piece;
      i = piece_at;
    }
    at = i;
    return text;
  }

  // A list literal of string literals ([…], (…), Perl's qw(…)), its words; `at` moves past it.
  std::optional<std::vector<std::string>> literal_list(std::size_t& at) const {
    std::size_t i = at;
    skip_code_blanks(code_, i);
    if (i >= code_.size() || (code_[i] != '[' && code_[i] != '(')) return std::nullopt;
    const char close = code_[i] == '[' ? ']' : ')';
    std::vector<std::string> words;
    ++i;
    for (;;) {
      skip_code_blanks(code_, i);
      if (i < code_.size() && code_[i] == close) break;
      auto word = literal(i);
      if (!word) return std::nullopt;
      words.push_back(std::move(*word));
      skip_code_blanks(code_, i);
      if (i < code_.size() && code_[i] == ',') ++i;
      else if (i >= code_.size() || code_[i] != close) return std::nullopt;
    }
    at = i + 1;
    return words;
  }

  // The end of the bracketed text that opens at `open`, past strings; npos when it does not close.
  std::size_t closing(std::size_t open) const { return open < closes_.size() ? closes_[open] : std::string_view::npos; }
  // The opening of the bracketed text that closes at `close`, or npos.
  std::size_t opening(std::size_t close) const { return close < opens_.size() ? opens_[close] : std::string_view::npos; }

 private:
  // One quoted literal at `i` (no blanks before it), or nullopt.
  std::optional<std::string> one_literal(std::size_t& i) const {
    std::size_t at = i;
    bool raw = false, formatted = false;
    if (names_.side_by_side_joins && names_.plus_joins)  // Python's prefixes
      for (int n = 0; n < 2 && at < code_.size() && std::string_view("rRbBuUfF").find(code_[at]) != std::string_view::npos; ++n) {
        raw = raw || code_[at] == 'r' || code_[at] == 'R';
        formatted = formatted || code_[at] == 'f' || code_[at] == 'F';
        ++at;
      }
    if (at >= code_.size()) return std::nullopt;
    const char quote = code_[at];
    if (quote != '\'' && quote != '"' && quote != '`') return std::nullopt;
    if (quote == '`' && names_.interpolates_double_quotes) return std::nullopt;  // a command, not a string
    std::size_t width = code_.substr(at).starts_with(std::string(3, quote)) ? 3 : 1;
    std::string_view delimiter = code_.substr(at, width);
    std::string text;
    std::size_t k = at + width;
    for (;; ++k) {
      if (k >= code_.size()) return std::nullopt;
      if (code_.substr(k).starts_with(delimiter)) break;
      const char c = code_[k];
      if (c == '\\') {
        if (raw || k + 1 >= code_.size()) return std::nullopt;
        const char next = code_[++k];
        if (next == 'n') text += '\n';
        else if (next == 't') text += '\t';
        else if (next == '\\' || next == '\'' || next == '"' || next == '`') text += next;
        else return std::nullopt;  // an escape whose value the reader does not work out
        continue;
      }
      if (formatted && (c == '{' || c == '}')) return std::nullopt;
      if (quote == '`' && c == '$' && k + 1 < code_.size() && code_[k + 1] == '{') return std::nullopt;
      if (quote != '\'' && names_.interpolates_double_quotes &&
          (c == '$' || c == '@' || (c == '#' && k + 1 < code_.size() && code_[k + 1] == '{')))
        return std::nullopt;
      text += c;
    }
    i = k + width;
    return text;
  }

  std::string_view code_;
  const LanguageNames& names_;
  std::vector<std::size_t> closes_, opens_;
};

// Names of options that change where a call acts or what it runs: a folder it works in or relative
// to, the program it starts, the environment it starts it with, code it runs first.
constexpr std::string_view kSteeringOptions[]{"cwd", "dir_fd", "src_dir_fd", "dst_dir_fd", "env", "executable",
                                              "preexec_fn", "chdir", "argv0"};

bool names_steering_option(std::string_view text) {
  for (auto option : kSteeringOptions)
    for (auto at = text.find(option); at != std::string_view::npos; at = text.find(option, at + 1)) {
      const bool starts = at == 0 || !code_identifier_character(text[at - 1]);
      const std::size_t end = at + option.size();
      if (starts && (end == text.size() || !code_identifier_character(text[end]))) return true;
    }
  return false;
}

// The longest operand text read: a literal path or command is short, and reading more would let
// one line's many calls cost its length each.
constexpr std::size_t kMaxOperandText = 4096;

// The operands of a call whose argument text runs from `from` to `end` (its ")" or the statement's
// end), each exactly a literal: the targets it takes (how many: `count`; a run takes every operand
// as its command's, a list literal's words included), or nullopt when one cannot be shown. Further
// operands, option objects and keyword arguments are let be unless they steer the call.
std::optional<std::vector<std::string>> call_targets(const Reader& reader, std::string_view code, std::size_t from,
                                                     std::size_t end, const CallName& call, int count) {
  if (end < from || end - from > kMaxOperandText) return std::nullopt;
  // The operands, split at the commas outside brackets and strings.
  std::vector<std::pair<std::size_t, std::size_t>> operands;
  std::size_t operand = from;
  for (std::size_t i = from; i <= end; ++i) {
    if (i == end || code[i] == ',') {
      operands.emplace_back(operand, i);
      operand = i + 1;
      continue;
    }
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') {
      const std::size_t close = reader.closing(i);
      if (close == std::string_view::npos || close >= end) return std::nullopt;
      i = close;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::size_t close = i + 1;
      while (close < end && code[close] != c) close += code[close] == '\\' ? 2 : 1;
      if (close >= end) return std::nullopt;
      i = close;
    }
  }
  std::vector<std::string> targets;
  int taken = 0;
  for (auto [at, stop] : operands) {
    skip_code_blanks(code, at);
    if (at >= stop) continue;  // a trailing comma
    const std::string_view text = code.substr(at, stop - at);
    // Reads a literal (or, for a run, a list of them) that is the whole operand.
    auto exactly = [&](std::size_t value_at) -> bool {
      std::size_t i = value_at;
      auto to_stop = [&] {
        while (i < stop && code_blank(code[i])) ++i;
        return i == stop;
      };
      if (auto literal = reader.literal(i)) {
        if (!to_stop()) return false;
        targets.push_back(std::move(*literal));
        return true;
      }
      if (!call.runs) return false;
      i = value_at;
      auto words = reader.literal_list(i);
      if (!words || !to_stop()) return false;
      targets.insert(targets.end(), words->begin(), words->end());
      return true;
    };
    // Python's keyword arguments: a target given by name, or an option.
    std::size_t name_end = at;
    while (name_end < stop && code_identifier_character(code[name_end])) ++name_end;
    std::size_t eq = name_end;
    skip_code_blanks(code, eq);
    if (name_end > at && eq < stop && code[eq] == '=' && (eq + 1 >= stop || code[eq + 1] != '=')) {
      const std::string_view name = code.substr(at, name_end - at);
      if (names_steering_option(name)) return std::nullopt;
      if (in({"path", "src", "dst", "args", "source", "destination", "file", "cmd", "command"}, name)) {
        if (!exactly(eq + 1)) return std::nullopt;
        ++taken;
      }
      continue;
    }
    const bool wanted = call.runs || count == kEvery || taken < count;
    if (wanted && exactly(at)) {
      ++taken;
      continue;
    }
    // An option object ({recursive: true}), or an operand past the targets: let be unless it steers.
    if ((wanted && !(call.runs && code[at] == '{')) || names_steering_option(text)) return std::nullopt;
  }
  if (!call.runs && count != kEvery && taken < count) return std::nullopt;
  if (targets.empty()) return std::nullopt;
  return targets;
}

// Where a statement ends for a call written without parentheses (Perl's and Ruby's
// `system "x", "y" if …`): its ";", line end or "}", or a trailing condition.
std::size_t statement_end(std::string_view code, std::size_t from) {
  std::size_t end = from;
  char quote = 0;
  for (; end < code.size(); ++end) {
    if (end - from > kMaxOperandText) return std::string_view::npos;
    const char c = code[end];
    if (quote) {
      if (c == '\\') ++end;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == ';' || c == '\n' || c == '}') break;
    else if (!code_identifier_character(c) && end + 1 < code.size())
      for (std::string_view word : {"if", "unless", "or", "and", "while", "until"})
        if (code.substr(end + 1).starts_with(word) &&
            (end + 1 + word.size() >= code.size() || !code_identifier_character(code[end + 1 + word.size()])))
          return end;
  }
  return end;
}

// The receiver of a method call whose "." (or "->", "::") ends at `dot`: a literal that is no path
// (a string, list or number: 'a/b'.replace(…), [1].remove(1)), a path built from a literal
// (Path('x')), or anything else.
enum class Receiver { literal, path, unknown };

Receiver receiver_of(const Reader& reader, std::string_view code, std::size_t dot, const LanguageNames& names,
                     std::string& path) {
  std::size_t end = dot;
  while (end > 0 && code_blank(code[end - 1])) --end;
  if (end == 0) return Receiver::unknown;
  const char last = code[end - 1];
  if (last == '\'' || last == '"') return Receiver::literal;
  if (last >= '0' && last <= '9') {
    std::size_t start = end;
    while (start > 0 && code_identifier_character(code[start - 1])) --start;
    if (code[start] >= '0' && code[start] <= '9') return Receiver::literal;
  }
  if (last != ')' && last != ']') return Receiver::unknown;
  const std::size_t start = reader.opening(end - 1);
  if (start == std::string_view::npos) return Receiver::unknown;
  std::size_t before = start;
  while (before > 0 && code_blank(code[before - 1])) --before;
  const bool called =
      before > 0 && (code_identifier_character(code[before - 1]) || code[before - 1] == ')' || code[before - 1] == ']');
  if (last == ']') return called ? Receiver::unknown : Receiver::literal;  // an index, or a list
  if (!called) return Receiver::unknown;
  std::size_t name_start = before;
  while (name_start > 0 && code_identifier_character(code[name_start - 1])) --name_start;
  if (!in(names.path_classes, code.substr(name_start, before - name_start))) return Receiver::unknown;
  std::size_t at = start + 1;
  auto literal = reader.literal(at);
  skip_code_blanks(code, at);
  if (!literal || at != end - 1) return Receiver::unknown;
  path = std::move(*literal);
  return Receiver::path;
}

// The statement around `at` (from the last line break or ";" before it to the next) names an
// import, which may give a library call another name.
bool in_import(std::string_view code, std::size_t at) {
  const std::size_t window = std::min(at, kMaxOperandText);
  std::size_t start = code.substr(at - window, window).find_last_of(";\n");
  start = start == std::string_view::npos ? at - window : at - window + start + 1;
  std::string_view rest = code.substr(at, kMaxOperandText);
  std::string_view statement = code.substr(start, at - start + std::min(rest.find_first_of(";\n"), rest.size()));
  for (std::string_view word : {"import", "require", "use "})
    if (statement.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<CodeLanguage> code_language(std::string_view program) {
  if (program.starts_with("python") || program == "pypy" || program == "pypy3") return CodeLanguage::python;
  if (in({"node", "nodejs", "bun", "deno"}, program)) return CodeLanguage::script;
  if (program == "perl" || program.starts_with("perl5")) return CodeLanguage::perl;
  if (program == "ruby") return CodeLanguage::ruby;
  if (program == "php") return CodeLanguage::php;
  if (program == "lua" || program.starts_with("lua5") || program == "luajit") return CodeLanguage::lua;
  if (in({"awk", "gawk", "mawk", "nawk"}, program)) return CodeLanguage::awk;
  return std::nullopt;
}

std::vector<LibraryCallUse> library_call_uses(std::string_view code, CodeLanguage language) {
  constexpr std::size_t kMaxUses = 4096;
  const LanguageNames& names = names_of(language);
  const Reader reader(code, names);
  std::vector<LibraryCallUse> uses;
  auto unshown = [&](std::string_view name, bool runs) { uses.push_back({std::string(name), runs, std::nullopt}); };
  for (std::size_t i = 0; i < code.size() && uses.size() < kMaxUses;) {
    if (!code_identifier_character(code[i]) || (i > 0 && code_identifier_character(code[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && code_identifier_character(code[end])) ++end;
    const std::string_view name = code.substr(i, end - i);
    const std::size_t start = i;
    i = end;
    if (in(names.dynamic, name)) {
      // Perl's and Ruby's block forms (eval { … }, do { … }) run no text.
      std::size_t after = end;
      skip_code_blanks(code, after);
      if (!(language == CodeLanguage::perl && after < code.size() && code[after] == '{')) unshown(name, true);
      continue;
    }
    const auto call = std::find_if(names.calls.begin(), names.calls.end(), [&](const CallName& c) { return c.name == name; });
    if (call == names.calls.end()) continue;
    // What stands before: a receiver after ".", "->" or "::".
    std::size_t before = start;
    while (before > 0 && code_blank(code[before - 1])) --before;
    const bool method = before > 0 && (code[before - 1] == '.' || (before > 1 && (code.substr(before - 2, 2) == "->" ||
                                                                                  code.substr(before - 2, 2) == "::")));
    std::string receiver_path;
    Receiver receiver = Receiver::unknown;
    if (method) {
      const std::size_t dot = code[before - 1] == '.' ? before - 1 : before - 2;
      receiver = receiver_of(reader, code, dot, names, receiver_path);
      if (receiver == Receiver::literal) continue;  // a string's or list's own method
    }
    std::size_t after = end;
    skip_code_blanks(code, after);
    const bool parenthesised = after < code.size() && code[after] == '(';
    const bool tagged_template = language == CodeLanguage::script && after < code.size() && code[after] == '`';
    const bool bare_operand = names.calls_without_parentheses && after < code.size() && after > end &&
                              (code[after] == '\'' || code[after] == '"');
    if (!parenthesised && !tagged_template && !bare_operand) {
      if (name == "import" || name == "require") continue;  // the import itself, judged by what it names
      // Named without being called: taken as a value (f = os.remove, map(os.remove, …)), given
      // another name ({rmSync: r}, from os import remove as rm), or a word of prose. Where a call
      // needs no parentheses (Perl's `unlink for …`, `system $cmd`), every mention may be one.
      const bool value_like = after < code.size() && std::string_view(":,})]=").find(code[after]) != std::string_view::npos &&
                              !code.substr(after).starts_with("==");
      if (method || value_like || names.calls_without_parentheses || in_import(code, start)) unshown(name, call->runs);
      continue;
    }
    std::optional<std::vector<std::string>> targets;
    if (tagged_template) {
      std::size_t at = after;
      if (auto text = reader.literal(at)) targets = std::vector<std::string>{std::move(*text)};
    } else {
      const std::size_t from = parenthesised ? after + 1 : after;
      const std::size_t close = parenthesised ? reader.closing(after) : statement_end(code, after);
      if (close != std::string_view::npos) {
        int count = call->targets;
        if (receiver == Receiver::path && in(names.path_methods, name) && count != kEvery) count = std::max(0, count - 1);
        // Perl's open takes a handle first; the mode and the file or command follow.
        std::size_t args_from = from;
        if (language == CodeLanguage::perl && name == "open") {
          args_from = code.find(',', from);
          args_from = args_from == std::string_view::npos || args_from > close ? close : args_from + 1;
        }
        if (count == 0 && receiver == Receiver::path && !call->runs) {
          targets = std::vector<std::string>{};
        } else {
          targets = call_targets(reader, code, args_from, close, *call, count);
        }
        if (targets && receiver == Receiver::path && in(names.path_methods, name))
          targets->insert(targets->begin(), receiver_path);
        if (targets && targets->empty()) targets.reset();
      }
    }
    uses.push_back({std::string(name), call->runs, std::move(targets)});
  }
  // awk runs the command a "|" leads to or comes from: shown only as a literal beside it.
  if (language == CodeLanguage::awk)
    for (std::size_t at = code.find('|'); at != std::string_view::npos; at = code.find('|', at + 2)) {
      if (at + 1 < code.size() && code[at + 1] == '|') continue;
      std::size_t before = at, next = at + 1;
      while (before > 0 && code_blank(code[before - 1])) --before;
      skip_code_blanks(code, next);
      const bool literal_after = next < code.size() && code[next] == '"';
      const bool literal_before = before > 0 && code[before - 1] == '"';
      if (!literal_after && !literal_before) unshown("|", true);
    }
  return uses;
}

}  // namespace quarro::guard
