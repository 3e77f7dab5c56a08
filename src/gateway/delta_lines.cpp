#include "gateway/delta_lines.h"

#include <cstddef>
#include <cstdint>

#include "base/text.h"

namespace quarro::gateway {
namespace {

// Members passed over may nest this deep; deeper ones are left to the full reading, which has its own limit.
constexpr int kMaxSkipDepth = 32;
// A number with an exponent, or longer than this, is left to the full reading too: the JSON library
// refuses one too large for a double, and a number this short without an exponent never is.
constexpr std::ptrdiff_t kMaxNumberChars = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strict JSON, as the library reads it (no comments, no trailing commas). Every refusal means only
// "read this line in full": the scanner also refuses what it does not care to handle.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Where the scanner stands, in bytes from the start.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  bool null() {
    skip_space();
    return literal("null");
  }

  // A string, decoded into `out`. `span`, if given, is set to where its text lies.
  bool string(std::string& out, std::optional<DeltaLineReader::TextSpan>* span = nullptr) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    out.clear();
    const std::size_t at = offset();
    if (!string_rest(&out)) return false;
    if (span) *span = DeltaLineReader::TextSpan{at, offset() - 1 - at};
    return true;
  }

  // The rest of a string whose text is exactly the next `size` bytes, decoded into `out`.
  bool string_text(std::size_t size, std::string& out) {
    const std::size_t at = offset();
    return string_rest(&out) && offset() == at + size + 1;
  }

  // A string, or null (then `out` is empty). `span`, if given, is set to where a string's text lies.
  bool string_or_null(std::optional<std::string>& out, std::optional<DeltaLineReader::TextSpan>* span = nullptr) {
    skip_space();
    if (p_ != end_ && *p_ == 'n') {
      out.reset();
      return literal("null");
    }
    return string(out.emplace(), span);
  }

  // `member(name)` reads each member's value and answers whether it could. `name` lasts until the
  // next name is read.
  template <class Member>
  bool object(Member member) {
    return list('{', '}', [&](std::size_t) {
      std::string_view name;
      if (!key(name)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      return member(name);
    });
  }

  // `element(index)` reads each element.
  template <class Element>
  bool array(Element element) {
    return list('[', ']', element);
  }

  // Any value, checked and passed over.
  bool skip(int depth = 0) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        ++p_;
        return string_rest(nullptr);
      case '{':
        return depth < kMaxSkipDepth && object([&](std::string_view) { return skip(depth + 1); });
      case '[':
        return depth < kMaxSkipDepth && array([&](std::size_t) { return skip(depth + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

 private:
  // The items between `open` and `close`, separated by commas: `item(index)` reads each.
  template <class Item>
  bool list(char open, char close, Item item) {
    skip_space();
    if (p_ == end_ || *p_ != open) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      if (!item(index)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  std::string_view rest() const { return std::string_view(p_, static_cast<std::size_t>(end_ - p_)); }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A member's name: a view of the text itself when it holds no escape, as names almost never do.
  bool key(std::string_view& name) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    p_ += plain_json_run(rest());
    if (p_ != end_ && *p_ == '"') {
      name = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    p_ = start;
    name_.clear();
    if (!string_rest(&name_)) return false;
    name = name_;
    return true;
  }

  // The rest of a string after its opening quote, decoded into `out` unless that is null.
  bool string_rest(std::string* out) {
    while (true) {
      const char* run = p_;
      p_ += plain_json_run(rest());
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // Well-formed UTF-8 only, as the library takes it.
        const auto next = decode_utf8_char(rest());
        if (!next.c) return false;
        if (out) out->append(p_, next.size);
        p_ += next.size;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  // One escape, at its backslash.
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    char plain = 0;
    switch (*p_++) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          // A high surrogate counts only with its low half right after it.
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return false;
        }
        if (out) append_utf8(*out, static_cast<char32_t>(code));
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  bool hex4(std::uint32_t& code) {
    if (end_ - p_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(*p_++);
      if (digit < 0) return false;
      code = code << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool number() {
    const char* start = p_;
    const auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return p_ - start <= kMaxNumberChars;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string name_;  // a name that held an escape, decoded
};

// A member the readers act on counts only the first time: a repeated one goes to the full reading,
// which keeps the last.
bool first(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

// `span`, if given, is set to where the line's text lies when it has exactly one: content or
// reasoning, the other absent or null.
std::optional<OpenAiDeltaLine> read_openai_line(std::string_view payload,
                                                std::optional<DeltaLineReader::TextSpan>* span) {
  Scanner in(payload);
  OpenAiDeltaLine line;
  bool model = false, choices = false, error = false, usage = false;
  bool delta = false, finish = false, choice_usage = false;
  bool content = false, reasoning = false, tool_calls = false;
  bool has_choice = false;
  std::optional<DeltaLineReader::TextSpan> content_span, reasoning_span;
  const auto delta_member = [&](std::string_view name) {
    if (name == "content") return first(content) && in.string_or_null(line.content, &content_span);
    if (name == "reasoning_content") return first(reasoning) && in.string_or_null(line.reasoning, &reasoning_span);
    if (name == "tool_calls") return first(tool_calls) && in.null();
    return in.skip();
  };
  const auto choice_member = [&](std::string_view name) {
    if (name == "delta") return first(delta) && in.object(delta_member);
    if (name == "finish_reason") return first(finish) && in.null();
    if (name == "usage") return first(choice_usage) && in.null();
    return in.skip();
  };
  const auto choice = [&](std::size_t index) {
    if (index > 0) return in.skip();
    has_choice = true;
    return in.object(choice_member);
  };
  const auto member = [&](std::string_view name) {
    if (name == "model") return first(model) && in.string(line.model.emplace());
    if (name == "choices") return first(choices) && in.array(choice);
    if (name == "error") return first(error) && in.null();
    if (name == "usage") return first(usage) && in.null();
    return in.skip();
  };
  if (!in.object(member) || !in.at_end() || !has_choice) return std::nullopt;
  if (span && line.content.has_value() != line.reasoning.has_value())
    *span = line.content ? content_span : reasoning_span;
  return line;
}

// `span`, if given, is set to where the line's text lies when it has one: text or thinking.
std::optional<AnthropicDeltaLine> read_anthropic_line(std::string_view payload,
                                                      std::optional<DeltaLineReader::TextSpan>* span) {
  Scanner in(payload);
  std::string type, delta_type, text, thinking;
  bool has_type = false, has_delta = false, has_delta_type = false, has_text = false, has_thinking = false;
  std::optional<DeltaLineReader::TextSpan> text_span, thinking_span;
  const auto delta_member = [&](std::string_view name) {
    if (name == "type") return first(has_delta_type) && in.string(delta_type);
    if (name == "text") return first(has_text) && in.string(text, &text_span);
    if (name == "thinking") return first(has_thinking) && in.string(thinking, &thinking_span);
    return in.skip();
  };
  const auto member = [&](std::string_view name) {
    if (name == "type") return first(has_type) && in.string(type);
    if (name == "delta") return first(has_delta) && in.object(delta_member);
    return in.skip();
  };
  if (!in.object(member) || !in.at_end() || type != "content_block_delta") return std::nullopt;
  // A line with both texts is left to the full reading every time.
  if (span && !(has_text && has_thinking)) *span = has_text ? text_span : thinking_span;
  if (delta_type == "text_delta" && has_text) return AnthropicDeltaLine{false, std::move(text)};
  if (delta_type == "thinking_delta" && has_thinking) return AnthropicDeltaLine{true, std::move(thinking)};
  return std::nullopt;
}

}  // namespace

std::optional<OpenAiDeltaLine> DeltaLineReader::openai(std::string_view payload) {
  std::optional<TextSpan> span;
  auto line = read_openai_line(payload, &span);
  remember(payload, line ? span : std::nullopt, line && line->reasoning);
  return line;
}

std::optional<AnthropicDeltaLine> DeltaLineReader::anthropic(std::string_view payload) {
  std::optional<TextSpan> span;
  auto line = read_anthropic_line(payload, &span);
  remember(payload, line ? span : std::nullopt, line && line->thinking);
  return line;
}

bool DeltaLineReader::read_same_line(std::string_view payload, std::string& text) const {
  if (before_.empty() || payload.size() < before_.size() + after_.size() || !payload.starts_with(before_) ||
      !payload.ends_with(after_))
    return false;
  // The text must be one string that ends where the remembered one did, at the closing quote that
  // `after_` starts with: not cut short by a quote of its own, nor running on past an escaped one.
  const std::size_t size = payload.size() - before_.size() - after_.size();
  Scanner in(payload.substr(before_.size()));
  return in.string_text(size, text);
}

void DeltaLineReader::remember(std::string_view payload, const std::optional<TextSpan>& span, bool reasoning) {
  if (!span) {
    before_.clear();
    after_.clear();
    return;
  }
  before_.assign(payload.substr(0, span->at));
  after_.assign(payload.substr(span->at + span->size));
  reasoning_ = reasoning;
}

}  // namespace quarro::gateway
