#include "guard/shell_words.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <iterator>
#include <span>
#include <utility>

#include "base/text.h"
#include "guard/path_patterns.h"

namespace quarro::guard {
namespace {

constexpr int kMaxNestingDepth = 3;
// Substitutions nested deeper than this are read flat, as plain text and separators: each level
// costs a stack frame, and a line of a few thousand "$(" must not exhaust the stack.
constexpr int kMaxLexDepth = 128;
constexpr std::string_view kSubstitution = "$()";

// Length of the UTF-8 character starting at s[i] (1 for stray bytes).
std::size_t char_length(std::string_view s, std::size_t i) {
  return std::min(utf8_sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

// A character that, after "$", makes a parameter expansion ($NAME, $1, $@, $?, …).
bool starts_parameter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         std::string_view("@*#?-$!").find(c) != std::string_view::npos;
}

// A word whose text holds an expansion, judged without knowing its quoting: a "$" that starts a
// parameter, a substitution or $'…'.
bool might_expand(std::string_view word) {
  for (std::size_t i = word.find('$'); i != std::string_view::npos && i + 1 < word.size(); i = word.find('$', i + 1)) {
    char c = word[i + 1];
    if (starts_parameter(c) || c == '{' || c == '(' || c == '\'') return true;
  }
  return false;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits one line into simple commands. Substitutions are lexed where they stand and their
// commands appended to the same output, so nothing the shell would run is missed.
class Lexer {
 public:
  Lexer(std::string_view text, std::vector<SimpleCommand>& out) : s_(text), out_(out) {}

  // True when some substitution was nested too deep to be read as one.
  bool too_deep() const { return too_deep_; }

  // Reads commands until `close` (')' or '`', 0 for the end) at this level, consuming it.
  // With keep_words false (arithmetic) words are dropped and only substitutions count.
  void parse_list(char close, bool keep_words = true) {
    SimpleCommand command;
    std::string word;
    bool word_open = false;
    int parens = 0;
    auto end_word = [&] {
      if (word_open && !word.empty() && keep_words) push_word(command, std::move(word));
      word.clear();
      word_open = false;
      expands_ = false;
    };
    auto end_command = [&] {
      end_word();
      for (auto& pending : heredocs_)
        if (pending.owner == kCurrent && pending.depth == depth_) pending.owner = command.empty() ? kNone : out_.size();
      if (!command.empty()) out_.push_back(std::move(command));
      command.clear();
    };
    while (i_ < s_.size()) {
      char c = s_[i_];
      bool after_soft_break = std::exchange(soft_break_, false);
      if (close != 0 && c == close && (close != ')' || parens == 0)) {
        ++i_;
        end_command();
        return;
      }
      switch (c) {
        case '\\':
          ++i_;
          if (i_ < s_.size() && s_[i_] == '\n') {
            ++i_;
          } else if (i_ < s_.size()) {
            std::size_t n = char_length(s_, i_);
            word.append(s_.substr(i_, n));
            word_open = true;
            i_ += n;
          }
          continue;
        case '\'': {
          ++i_;
          std::size_t end = s_.find('\'', i_);
          if (end == std::string_view::npos) end = s_.size();
          word.append(s_.substr(i_, end - i_));
          word_open = true;
          i_ = std::min(end + 1, s_.size());
          continue;
        }
        case '"':
          ++i_;
          read_double_quoted(word);
          word_open = true;
          continue;
        case '$':
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '"') {  // $"…" is the quoted text, translated
            ++i_;
            continue;
          }
          read_dollar(word);
          word_open = true;
          continue;
        case '`':
          ++i_;
          if (too_deep_here()) {
            end_command();
            continue;
          }
          substitution('`', word, true);
          word_open = true;
          continue;
        case '<':
        case '>':
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {  // process substitution
            i_ += 2;
            if (too_deep_here()) {
              end_command();
              continue;
            }
            substitution(')', word, false);  // its value is a /dev/fd path, not the output
            word_open = true;
            continue;
          }
          read_redirection(command, word, word_open, keep_words);
          continue;
        case '&':
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
            read_redirection(command, word, word_open, keep_words);
            continue;
          }
          end_command();
          ++i_;
          continue;
        case '(':
          ++parens;
          end_command();
          ++i_;
          continue;
        case ')':
          if (parens > 0) --parens;
          end_command();
          ++i_;
          continue;
        case '\n':
          end_command();
          ++i_;
          read_heredoc_bodies();
          continue;
        case ';':
        case '|':
          end_command();
          ++i_;
          continue;
        default:
          break;
      }
      std::size_t n = char_length(s_, i_);
      if (c == '#' && !word_open && !after_soft_break) {
        // A comment: to the end of the line (or of a backquoted substitution, which the shell
        // cuts out before reading it); quotes inside it open nothing.
        while (i_ < s_.size() && s_[i_] != '\n' && !(close == '`' && s_[i_] == '`')) ++i_;
        continue;
      }
      if (is_unicode_whitespace(n == 1 ? static_cast<char32_t>(static_cast<unsigned char>(c)) : decode(s_, i_, n))) {
        // Only blanks end a word for sh; other white space (CR, no-break space, …) is read as a
        // break too, which can only show more words, but a "#" after it is no comment to sh.
        end_word();
        soft_break_ = c != ' ' && c != '\t';
      } else {
        word.append(s_.substr(i_, n));
        word_open = true;
      }
      i_ += n;
    }
    end_command();
  }

 private:
  // At the nesting limit an opener only separates commands, as "(" does, and the body is read
  // on at this level; the line is then marked as not fully readable.
  bool too_deep_here() {
    if (depth_ < kMaxLexDepth) return false;
    too_deep_ = true;
    return true;
  }

  void push_word(SimpleCommand& command, std::string&& word) {
    command.push_back(std::move(word));
    command.expands.push_back(expands_);
    expands_ = false;
  }

  // Lexes a substitution's body as commands of their own; the word gets a placeholder, and
  // counts as expanded when the output takes the placeholder's place.
  void substitution(char close, std::string& word, bool expands) {
    if (!too_deep_here()) {  // too deep inside quotes: the body is read on as part of the word
      bool outer = expands_;
      expands_ = false;
      ++depth_;
      parse_list(close);
      --depth_;
      expands_ = outer;
    }
    word.append(kSubstitution);
    if (expands) expands_ = true;
  }

  void read_double_quoted(std::string& word) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        char next = s_[i_ + 1];
        if (next == '$' || next == '`' || next == '"' || next == '\\') {
          word += next;
          i_ += 2;
          continue;
        }
        if (next == '\n') {
          i_ += 2;
          continue;
        }
        word += c;
        ++i_;
        continue;
      }
      if (read_expansion(word)) continue;
      word += c;
      ++i_;
    }
  }

  // A "$…" or backquote inside quotes or braces; false when the character is plain text.
  bool read_expansion(std::string& word) {
    if (s_[i_] == '$') {
      read_dollar(word);
      return true;
    }
    if (s_[i_] == '`') {
      ++i_;
      substitution('`', word, true);
      return true;
    }
    return false;
  }

  // At a "$": substitutions are lexed, parameter expansions and $'…' kept as written (so the
  // word shows it was computed), a lone "$" kept.
  void read_dollar(std::string& word) {
    std::size_t next = i_ + 1;
    if (too_deep_here()) {  // a plain "$": an unquoted "(" after it separates commands
      word += '$';
      expands_ = true;
      ++i_;
      return;
    }
    if (next < s_.size() && s_[next] == '(') {
      if (next + 1 < s_.size() && s_[next + 1] == '(') {  // arithmetic: only its substitutions run
        i_ = next + 2;
        expands_ = false;
        ++depth_;
        parse_list(')', false);
        --depth_;
        expands_ = true;  // the word's own, whatever the body set
        if (i_ < s_.size() && s_[i_] == ')') ++i_;
        word.append("$(())");
        return;
      }
      i_ = next + 1;
      substitution(')', word, true);
      return;
    }
    if (next < s_.size() && s_[next] == '{') {
      expands_ = true;
      word.append("${");
      i_ = next + 1;
      ++depth_;  // held for the whole brace: its expansions recurse through here
      struct Leave {
        int& depth;
        ~Leave() { --depth; }
      } leave{depth_};
      int depth = 0;
      while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == '}' && depth == 0) {
          word += '}';
          ++i_;
          return;
        }
        if (c == '{') ++depth;
        if (c == '}') --depth;
        if (c == '\\' && i_ + 1 < s_.size()) {  // an escaped "}" ends nothing
          word.append(s_.substr(i_, 2));
          i_ += 2;
          continue;
        }
        if (c == '\'') {  // quotes inside the braces are honoured, even between double quotes
          std::size_t end = s_.find('\'', i_ + 1);
          if (end == std::string_view::npos) end = s_.size();
          word.append(s_.substr(i_, std::min(end + 1, s_.size()) - i_));
          i_ = std::min(end + 1, s_.size());
          continue;
        }
        if (c == '"') {
          ++i_;
          word += '"';
          read_double_quoted(word);
          word += '"';
          continue;
        }
        if (read_expansion(word)) continue;
        word += c;
        ++i_;
      }
      return;
    }
    if (next < s_.size() && s_[next] == '\'') {  // $'…' keeps its raw text: it is flagged later
      expands_ = true;
      std::size_t end = next + 1;
      while (end < s_.size() && s_[end] != '\'') end += (s_[end] == '\\') ? 2 : 1;
      end = std::min(end, s_.size());
      word.append(s_.substr(i_, end - i_));
      word += '\'';
      i_ = std::min(end + 1, s_.size());
      return;
    }
    if (next < s_.size() && starts_parameter(s_[next])) expands_ = true;
    word += '$';
    ++i_;
  }

  // An operator such as ">", ">>", ">|", ">&", "2>", "&>", "<", "<<", "<<<", "<&", "<>" becomes
  // a word of its own; a run of digits just before it is its stream number.
  void read_redirection(SimpleCommand& command, std::string& word, bool& word_open, bool keep_words) {
    std::string op;
    if (word_open && all_digits(word)) {
      op = std::move(word);
      word.clear();
      word_open = false;
    } else {
      if (word_open && !word.empty() && keep_words) push_word(command, std::move(word));
      word.clear();
      word_open = false;
    }
    expands_ = false;
    if (s_[i_] == '&') {
      op += '&';
      ++i_;
    }
    char first = s_[i_];
    op += first;
    ++i_;
    if (first == '>') {
      if (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '|')) op += s_[i_++];
      if (i_ < s_.size() && s_[i_] == '&' && op.back() != '|') op += s_[i_++];
    } else {
      if (i_ < s_.size() && s_[i_] == '<') {
        op += s_[i_++];
        if (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '-')) op += s_[i_++];
      } else if (i_ < s_.size() && (s_[i_] == '&' || s_[i_] == '>')) {
        op += s_[i_++];
      }
    }
    bool heredoc = (op.ends_with("<<") && !op.ends_with("<<<")) || op.ends_with("<<-");
    if (keep_words) push_word(command, std::move(op));
    if (heredoc) read_heredoc_delimiter(command, keep_words);
  }

  // The word after "<<": the line that ends the body, quotes removed; quoting any part of it
  // makes the body plain text, else its expansions and substitutions run.
  void read_heredoc_delimiter(SimpleCommand& command, bool keep_words) {
    bool strip_tabs = s_[i_ - 1] == '-';
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    std::string delimiter;
    bool quoted = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\'' || c == '"') {
        quoted = true;
        std::size_t end = s_.find(c, i_ + 1);
        if (end == std::string_view::npos) end = s_.size();
        delimiter.append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = std::min(end + 1, s_.size());
        continue;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        quoted = true;
        delimiter += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || std::string_view(";&|<>()").find(c) != std::string_view::npos) break;
      delimiter += c;
      ++i_;
    }
    if (keep_words) push_word(command, std::string(delimiter));
    heredocs_.push_back({std::move(delimiter), strip_tabs, quoted, kCurrent, depth_});
  }

  // After a newline: the bodies of the here-documents its line opened, in order. The line after
  // each terminator is read on as commands.
  void read_heredoc_bodies() {
    auto pending = std::move(heredocs_);
    heredocs_.clear();
    for (auto& heredoc : pending) {
      std::string body;
      std::size_t body_start = i_;
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        std::size_t next = std::min(end + 1, s_.size());
        if (heredoc.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == heredoc.delimiter) {
          i_ = next;
          break;
        }
        body.append(line);
        body += '\n';
        i_ = next;
      }
      if (!heredoc.quoted) {
        // Substitutions in an unquoted body run as the shell reads it.
        Lexer inner(s_.substr(body_start, i_ - body_start), out_);
        inner.depth_ = depth_ + 1;
        inner.read_heredoc_text();
        too_deep_ = too_deep_ || inner.too_deep_;
      }
      if (heredoc.owner != kCurrent && heredoc.owner != kNone && heredoc.owner < out_.size())
        out_[heredoc.owner].heredocs.push_back(std::move(body));
    }
  }

  // An unquoted here-document body: text in which "$" and "`" expand, as between double quotes.
  void read_heredoc_text() {
    std::string ignored;
    while (i_ < s_.size()) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        i_ += 2;
        continue;
      }
      if (read_expansion(ignored)) continue;
      ++i_;
    }
  }

  static constexpr std::size_t kCurrent = std::string_view::npos, kNone = kCurrent - 1;
  struct PendingHeredoc {
    std::string delimiter;
    bool strip_tabs;
    bool quoted;
    std::size_t owner;  // index in out_ of the command it feeds; kCurrent until that command ends
    int depth;
  };

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<SimpleCommand>& out_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool expands_ = false;     // the current word holds an expansion
  bool soft_break_ = false;  // the last word ended at white space other than a blank
  std::vector<PendingHeredoc> heredocs_;
};

