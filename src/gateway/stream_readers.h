// The two stream readers: server-sent-event bodies of either dialect turned into stream events and
// one finished reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "gateway/chat_types.h"
#include "gateway/delta_lines.h"
#include "gateway/http_client.h"
#include "gateway/sse.h"

namespace quarro::gateway {

using MonotonicClock = std::chrono::steady_clock;

// Takes one event; false when the receiver is gone.
using EventSink = std::function<bool(StreamEvent&&)>;
// Takes the text of one text delta, which it may join to the one before; false as EventSink's.
using TextSink = std::function<bool(std::string_view)>;

StopKind anthropic_stop_reason(const std::string* reason);
// An Anthropic usage object into `into`: a message's start sets the input counts, a later one (a
// message_delta's, cumulative) updates whatever it names.
void read_anthropic_usage(Usage& into, const nlohmann::json& usage, bool start);
StopKind openai_stop_reason(const std::string* finish_reason);
std::optional<std::uint64_t> openai_cached_tokens(const nlohmann::json& usage);
std::uint64_t openai_input_tokens(const nlohmann::json& usage, std::optional<std::uint64_t> cached);

// The arguments of a reply's tool calls, together, past this many bytes end the stream with an error:
// far beyond what any model writes in one reply, far below what would strain memory.
inline constexpr std::size_t kMaxToolArgumentBytes = 4 * 1024 * 1024;

// What both readers share: cutting events, timings, the final events and how a stream may end.
// A reader is fed body bytes as they come and then told how the body ended.
class StreamReaderBase {
 public:
  // False once the reader has ended (it sent its last event, or the receiver is gone).
  bool feed(std::string_view bytes);
  // The body broke off (transport failure or idle limit): ends with Error, which carries the cause as an
  // HTTP failure.
  void fail(std::string_view cause);
  // The body ended: sends Done, or Error when no event came at all. A body that was no event stream
  // but a whole reply of the dialect gives that reply, its text as one delta; anything else is named
  // in the Error.
  void finish();
  bool ended() const { return ended_; }

 protected:
  // Text deltas read as the line before go to `text` if given, as their text alone: most of a reply
  // is such lines, and they then need no event each.
  StreamReaderBase(std::string model, MonotonicClock::time_point start, EventSink sink, TextSink text = {})
      : model_(std::move(model)), start_(start), sink_(std::move(sink)), text_sink_(std::move(text)) {}
  virtual ~StreamReaderBase() = default;

  virtual void on_payload(std::string_view payload) = 0;
  // The finished reply, or why it cannot be given.
  virtual std::expected<ChatResponse, std::string> reply() = 0;
  // `body` read as a whole (non-streamed) reply of the dialect; nullopt when it is not one.
  virtual std::optional<std::expected<ChatResponse, std::string>> whole_reply(const nlohmann::json& body) = 0;

  // The payload as JSON; nullopt for one that is skipped, or when nesting too deep ended the stream.
  std::optional<nlohmann::json> read_payload(std::string_view payload);

  // Sends one event; on a gone receiver the reader ends.
  bool send(StreamEvent&& event);
  // Sends a text delta as send does.
  bool send_text(std::string_view text);
  // Sends the text read as the line before it that waits; false once the reader has ended.
  bool send_unsent_text();
  void send_error(std::string message);
  // Appends a piece of a tool call's arguments; past kMaxToolArgumentBytes for the reply, ends the
  // stream with an error instead and answers false.
  bool add_arguments(std::string& arguments, std::string_view piece);
  // Counts arguments of that many bytes against the cap, or ends the stream as add_arguments does.
  bool count_arguments(std::size_t bytes);
  // A delta line read as the line before it but for its text: its delta is sent, and its text, unless
  // it is reasoning, appended to `reply_text`. False for any other line.
  bool read_same_line(std::string_view payload, std::string& reply_text);
  // A delta came: timed as the first delta of the bytes it came in, one clock read per feed that
  // holds deltas rather than one per delta.
  void mark_delta();
  std::optional<Timing> timing() const;
  // The finished reply from what the reader gathered.
  ChatResponse assemble(std::vector<ContentBlock> blocks, StopKind stop, const Usage& usage, ProviderKind provider) const;

  std::string model_;
  std::size_t events_seen_ = 0;
  DeltaLineReader delta_lines_;

