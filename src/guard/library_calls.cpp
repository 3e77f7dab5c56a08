#include "guard/library_calls.h"

#include <array>
#include <optional>
#include <string>

namespace quarro::guard {
namespace {

// How a call reads: the command's first words, then its literal operands (how many it takes).
struct LibraryCall {
  std::string_view name;  // as written before "(": "shutil.rmtree", ".rmSync"
  std::array<std::string_view, 2> command;
  int operands;
  // shutil.move deletes its source with rmtree where it cannot rename it (onto another file
  // system): read also as that delete.
  bool removes_source = false;
};

// A name beginning with "." follows any receiver (fs.rmSync, require('fs').rmSync, fsp.rm).
constexpr LibraryCall kCalls[]{
    {"shutil.rmtree", {"rm", "-rf"}, 1},     {"rmtree", {"rm", "-rf"}, 1},
    {"os.remove", {"rm", "-f"}, 1},          {"os.unlink", {"rm", "-f"}, 1},
    {"os.rmdir", {"rmdir"}, 1},              {"os.removedirs", {"rmdir"}, 1},
    {"shutil.move", {"mv"}, 2, true},           {"os.rename", {"mv"}, 2},
    {"os.replace", {"mv"}, 2},               {"os.renames", {"mv"}, 2},
    {".rmSync", {"rm", "-rf"}, 1},           {".rmdirSync", {"rm", "-rf"}, 1},
    {".unlinkSync", {"rm", "-f"}, 1},        {".renameSync", {"mv"}, 2},
    {".rm", {"rm", "-rf"}, 1},               {".rmdir", {"rm", "-rf"}, 1},
    {".unlink", {"rm", "-f"}, 1},            {".rename", {"mv"}, 2},
    // A download to a file, which a later line of the code may run.
    {"urlretrieve", {"curl", "-o"}, 2},
};

// pathlib's methods on a path given as a literal: Path('x').unlink(), Path('x').rename('y').
constexpr LibraryCall kPathMethods[]{
    {".unlink", {"rm", "-f"}, 0},
    {".rmdir", {"rmdir"}, 0},
    {".rename", {"mv"}, 1},
    {".replace", {"mv"}, 1},
};

bool identifier_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

void skip_blanks(std::string_view code, std::size_t& at) {
  while (at < code.size() && (code[at] == ' ' || code[at] == '\t' || code[at] == '\n' || code[at] == '\r')) ++at;
}

// The string literal at `at` (Python's r/b/u prefixes allowed; an f-string or a template with
// "${" is computed), joined with any that "+" adds to it; `at` moves past it. nullopt: no literal.
std::optional<std::string> literal_at(std::string_view code, std::size_t& at) {
  std::string text;
  for (bool first = true;; first = false) {
    std::size_t i = at;
    skip_blanks(code, i);
    while (i < code.size() && (code[i] == 'r' || code[i] == 'b' || code[i] == 'u' || code[i] == 'R' || code[i] == 'B'))
      ++i;
    if (i >= code.size() || (code[i] != '\'' && code[i] != '"' && code[i] != '`')) return first ? std::nullopt : std::optional(text);
    const char quote = code[i];
    for (++i; i < code.size() && code[i] != quote; ++i) {
      if (code[i] == '\\' && i + 1 < code.size()) {
        const char next = code[++i];
        text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        continue;
      }
      if (quote == '`' && code[i] == '$' && i + 1 < code.size() && code[i + 1] == '{') return std::nullopt;
      text += code[i];
    }
    if (i >= code.size()) return std::nullopt;
    at = i + 1;
    std::size_t next = at;
    skip_blanks(code, next);
    if (next >= code.size() || code[next] != '+') return text;
    at = next + 1;
  }
}

// `count` literal operands from just past a "(": each followed by "," or ")". Fewer: nullopt.
std::optional<std::vector<std::string>> literal_operands(std::string_view code, std::size_t at, int count) {
  std::vector<std::string> operands;
  while (static_cast<int>(operands.size()) < count) {
    auto literal = literal_at(code, at);
    if (!literal) return std::nullopt;
    operands.push_back(std::move(*literal));
    skip_blanks(code, at);
    if (at >= code.size() || (code[at] != ',' && code[at] != ')')) return std::nullopt;
    ++at;
  }
  return operands;
}

// Whether `name` is written just before `open` (a "("), standing on its own: a name beginning with
// "." follows any receiver; a module's function (os.remove) follows no other name; a bare one
// (rmtree, imported from its module) follows at most a receiver.
bool named_before(std::string_view code, std::size_t open, std::string_view name) {
  std::size_t end = open;
  while (end > 0 && (code[end - 1] == ' ' || code[end - 1] == '\t')) --end;
  if (end < name.size() || code.substr(end - name.size(), name.size()) != name) return false;
  const std::size_t start = end - name.size();
  if (name.starts_with('.')) return start > 0;
  if (start == 0) return true;
  const char before = code[start - 1];
  return !identifier_character(before) && (before != '.' || name.find('.') == std::string_view::npos);
}

SimpleCommand command_of(const LibraryCall& call, std::vector<std::string> operands) {
  SimpleCommand command;
  for (const auto word : call.command)
    if (!word.empty()) command.emplace_back(word);
  // urlretrieve(url, file): `curl -o file url`.
  if (call.command[0] == "curl") std::swap(operands.front(), operands.back());
  for (auto& operand : operands) command.push_back(std::move(operand));
  return command;
}

}  // namespace

std::vector<SimpleCommand> library_call_commands(std::string_view code) {
  constexpr std::size_t kMaxCalls = 4096;
  std::vector<SimpleCommand> commands;
  for (std::size_t open = code.find('('); open != std::string_view::npos && commands.size() < kMaxCalls;
       open = code.find('(', open + 1)) {
    for (const auto& call : kCalls) {
      if (!named_before(code, open, call.name)) continue;
      if (auto operands = literal_operands(code, open + 1, call.operands)) {
        if (call.removes_source) commands.push_back(SimpleCommand{"rm", "-rf", operands->front()});
        commands.push_back(command_of(call, std::move(*operands)));
      }
      break;
    }
    // Path('x') followed by one of its methods.
    if (!named_before(code, open, "Path")) continue;
    std::size_t at = open + 1;
    auto path = literal_at(code, at);
    skip_blanks(code, at);
    if (!path || at >= code.size() || code[at] != ')') continue;
    ++at;
    for (const auto& method : kPathMethods) {
      if (!code.substr(at).starts_with(method.name)) continue;
      std::size_t after = at + method.name.size();
      skip_blanks(code, after);
      if (after >= code.size() || code[after] != '(') continue;
      auto operands = literal_operands(code, after + 1, method.operands);
      if (!operands) break;
      operands->insert(operands->begin(), *path);
      commands.push_back(command_of(method, std::move(*operands)));
      break;
    }
  }
  return commands;
}

}  // namespace quarro::guard