bool is_redirection_operator(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  if (i == 0 && i < word.size() && word[i] == '&') ++i;
  std::string_view op = word.substr(i);
  // Every operator starts with '<' or '>'; most words are not operators, so stop early.
  if (op.empty() || (op[0] != '<' && op[0] != '>')) return false;
  static constexpr std::array<std::string_view, 12> kOps{">", ">>", ">|", ">&", ">>&", "<", "<<", "<<<",
                                                          "<<-", "<&", "<>", ""};
  return std::find(kOps.begin(), kOps.end() - 1, op) != kOps.end() - 1;
}

bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view name = word.substr(0, eq);
  if (name.back() == '+') name.remove_suffix(1);  // NAME+=value
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_leading_keyword(std::string_view word) {
  for (std::string_view k : {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "fi", "done", "esac", "}"})
    if (word == k) return true;
  return false;
}

bool contains(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view base_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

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

// What a wrapper's options look like: which short and long options take a value, and how
// many operands come before the wrapped command. An option whose value is optional takes it only
// attached (-l5, --max-lines=5), so it is not listed.
struct WrapperSpec {
  std::string_view name;
  std::string_view short_with_value;
  std::initializer_list<std::string_view> long_with_value;
  int operands_before_command;
};

const WrapperSpec* wrapper_spec(std::string_view name) {
  static const WrapperSpec kWrappers[] = {
      {"env", "uCS", {"unset", "chdir", "split-string"}, 0},
      {"sudo", "ugCDhprtUT", {"user", "group", "close-from", "chdir", "host", "prompt", "role", "type", "other-user",
                              "command-timeout"}, 0},
      {"doas", "uC", {}, 0},
      {"time", "fo", {"format", "output"}, 0},
      {"nice", "n", {"adjustment"}, 0},
      {"nohup", "", {}, 0},
      {"setsid", "", {}, 0},
      {"stdbuf", "ioe", {"input", "output", "error"}, 0},
      {"timeout", "sk", {"signal", "kill-after"}, 1},
      {"xargs", "IdELnPsa", {"delimiter", "max-args", "max-procs", "max-chars", "arg-file", "process-slot-var"}, 0},
      {"watch", "nd", {"interval", "differences"}, 0},
      {"command", "", {}, 0},
      {"builtin", "", {}, 0},
      {"exec", "a", {}, 0},
      {"uvx", "", {"from", "with", "python"}, 0},
      {"ionice", "cnpP", {"class", "classdata", "pid"}, 0},
      {"chrt", "", {}, 1},
      {"taskset", "", {"cpu-list"}, 1},
      {"flock", "wE", {"timeout", "wait", "conflict-exit-code"}, 1},
      {"chroot", "", {"userspec", "groups"}, 1},
      {"unbuffer", "", {}, 0},
      {"strace", "eoOpPsSuXaIbE", {"output"}, 0},
      {"ltrace", "eoOpsSuna", {"output"}, 0},
      {"valgrind", "", {}, 0},
      {"fakeroot", "il", {}, 0},
      {"dbus-run-session", "", {"config-file", "dbus-daemon"}, 0},
      {"xvfb-run", "nselpf", {"server-num", "error-file", "server-args", "xauth-protocol", "auth-file"}, 0},
      {"unshare", "", {}, 0},
      {"nsenter", "tSG", {"target"}, 0},
      {"systemd-run", "pu", {"property", "unit"}, 0},
      {"firejail", "", {}, 0},
      {"torsocks", "", {}, 0},
      {"proxychains", "f", {}, 0},
      {"caffeinate", "tw", {}, 0},
  };
  for (const auto& spec : kWrappers)
    if (spec.name == name) return &spec;
  return nullptr;
}

// The wrapped command's first word, or npos. `env -S` strings are reported through split_string.
std::size_t wrapped_command_start(const WrapperSpec& spec, const std::vector<std::string_view>& words,
                                  std::string_view* split_string) {
  int operands = spec.operands_before_command;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      if (operands > 0) continue;
      return i + 1 < words.size() ? i + 1 : std::string_view::npos;
    }
    if (w.starts_with("--")) {
      std::string_view name = w.substr(2);
      auto eq = name.find('=');
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      bool takes_value = std::any_of(spec.long_with_value.begin(), spec.long_with_value.end(),
                                     [&](std::string_view option) { return long_option_is(name, option); });
      if (takes_value && eq == std::string_view::npos && i + 1 < words.size()) value = words[++i];
      if (spec.name == "env" && long_option_is(name, "split-string")) *split_string = value;
      continue;
    }
    if (w.size() > 1 && w[0] == '-' && !(spec.name == "nice" && all_digits(w.substr(1)))) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (spec.short_with_value.find(w[k]) == std::string_view::npos) continue;
        std::string_view value = w.substr(k + 1);
        if (value.empty() && i + 1 < words.size()) value = words[++i];
        if (spec.name == "env" && w[k] == 'S') *split_string = value;
        break;
      }
      continue;
    }
    if (spec.name == "env" && is_assignment(w)) continue;
    if (operands > 0) {
      --operands;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}


