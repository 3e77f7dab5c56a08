#include "gateway/sse.h"

#include <cstring>

namespace quarro::gateway {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Utf8Scan {
  std::size_t valid = 0;     // bytes of valid text from the start
  std::size_t bad = 0;       // length of an invalid sequence right after them, or 0
  bool truncated = false;    // the text ends inside a sequence that may still complete
};

Utf8Scan scan_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return {i, 1, false};
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return {i, 0, true};
      const unsigned char b = p[i + k];
      const unsigned char low = k == 1 ? lo : 0x80;
      const unsigned char high = k == 1 ? hi : 0xBF;
      if (b < low || b > high) return {i, k, false};
    }
    i += need + 1;
  }
  return {n, 0, false};
}

void decode_into(std::string_view text, std::string& carry, std::string& out) {
  while (true) {
    const Utf8Scan scan = scan_utf8(text);
    out.append(text.substr(0, scan.valid));
    if (scan.truncated) {
      carry.assign(text.substr(scan.valid));
      return;
    }
    if (scan.bad == 0) {
      carry.clear();
      return;
    }
    out.append(kReplacement);
    text.remove_prefix(scan.valid + scan.bad);
  }
}

}  // namespace

void decode_utf8_append(std::string& carry, std::string_view chunk, std::string& out) {
  if (carry.empty()) {
    decode_into(chunk, carry, out);
    return;
  }
  // A character was cut at the last chunk's end; this copy is the rare path.
  std::string joined = std::move(carry);
  joined.append(chunk);
  carry.clear();
  decode_into(joined, carry, out);
}

std::optional<std::string_view> sse_data_payload(std::string_view event) {
  std::size_t pos = 0;
  while (true) {
    const auto nl = event.find('\n', pos);
    std::string_view line = event.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
                               line.front() == '\n' || line.front() == '\f' || line.front() == '\v')) {
        line.remove_prefix(1);
      }
      return line;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }
}

void SseEventCutter::push(std::string_view bytes) {
  // What was cut goes once it outweighs what is left: the move then costs no more than the bytes
  // already cut, and a stream of small events keeps the buffer at about one push, warm in the cache,
  // instead of walking through fresh memory up to a bound.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
  } else if (start_ >= buffer_.size() - start_) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  decode_utf8_append(carry_, bytes, buffer_);
}

std::optional<std::string_view> SseEventCutter::next() {
  const char* data = buffer_.data();
  const std::size_t size = buffer_.size();
  std::size_t i = std::max(scan_, start_);
  while (i < size) {
    const void* found = std::memchr(data + i, '\n', size - i);
    if (!found) {
      scan_ = size;
      return std::nullopt;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    if (i + 1 >= size) {
      scan_ = i;
      return std::nullopt;
    }
    if (data[i + 1] == '\n') {
      std::string_view event(data + start_, i - start_);
      start_ = scan_ = i + 2;
      return event;
    }
    if (data[i + 1] == '\r' && i > start_ && data[i - 1] == '\r') {
      if (i + 2 >= size) {
        scan_ = i;
        return std::nullopt;
      }
      if (data[i + 2] == '\n') {
        std::string_view event(data + start_, i - 1 - start_);
        start_ = scan_ = i + 3;
        return event;
      }
    }
    ++i;
  }
  scan_ = size;
  return std::nullopt;
}

bool SseProgress::push(std::string_view bytes) {
  // Lines are looked at one by one only until a field's byte comes, most often the first byte; after
  // that only the line the bytes end in matters, for the next push.
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (line_ == Line::Start) {
      const char c = bytes[at];
      if (c == '\n' || c == '\r') {
        ++at;
        continue;
      }
      line_ = c == ':' ? Line::Comment : Line::Field;
    }
    if (line_ == Line::Field) break;
    const auto end = bytes.find_first_of("\r\n", at);
    if (end == std::string_view::npos) return false;
    line_ = Line::Start;
    at = end + 1;
  }
  if (at == bytes.size()) return false;
  const auto last_end = bytes.find_last_of("\r\n");
  if (last_end != std::string_view::npos && last_end >= at) {
    const std::string_view rest = bytes.substr(last_end + 1);
    line_ = rest.empty() ? Line::Start : rest.front() == ':' ? Line::Comment : Line::Field;
  }
  return true;
}

}  // namespace quarro::gateway
