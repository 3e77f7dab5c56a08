// The guard's shell lexer: quotes, escapes, substitutions, comments and here-documents read as sh
// reads them, without running anything.
#include "guard/shell_lexer.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace quarro::guard {
namespace {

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
      breaks_.clear();
    };
    auto end_command = [&] {
      end_word();
      for (auto& pending : heredocs_)
        if (pending.owner == kCurrent && pending.depth == depth_) pending.owner = command.empty() ? kNone : out_.size();
      SimpleCommand split = split_at_breaks(command);
      if (!command.empty()) out_.push_back(std::move(command));
      if (!split.empty()) out_.push_back(std::move(split));
      command.clear();
    };
    while (i_ < s_.size()) {
      char c = s_[i_];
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
      if (c == '#' && !word_open) {
        // A comment: to the end of the line (or of a backquoted substitution, which the shell
        // cuts out before reading it); quotes inside it open nothing.
        while (i_ < s_.size() && s_[i_] != '\n' && !(close == '`' && s_[i_] == '`')) ++i_;
        continue;
      }
      if (c == ' ' || c == '\t') {
        end_word();
      } else {
        // Only blanks end a word for sh: CR, no-break space and the like are part of it. A word
        // holding them is also read split there (a second reading of its command), since a
        // program may take them for a break.
        if ((n > 1 || c == '\r' || c == '\v' || c == '\f') &&
            is_unicode_whitespace(n == 1 ? static_cast<char32_t>(static_cast<unsigned char>(c)) : decode(s_, i_, n)))
          breaks_.push_back(word.size());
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
    if (!breaks_.empty()) split_words_.push_back({&command, command.size() - 1, std::exchange(breaks_, {})});
  }

  // The second reading of a command whose words hold white space other than blanks: each such
  // word split there. Empty when no word of it holds any.
  SimpleCommand split_at_breaks(const SimpleCommand& command) {
    SimpleCommand split;
    auto mine = [&](const SplitWord& s) { return s.command == &command; };
    if (std::none_of(split_words_.begin(), split_words_.end(), mine)) return split;
    for (std::size_t i = 0; i < command.size(); ++i) {
      auto at = std::find_if(split_words_.begin(), split_words_.end(),
                             [&](const SplitWord& s) { return s.command == &command && s.index == i; });
      if (at == split_words_.end()) {
        split.push_back(command[i]);
        split.expands.push_back(command.expands[i]);
        continue;
      }
      std::string_view word = command[i];
      std::size_t from = 0;
      for (std::size_t offset : at->offsets) {
        if (offset > from) {
          split.emplace_back(word.substr(from, offset - from));
          split.expands.push_back(command.expands[i]);
        }
        from = offset + char_length(word, offset);
      }
      if (from < word.size()) {
        split.emplace_back(word.substr(from));
        split.expands.push_back(command.expands[i]);
      }
    }
    std::erase_if(split_words_, mine);
    return split;
  }

  // Lexes a substitution's body as commands of their own; the word gets a placeholder, and
  // counts as expanded when the output takes the placeholder's place.
  void substitution(char close, std::string& word, bool expands) {
    if (!too_deep_here()) {  // too deep inside quotes: the body is read on as part of the word
      bool outer = expands_;
      auto outer_breaks = std::exchange(breaks_, {});
      expands_ = false;
      ++depth_;
      parse_list(close);
      --depth_;
      expands_ = outer;
      breaks_ = std::move(outer_breaks);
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
        auto outer_breaks = std::exchange(breaks_, {});
        ++depth_;
        parse_list(')', false);
        --depth_;
        breaks_ = std::move(outer_breaks);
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
    breaks_.clear();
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
  // Where the current word holds white space other than blanks, outside quotes (offsets).
  std::vector<std::size_t> breaks_;
  struct SplitWord {
    const SimpleCommand* command;  // a command still being read
    std::size_t index;
    std::vector<std::size_t> offsets;
  };
  std::vector<SplitWord> split_words_;
  std::vector<PendingHeredoc> heredocs_;
};

}  // namespace

bool starts_parameter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         std::string_view("@*#?-$!").find(c) != std::string_view::npos;
}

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

std::string_view base_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool lex_commands(std::string_view text, std::vector<SimpleCommand>& out) {
  Lexer lexer(text, out);
  lexer.parse_list(0);
  return !lexer.too_deep();
}

}  // namespace quarro::guard