// Splits a script given to a shell (or eval, trap, …) into the commands it will run.
void add_script(std::string_view script, std::vector<SimpleCommand>& found, bool& unreadable) {
  Lexer lexer(script, found);
  lexer.parse_list(0);
  if (lexer.too_deep()) unreadable = true;
}

// Variables whose value a program runs as a command line (git, pagers, editors, askpass helpers,
// compilers started by make).
bool is_command_variable(std::string_view name) {
  return contains({"GIT_SSH_COMMAND", "GIT_SSH", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "GIT_EXTERNAL_DIFF",
                   "GIT_ASKPASS", "GIT_PROXY_COMMAND", "EDITOR", "VISUAL", "FCEDIT", "PAGER", "MANPAGER",
                   "SYSTEMD_PAGER", "BROWSER", "SSH_ASKPASS", "SUDO_ASKPASS", "PROMPT_COMMAND", "LESSOPEN",
                   "LESSCLOSE", "CC", "CXX"},
                  name);
}

// The command line in a git configuration value, when the key names one (core.sshCommand,
// core.pager, diff.external, filter.*.clean, …); empty when it names none.
std::string_view git_config_command(std::string_view key, std::string_view value) {
  std::string lower = ascii_lower(key);
  std::string_view k = lower;
  auto dot = k.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view section = k.substr(0, dot);
  std::string_view last = k.substr(k.rfind('.') + 1);
  bool has_subsection = k.rfind('.') != dot;
  if (section == "alias" || section == "credential") {
    // An alias or helper starting with "!" is a shell command; a helper given as a path runs as one.
    if (section == "credential" && last != "helper") return {};
    if (value.starts_with('!')) return value.substr(1);
    return section == "credential" && value.starts_with('/') ? value : std::string_view();
  }
  bool runs = contains({"core.sshcommand", "core.pager", "core.editor", "core.fsmonitor", "core.askpass",
                        "core.gitproxy", "sequence.editor", "diff.external", "gpg.program", "sendemail.sendmailcmd",
                        "interactive.difffilter", "uploadpack.packobjectshook"},
                       k) ||
              section == "pager" ||
              (has_subsection && ((section == "filter" && contains({"clean", "smudge", "process"}, last)) ||
                                  (section == "diff" && contains({"textconv", "command"}, last)) ||
                                  (section == "merge" && last == "driver") ||
                                  ((section == "difftool" || section == "mergetool") && last == "cmd") ||
                                  (section == "gpg" && last == "program") ||
                                  (section == "remote" && contains({"uploadpack", "receivepack"}, last))));
  return runs ? value : std::string_view();
}

