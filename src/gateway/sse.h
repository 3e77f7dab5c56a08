// Cutting a server-sent-event body into events: UTF-8 decoding across chunks and the event separators.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::gateway {

// One event larger than this ends the stream with an error instead of growing memory.
inline constexpr std::size_t kMaxSseEventBytes = 16 * 1024 * 1024;

// Decodes carry + chunk as UTF-8 onto `out`: invalid sequences become U+FFFD, a sequence cut off at
// the end stays in the carry for the next chunk.
void decode_utf8_append(std::string& carry, std::string_view chunk, std::string& out);

// The payload of the event's first line that starts with "data:", without the white space after the colon.
std::optional<std::string_view> sse_data_payload(std::string_view event);

// Cuts a body into events as its bytes come, decoded as UTF-8 across chunks, at the first "\n\n" or
// "\r\n\r\n" (whichever begins earlier); each byte is scanned once.
class SseEventCutter {
 public:
  void push(std::string_view bytes);
  // The next complete event, valid until the next push; nullopt when none is complete yet.
  std::optional<std::string_view> next();
  // The text of an incomplete event outgrew kMaxSseEventBytes. Up to three bytes of a separator may
  // lie unfinished behind the event's text, so they are not counted against it.
  bool oversized() const { return buffer_.size() - start_ > kMaxSseEventBytes + 3; }

 private:
  std::string carry_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the next event begins
  std::size_t scan_ = 0;   // where the search for a separator goes on
};

// Tells, chunk by chunk, whether a body carried more than comment lines and blank lines: servers send
// comments to keep a connection open, which says nothing about whether the reply goes on.
class SseProgress {
 public:
  // True when `bytes` held a byte of a field line.
  bool push(std::string_view bytes);

 private:
  enum class Line { Start, Comment, Field };
  Line line_ = Line::Start;
};

}  // namespace quarro::gateway