 private:
  MonotonicClock::time_point start_;
  EventSink sink_;
  TextSink text_sink_;
  SseEventCutter cutter_;
  std::optional<MonotonicClock::time_point> fed_at_;  // when the bytes being read gave a delta
  std::optional<MonotonicClock::time_point> first_delta_, last_delta_;
  std::size_t argument_bytes_ = 0;
  // Text deltas read as the line before them, given a text sink, leave together: the text from
  // unsent_from_ on in *unsent_in_, the reply's text, goes as one piece once the bytes fed are read
  // or before anything else is sent, so a reply of thousands of deltas needs no call per delta.
  std::string* unsent_in_ = nullptr;
  std::size_t unsent_from_ = 0;
  bool ended_ = false;
  bool stream_seen_ = false;  // an event with a data line came
  std::string head_;          // the body until then
};

class AnthropicStreamReader final : public StreamReaderBase {
 public:
  AnthropicStreamReader(std::string model, MonotonicClock::time_point start, EventSink sink, TextSink text = {})
      : StreamReaderBase(std::move(model), start, std::move(sink), std::move(text)) {}

 private:
  struct OpenCall {
    std::string id, name, input;
    std::optional<nlohmann::json> start_input;  // an input that came whole with the block's start
  };
  void on_payload(std::string_view payload) override;
  std::expected<ChatResponse, std::string> reply() override;
  std::optional<std::expected<ChatResponse, std::string>> whole_reply(const nlohmann::json& body) override;
  void read_usage(const nlohmann::json& usage, bool start);
  void flush_text();

  std::string pending_text_;
  std::vector<ContentBlock> blocks_;
  std::map<std::uint32_t, OpenCall> open_calls_;
  StopKind stop_ = StopKind::EndTurn;
  Usage usage_;
};

class OpenAiStreamReader final : public StreamReaderBase {
 public:
  OpenAiStreamReader(std::string model, MonotonicClock::time_point start, EventSink sink, TextSink text = {})
      : StreamReaderBase(std::move(model), start, std::move(sink), std::move(text)) {}

 private:
  struct Call {
    std::string id, name, arguments;
  };
  void on_payload(std::string_view payload) override;
  std::expected<ChatResponse, std::string> reply() override;
  std::optional<std::expected<ChatResponse, std::string>> whole_reply(const nlohmann::json& body) override;
  void read_usage(const nlohmann::json& usage);
  std::uint32_t call_index(const nlohmann::json& element);

  std::string text_;
  std::map<std::uint32_t, Call> calls_;
  std::optional<std::uint32_t> last_unindexed_;
  StopKind stop_ = StopKind::EndTurn;
  Usage usage_;
};

// The receiving end of a streamed reply; destroying it stops the reader at once, even one waiting for
// a silent server, which aborts the transfer and closes the connection.
class StreamReceiver {
 public:
  // `transfer` is the body the reader of `events` reads: closing it stops both.
  explicit StreamReceiver(std::shared_ptr<Channel<StreamEvent>> events, BodyStream transfer = BodyStream())
      : events_(std::move(events)), transfer_(std::move(transfer)) {}
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&& other) noexcept {
    end();
    events_ = std::move(other.events_);
    transfer_ = std::move(other.transfer_);
    return *this;
  }
  ~StreamReceiver() { end(); }
  // nullopt once the reader has ended and every event was taken.
  std::optional<StreamEvent> recv(std::stop_token stop = {}) { return events_->recv(stop); }
  // Takes every event ready into `out`, waiting until the deadline for one; false when nothing was
  // taken: the reader has ended and every event was taken, or nothing came by the deadline.
  bool recv_ready_until(std::vector<StreamEvent>& out, std::chrono::steady_clock::time_point deadline,
                        std::stop_token stop = {}) {
    return events_->recv_ready_for(out, deadline - std::chrono::steady_clock::now(), stop);
  }

 private:
  void end() {
    if (events_) events_->close();
    transfer_.close();
  }

  std::shared_ptr<Channel<StreamEvent>> events_;
  BodyStream transfer_;
};

// How many events of a reply may wait between its reader and the turn. A reply streamed back to back
// is handed over this many deltas at a time (or whatever came within the reader's linger), so the
// fewer hand-overs the fewer times both threads sleep and wake.
inline constexpr std::size_t kStreamEventCapacity = 1024;

// Readers of a streamed reply's body, one per dialect, run where the body is received: they send its
// events to `events` and close it when they go; `stop` gives up a wait for room there.
std::unique_ptr<BodyReader> anthropic_stream_reader(std::string model, MonotonicClock::time_point start,
                                                    std::shared_ptr<Channel<StreamEvent>> events,
                                                    std::stop_token stop = {});
std::unique_ptr<BodyReader> openai_stream_reader(std::string model, MonotonicClock::time_point start,
                                                 std::shared_ptr<Channel<StreamEvent>> events, std::stop_token stop = {});

}  // namespace quarro::gateway