// The command line an assignment hands to the programs it starts, or empty.
std::string_view assigned_command(std::string_view assignment) {
  auto eq = assignment.find('=');
  std::string_view name = assignment.substr(0, eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  if (!is_command_variable(name)) return {};
  std::string_view value = assignment.substr(eq + 1);
  if (name.starts_with("LESS")) {  // "|cmd %s", "||cmd", "|-cmd"
    while (value.starts_with('|') || value.starts_with('-')) value.remove_prefix(1);
  }
  return value;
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

bool is_python(std::string_view name) {
  return name == "python" || name.starts_with("python2") || name.starts_with("python3");
}

// `python -m pip …` runs pip: the words after the module, as a command of that name.
void add_python_module(const std::vector<std::string_view>& words, std::vector<SimpleCommand>& found,
                       std::vector<SimpleCommand>& hidden) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      if (w == "--check-hash-based-pycs") ++i;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') return;  // a script file: no module
    for (std::size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'c') return;  // program text, not a module
      if (c != 'm' && c != 'W' && c != 'X') continue;
      std::string_view value = w.substr(k + 1);
      if (value.empty() && i + 1 < words.size()) value = words[++i];
      if (c != 'm') break;
      // The module runs as the program of that name would: pip is classed as pip, every other
      // (twine, …) meets the tripwires.
      SimpleCommand module{std::string(value.substr(0, value.find('.')))};
      module.insert(module.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
      (value == "pip" || value == "pip3" ? found : hidden).push_back(std::move(module));
      return;
    }
  }
}

// npm's commands and aliases (typos included), as its command line resolves them.
constexpr std::string_view kNpmCommands[]{
    "access",  "adduser",   "audit",   "bugs",     "cache",     "ci",         "completion", "config",  "dedupe",
    "deprecate", "diff",    "dist-tag", "docs",    "doctor",    "edit",       "exec",       "explain", "explore",
    "find-dupes", "fund",   "get",     "help",     "help-search", "hook",     "init",       "install", "install-ci-test",
    "install-test", "link", "ll",      "login",    "logout",    "ls",         "org",        "outdated", "owner",
    "pack",    "ping",      "pkg",     "prefix",   "profile",   "prune",      "publish",    "query",   "rebuild",
    "repo",    "restart",   "root",    "run-script", "sbom",    "search",     "set",        "shrinkwrap", "star",
    "stars",   "start",     "stop",    "team",     "test",      "token",      "undeprecate", "uninstall", "unpublish",
    "unstar",  "update",    "version", "view",     "whoami"};
struct Alias {
  std::string_view from, to;
};
constexpr Alias kNpmAliases[]{
    {"author", "owner"},  {"home", "docs"},      {"issues", "bugs"},     {"info", "view"},
    {"show", "view"},     {"find", "search"},    {"add", "install"},     {"unlink", "uninstall"},
    {"remove", "uninstall"}, {"rm", "uninstall"}, {"r", "uninstall"},    {"un", "uninstall"},
    {"rb", "rebuild"},    {"list", "ls"},        {"ln", "link"},         {"create", "init"},
    {"i", "install"},     {"it", "install-test"}, {"cit", "install-ci-test"}, {"up", "update"},
    {"c", "config"},      {"s", "search"},       {"se", "search"},       {"tst", "test"},
    {"t", "test"},        {"ddp", "dedupe"},     {"v", "view"},          {"run", "run-script"},
    {"clean-install", "ci"}, {"clean-install-test", "install-ci-test"}, {"x", "exec"},
    {"why", "explain"},   {"la", "ll"},          {"verison", "version"}, {"ic", "ci"},
    {"innit", "init"},    {"in", "install"},     {"ins", "install"},     {"inst", "install"},
    {"insta", "install"}, {"instal", "install"}, {"isnt", "install"},    {"isnta", "install"},
    {"isntal", "install"}, {"isntall", "install"}, {"install-clean", "ci"}, {"isntall-clean", "ci"},
    {"hlep", "help"},     {"dist-tags", "dist-tag"}, {"upgrade", "update"}, {"udpate", "update"},
    {"rum", "run-script"}, {"sit", "install-ci-test"}, {"urn", "run-script"}, {"ogr", "org"},
    {"add-user", "adduser"}};
// The other managers' aliases (pnpm hands view, search and the like to npm).
constexpr Alias kPnpmAliases[]{{"i", "install"}, {"up", "update"}, {"upgrade", "update"}, {"rm", "remove"},
                               {"un", "remove"}, {"uninstall", "remove"}, {"ls", "list"}, {"ln", "link"},
                               {"t", "test"}, {"tst", "test"}, {"info", "view"}, {"show", "view"},
                               {"v", "view"}, {"s", "search"}, {"se", "search"},
                               {"m", "recursive"}, {"multi", "recursive"}};
constexpr Alias kYarnAliases[]{{"info", "view"}, {"upgrade", "update"}};
constexpr Alias kBunAliases[]{{"i", "install"}, {"a", "add"}, {"rm", "remove"}, {"c", "create"}};

std::string_view alias_target(std::span<const Alias> aliases, std::string_view word) {
  for (const auto& alias : aliases)
    if (alias.from == word) return alias.to;
  return {};
}

// npm: camelCase spelled as kebab-case, then the command, an alias, or the command or alias the
// word is the only abbreviation of.
std::string resolve_npm_command(std::string_view word) {
  std::string c;
  for (char ch : word) {
    if (ch >= 'A' && ch <= 'Z') {
      c += '-';
      c += static_cast<char>(ch - 'A' + 'a');
    } else {
      c += ch;
    }
  }
  if (std::find(std::begin(kNpmCommands), std::end(kNpmCommands), c) != std::end(kNpmCommands)) return c;
  if (auto to = alias_target(kNpmAliases, c); !to.empty()) return std::string(to);
  std::string_view only;
  std::size_t count = 0;
  auto consider = [&](std::string_view name) {
    if (!c.empty() && name.starts_with(c) && name != only) {
      only = name;
      ++count;
    }
  };
  for (auto name : kNpmCommands) consider(name);
  for (const auto& alias : kNpmAliases) consider(alias.from);
  if (count != 1) return c;
  if (auto to = alias_target(kNpmAliases, only); !to.empty()) return std::string(to);
  return std::string(only);
}

// RubyGems' commands: a word is a command, its alias, or stands for every command it begins.
constexpr std::string_view kGemCommands[]{
    "build",   "cert",   "check",  "cleanup", "contents", "dependency", "environment", "exec",     "fetch",
    "generate_index", "help", "info", "install", "list",  "lock",       "mirror",      "open",     "outdated",
    "owner",   "pristine", "push", "query",   "rdoc",     "rebuild",    "search",      "server",   "signin",
    "signout", "sources", "specification", "stale", "uninstall", "unpack", "update",  "which",    "yank"};
constexpr Alias kGemAliases[]{{"i", "install"}, {"login", "signin"}, {"logout", "signout"}};
// Homebrew's command aliases.
constexpr Alias kBrewAliases[]{{"instal", "install"}, {"uninstal", "uninstall"}, {"rm", "uninstall"},
                               {"remove", "uninstall"}, {"up", "update"},        {"ls", "list"},
                               {"ln", "link"},          {"abv", "info"},         {"dr", "doctor"},
                               {"homepage", "home"}};

std::vector<std::string> resolve_gem_command(std::string_view word) {
  if (auto to = alias_target(kGemAliases, word); !to.empty()) return {std::string(to)};
  std::vector<std::string> found;
  for (auto name : kGemCommands) {
    if (name == word) return {std::string(name)};
    if (!word.empty() && name.starts_with(word)) found.emplace_back(name);
  }
  if (found.empty()) found.emplace_back(word);
  return found;
}

std::string resolve_package_subcommand(std::string_view program, std::string_view word) {
  if (program == "npm") return resolve_npm_command(word);
  std::span<const Alias> aliases = program == "pnpm"   ? std::span<const Alias>(kPnpmAliases)
                                   : program == "yarn" ? std::span<const Alias>(kYarnAliases)
                                                       : std::span<const Alias>(kBunAliases);
  if (auto to = alias_target(aliases, word); !to.empty()) return std::string(to);
  return std::string(word);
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

// Where a package manager's runner sub-command (pnpm exec, yarn dlx, npm exec, bun x) starts its
// options, or npos.
std::size_t package_runner_options(const CommandView& view) {
  if (!contains({"npm", "pnpm", "yarn", "bun"}, program_name(view))) return std::string_view::npos;
  for (const auto& sub : subcommand_candidates(view))
    if (contains({"dlx", "exec", "x"}, sub.name)) return sub.index + 1;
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
  Lexer lexer(value, words);
  lexer.parse_list(0);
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

  if (contains({"export", "declare", "typeset", "local", "readonly"}, program))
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
  if (program == "npx" || program == "bunx" || program == "pnpx") {
    add_package_runner(words, 1, found, unreadable);
  } else if (std::size_t from = package_runner_options(view); from != std::string_view::npos) {
    add_package_runner(words, from, found, unreadable);
    // The script may also be given before the sub-command (npm -c 'cmd' exec).
    option_values(words, 1, 'c', "cwCpF", {"call", "shell-mode"},
                  [&](std::string_view script) { add_script(script, found, unreadable); });
  }
  if (contains({"npm", "pnpm", "yarn", "bun"}, program)) {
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
      if (contains({"-C", "--git-dir", "--work-tree", "--namespace"}, w)) ++i;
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
    if (contains({"clone", "fetch", "pull", "ls-remote", "push", "send-pack", "fetch-pack", "archive", "remote",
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
      if (!contains({"-exec", "-execdir", "-ok", "-okdir"}, words[i])) continue;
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

bool has_glob_or_brace(std::string_view word) {
  return word.find_first_of("*?[{") != std::string_view::npos;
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

CommandView view_of(const SimpleCommand& command) {
  CommandView view;
  view.words.reserve(command.size());  // one allocation rather than one per doubling
  bool at_start = true;
  for (std::size_t i = 0; i < command.size(); ++i) {
    std::string_view word = command[i];
    if (is_redirection_operator(word)) {
      std::string_view target = i + 1 < command.size() ? std::string_view(command[i + 1]) : std::string_view();
      view.redirects.push_back({word, target});
      if (i + 1 < command.size()) ++i;
      continue;
    }
    if (at_start && is_leading_keyword(word)) continue;
    if (at_start && is_assignment(word)) {
      view.assignments.push_back(word);
      continue;
    }
    at_start = false;
    view.words.push_back(word);
  }
  return view;
}

std::vector<SimpleCommand> split_simple_commands(std::string_view text) {
  std::vector<SimpleCommand> out;
  Lexer lexer(text, out);
  lexer.parse_list(0);
  return out;
}

void expand_nested_commands(std::vector<SimpleCommand>& commands, int depth) {
  bool unreadable = false;
  std::vector<SimpleCommand> hidden;
  expand_into(commands, depth, hidden, unreadable);
}

ShellAnalysis analyze_shell(std::string_view text, bool unsure) {
  ShellAnalysis analysis;
  Lexer lexer(text, analysis.commands);
  lexer.parse_list(0);
  analysis.unreadable = unsure || lexer.too_deep();
  expand_into(analysis.commands, 0, analysis.hidden, analysis.unreadable);
  for (const auto& command : analysis.commands)
    if (!analysis.unreadable && unreadable_command(command)) analysis.unreadable = true;
  if (analysis.unreadable) add_every_reading(analysis);
  return analysis;
}

std::string_view program_name(const SimpleCommand& command) {
  // The view points into `command`, so the name outlives it.
  return program_name(view_of(command));
}

std::string_view program_name(const CommandView& view) {
  if (view.words.empty()) return {};
  return base_name(view.words[0]);
}

std::vector<std::string_view> program_names(const std::vector<SimpleCommand>& commands) {
  std::vector<std::string_view> names;
  names.reserve(commands.size());
  for (const auto& command : commands) names.push_back(program_name(command));
  return names;
}

CommandFlags parse_flags(const SimpleCommand& command) { return parse_flags(view_of(command)); }

CommandFlags parse_flags(const CommandView& view) {
  CommandFlags flags;
  for (std::size_t i = 1; i < view.words.size(); ++i) {
    std::string_view w = view.words[i];
    if (w == "--") break;
    if (w.size() < 2) continue;
    if (w.starts_with("--")) {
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
    if (contains({"-C", "-c", "--prefix", "--git-dir", "--work-tree", "--namespace"}, w)) {
      ++i;
      continue;
    }
    if (i == 1 && w.starts_with('+') && base_name(view.words[0]) == "cargo") continue;  // cargo +nightly …
    if (w.starts_with('-')) continue;
    return w;
  }
  return {};
}

bool has_flag(const CommandFlags& flags, std::string_view long_name, char short_flag) {
  return std::any_of(flags.long_flags.begin(), flags.long_flags.end(),
                     [&](const std::string& given) { return long_option_is(given, long_name); }) ||
         (short_flag != '\0' && flags.short_flags.find(short_flag) != std::string::npos);
}

bool long_option_is(std::string_view given, std::string_view option) {
  return !given.empty() && option.starts_with(given);
}

std::string_view unique_long_option(std::string_view given, std::initializer_list<std::string_view> options) {
  if (given.empty()) return {};
  if (contains(options, given)) return given;
  std::string_view found;
  for (auto option : options) {
    if (!option.starts_with(given)) continue;
    if (!found.empty()) return {};
    found = option;
  }
  return found;
}

std::optional<LongOptionWord> long_option_word(std::string_view word) {
  if (word.size() < 3 || !word.starts_with("--")) return std::nullopt;
  word.remove_prefix(2);
  auto eq = word.find('=');
  if (eq == std::string_view::npos) return LongOptionWord{word, std::nullopt};
  return LongOptionWord{word.substr(0, eq), word.substr(eq + 1)};
}

std::vector<Subcommand> subcommand_candidates(const CommandView& view) {
  std::vector<Subcommand> found;
  if (view.words.empty()) return found;
  std::string_view program = base_name(view.words[0]);
  bool package_manager = contains({"npm", "pnpm", "yarn", "bun"}, program);
  const auto& words = view.words;
  bool may_be_value = false;  // the word follows an option written without "=value"
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (contains({"-C", "-c", "-w", "-F", "--filter", "--dir", "--prefix", "--workspace", "--cwd", "--git-dir",
                  "--work-tree", "--namespace"},
                 w)) {
      ++i;
      may_be_value = false;
      continue;
    }
    if (i == 1 && w.starts_with('+') && program == "cargo") continue;  // cargo +nightly …
    if (w.size() > 1 && w.starts_with('-')) {
      may_be_value = w != "--" && w.find('=') == std::string_view::npos;
      continue;
    }
    if (program == "gem") {
      for (auto& name : resolve_gem_command(w)) found.push_back({std::move(name), i});
    } else if (program == "brew") {
      std::string_view to = alias_target(kBrewAliases, w);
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
                          (program == "yarn" && contains({"workspace", "workspaces"}, name));
      found.push_back({std::move(name), i});
      if (runs_another) {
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
  if (command.expands.size() == command.size()) return command.expands[index];
  return might_expand(command[index]);
}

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

std::optional<std::string> expanded_word(std::string_view word, bool expands, std::optional<std::string_view> home,
                                         std::string_view cwd) {
  std::string out;
  std::size_t i = 0;
  if (word.starts_with('~')) {  // "~user", "~+" and "~-" name places the guard does not know
    std::size_t end = word.find('/');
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
    if (name == "HOME" && home) out.append(*home);
    else if (name == "PWD") out.append(cwd);
    else return std::nullopt;
    i += length;
  }
  return out;
}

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
          if (!component.empty() && fnmatch(component.c_str(), "..", FNM_PERIOD) == 0) return true;
          k = e + 1;
        }
      }
      if (alternatives.size() > 1 && is_broad_target(alternative, root)) return true;
    }
  }
  std::string built;
  if (might_expand(argument)) {
    if (!root) return true;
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
      if (e > k && s.substr(k, e - k) != ".") parts.push_back(s.substr(k, e - k));
      k = e + 1;
    }
  };
  split(argument, a_parts);
  split(r, r_parts);
  if (a_parts.size() <= r_parts.size()) return true;
  return !std::equal(r_parts.begin(), r_parts.end(), a_parts.begin());
}

bool is_execution_variable(std::string_view name) {
  // By program: the settings through which each reads a program to start, a configuration file
  // that names one, or a folder it loads code from.
  for (std::string_view prefix : {"LD_", "DYLD_", "GIT_", "BASH_FUNC_", "NPM_CONFIG_", "npm_config_", "PNPM_",
                                  "pnpm_config_", "YARN_", "COREPACK_", "BUN_", "PYTHON", "PIP_", "UV_", "POETRY_",
                                  "PIPX_", "VIRTUAL_ENV", "CONDA", "NODE_", "PERL", "RUBY", "BUNDLE_", "GEM_",
                                  "CARGO_", "RUSTC", "RUSTUP_", "RUSTFMT", "RUSTDOC", "JAVA_", "_JAVA_", "JDK_JAVA_",
                                  "GO", "CGO_", "MAKE", "LESS", "RSYNC_", "GCONV_", "TAR_", "RIPGREP_"})
    if (name.starts_with(prefix)) return true;
  return contains({"PATH", "BASH_ENV", "ENV", "IFS", "PAGER", "MANPAGER", "MANOPT", "SYSTEMD_PAGER", "EDITOR",
                   "VISUAL", "SHELL", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "SSH_ASKPASS", "SUDO_ASKPASS",
                   "BROWSER", "HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "ZDOTDIR", "CC", "CXX", "CPP", "LD", "AR",
                   "TERMINFO", "ZIPOPT", "UNZIP", "GZIP", "XZ_OPT", "ZSTD_CLEVEL", "AWKPATH", "INPUTRC"},
                  name);
}

}  // namespace quarro::guard
