#include "gateway/stream_readers.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/try.h"
#include "gateway/chat_call.h"
#include "gateway/delta_lines.h"
#include "gateway/openai_body.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

std::uint64_t whole_ms(MonotonicClock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// How long a delta (text, thinking or tool input) may wait for the next ones to leave with it. A
// reply streamed in thousands of small deltas then wakes the turn reading it, and every thread its
// events pass after it, about once per linger instead of once per delta; a person sees no
// difference. Anything else sends what waits and leaves at once, so a reply's end waits for nothing.
constexpr std::chrono::milliseconds kDeltaLinger{2};

// A held delta takes the next ones that join it into itself up to this size: the reader of a reply
// in thousands of small deltas then hands over a few events rather than one per delta.
constexpr std::size_t kJoinedDeltaBytes = 16 * 1024;

// The text a delta carries; nullptr for any other event.
std::string* delta_text(StreamEvent& event) {
  if (auto* text = std::get_if<stream_event::TextDelta>(&event)) return &text->text;
  if (auto* thinking = std::get_if<stream_event::ThinkingDelta>(&event)) return &thinking->text;
  if (auto* input = std::get_if<stream_event::ToolInputDelta>(&event)) return &input->partial_json;
  return nullptr;
}

// `next` goes on where the delta `held` stops and may join it: text after text, a tool call's input
// after the same call's. Thinking stays as it came: a turn counts its silence delta by delta.
bool joins(const StreamEvent& held, const StreamEvent& next) {
  if (held.index() != next.index() || std::holds_alternative<stream_event::ThinkingDelta>(held)) return false;
  const auto* input = std::get_if<stream_event::ToolInputDelta>(&held);
  return !input || input->index == std::get<stream_event::ToolInputDelta>(next).index;
}

// Holds deltas back for the linger and sends them together, in order with everything else.
class DeltaBatch {
 public:
  DeltaBatch(Channel<StreamEvent>& events, std::stop_token stop) : events_(events), stop_(std::move(stop)) {}

  bool send(StreamEvent&& event) {
    const std::string* text = delta_text(event);
    if (!text) return flush() && events_.send(std::move(event), stop_);
    if (std::string* last = text_joined_by(event, text->size())) {
      *last += *text;
      return true;
    }
    if (held_.empty()) due_ = MonotonicClock::now() + kDeltaLinger;
    held_.push_back(std::move(event));
    // No more than the channel holds, so that what waits here stays bounded as it does there.
    return held_.size() < kStreamEventCapacity || flush();
  }

  // A text delta's text, without an event of its own where it joins the held delta.
  bool send_text(std::string_view text) {
    static const StreamEvent kText = stream_event::TextDelta{};
    if (std::string* last = text_joined_by(kText, text.size())) {
      *last += text;
      return true;
    }
    return send(stream_event::TextDelta{std::string(text)});
  }

  // False when nobody reads the events any more. What is held goes in one hand-off, so the reader
  // wakes once for it.
  bool flush() { return held_.empty() || events_.send_all(held_, stop_); }

  // When what is held must leave; nullopt when nothing is.
  std::optional<MonotonicClock::time_point> due() const {
    if (held_.empty()) return std::nullopt;
    return due_;
  }

 private:
  // The text of the held delta that a delta like `next`, of `size` bytes, joins; nullptr when none.
  std::string* text_joined_by(const StreamEvent& next, std::size_t size) {
    if (held_.empty() || !joins(held_.back(), next)) return nullptr;
    std::string* last = delta_text(held_.back());
    if (last->size() + size > kJoinedDeltaBytes) return nullptr;
    // A delta that gathers others takes the room for all of them at once, rather than growing
    // through a dozen sizes for every event of a long reply.
    if (last->capacity() < kJoinedDeltaBytes) last->reserve(kJoinedDeltaBytes);
    return last;
  }

  Channel<StreamEvent>& events_;
  std::stop_token stop_;
  std::vector<StreamEvent> held_;
  MonotonicClock::time_point due_{};
};

// Reads a streamed reply where it is received. Keep-alive comments keep bytes coming without the
// reply going on, so only field bytes count as progress against the transfer's idle limit.
template <class Reader>
class EventStreamReader final : public BodyReader {
 public:
  EventStreamReader(std::string model, MonotonicClock::time_point start, std::shared_ptr<Channel<StreamEvent>> events,
                    std::stop_token stop)
      : events_(std::move(events)),
        batch_(*events_, std::move(stop)),
        reader_(
            std::move(model), start, [this](StreamEvent&& e) { return batch_.send(std::move(e)); },
            [this](std::string_view text) { return batch_.send_text(text); }) {}
  ~EventStreamReader() override { events_->close(); }

  BodyRead read(std::string_view bytes) override {
    const bool progress = progress_.push(bytes);
    if (!reader_.feed(bytes)) return BodyRead::Enough;
    // Bytes that keep coming do not hold deltas past their linger either.
    if (const auto due = batch_.due(); due && MonotonicClock::now() >= *due && !batch_.flush()) return BodyRead::Enough;
    return progress ? BodyRead::Progress : BodyRead::Idle;
  }
  std::optional<MonotonicClock::time_point> wake_at() const override { return batch_.due(); }
  bool wake() override { return batch_.flush(); }
  void finish() override { reader_.finish(); }
  void fail(std::string_view cause) override { reader_.fail(cause); }

 private:
  std::shared_ptr<Channel<StreamEvent>> events_;
  DeltaBatch batch_;
  Reader reader_;
  SseProgress progress_;
};

}  // namespace

bool StreamReaderBase::feed(std::string_view bytes) {
  if (ended_) return false;
  fed_at_.reset();
  // Until the first event the body may be no stream at all: it is kept, as far as an event may
  // grow, to be read whole at its end.
  if (!stream_seen_ && head_.size() < kMaxSseEventBytes)
    head_.append(bytes.substr(0, kMaxSseEventBytes - head_.size()));
  cutter_.push(bytes);
  const auto oversized = [this] {
    send_error(fmt::format("the provider sent a stream event larger than {} MiB", kMaxSseEventBytes >> 20));
  };
  // Complete events are measured as well as the unfinished rest, so an event that arrives whole in
  // one read meets the same limit as one that trickles in.
  while (!ended_) {
    auto event = cutter_.next();
    if (!event) break;
    if (event->size() > kMaxSseEventBytes) {
      oversized();
      break;
    }
    auto payload = sse_data_payload(*event);
    if (!payload) continue;
    if (!stream_seen_) {
      stream_seen_ = true;
      std::string().swap(head_);
    }
    on_payload(*payload);
  }
  send_unsent_text();
  if (!ended_ && cutter_.oversized()) oversized();
  return !ended_;
}

void StreamReaderBase::fail(std::string_view cause) {
  if (ended_) return;
  send(stream_event::Error{fmt::format("the reply stream broke off: {}", cause), GatewayError::http(std::string(cause))});
  ended_ = true;
}

void StreamReaderBase::finish() {
  if (ended_ || !send_unsent_text()) return;
  if (!stream_seen_) {
    // Some providers answer a streamed request with the whole reply at once.
    const std::string body = lossy_utf8(head_);
    if (auto parsed = parse_provider_json(body); parsed && parsed->is_object()) {
      if (auto response = whole_reply(*parsed)) {
        if (!response->has_value()) return send_error(std::move(response->error()));
        if (!(*response)->content.empty() && !send(stream_event::TextDelta{(*response)->content})) return;
        send(stream_event::Done{std::move(**response)});
        ended_ = true;
        return;
      }
    }
    return send_error(unexpected_reply_text(body));
  }
  if (events_seen_ == 0) return send_error(unexpected_reply_text({}));
  auto response = reply();
  if (!response) {
    send_error(std::move(response.error()));
    return;
  }
  send(stream_event::Done{std::move(*response)});
  ended_ = true;
}

std::optional<json> StreamReaderBase::read_payload(std::string_view payload) {
  auto parsed = parse_provider_json(payload);
  if (parsed) return std::move(*parsed);
  if (parsed.error() == kProviderJsonTooDeep) send_error(std::string(kProviderJsonTooDeep));
  return std::nullopt;
}

bool StreamReaderBase::send(StreamEvent&& event) {
  if (ended_ || !send_unsent_text()) return false;
  if (!sink_(std::move(event))) {
    ended_ = true;
    return false;
  }
  return true;
}

bool StreamReaderBase::send_text(std::string_view text) {
  if (ended_) return false;
  if (!(text_sink_ ? text_sink_(text) : sink_(stream_event::TextDelta{std::string(text)}))) {
    ended_ = true;
    return false;
  }
  return true;
}

bool StreamReaderBase::send_unsent_text() {
  if (!unsent_in_) return !ended_;
  const std::string& text = *std::exchange(unsent_in_, nullptr);
  return send_text(std::string_view(text).substr(unsent_from_));
}

void StreamReaderBase::send_error(std::string message) {
  send(stream_event::Error{std::move(message)});
  ended_ = true;
}

bool StreamReaderBase::add_arguments(std::string& arguments, std::string_view piece) {
  if (!count_arguments(piece.size())) return false;
  arguments += piece;
  return true;
}

bool StreamReaderBase::count_arguments(std::size_t bytes) {
  if (bytes > kMaxToolArgumentBytes - argument_bytes_) {
    send_error(fmt::format("the provider sent tool call arguments larger than {} MiB", kMaxToolArgumentBytes >> 20));
    return false;
  }
  argument_bytes_ += bytes;
  return true;
}

bool StreamReaderBase::read_same_line(std::string_view payload, std::string& reply_text) {
  // Reasoning goes out as it comes; text is decoded straight onto the reply's text.
  const bool reasoning = delta_lines_.same_line_is_reasoning();
  std::string thinking;
  std::string& text = reasoning ? thinking : reply_text;
  const std::size_t at = text.size();
  if (!delta_lines_.read_same_line(payload, text)) {
    text.resize(at);
    // What the caller reads next may add to the reply's text: what waits leaves before it.
    send_unsent_text();
    return false;
  }
  ++events_seen_;
  mark_delta();
  if (reasoning) {
    send(stream_event::ThinkingDelta{std::move(thinking)});
  } else if (!text_sink_) {
    send_text(std::string_view(reply_text).substr(at));
  } else if (!unsent_in_) {
    // With a text sink, the text waits to leave with the rest read from the same bytes.
    unsent_in_ = &reply_text;
    unsent_from_ = at;
  }
  return true;
}

void StreamReaderBase::mark_delta() {
  if (!fed_at_) fed_at_ = MonotonicClock::now();
  if (!first_delta_) first_delta_ = fed_at_;
  last_delta_ = fed_at_;
}

std::optional<Timing> StreamReaderBase::timing() const {
  if (!first_delta_) return std::nullopt;
  return Timing{whole_ms(*first_delta_ - start_), whole_ms(*last_delta_ - *first_delta_)};
}

ChatResponse StreamReaderBase::assemble(std::vector<ContentBlock> blocks, StopKind stop, const Usage& usage,
                                        ProviderKind provider) const {
  ChatResponse response;
  response.model = model_;
  response.content = text_of(blocks);
  response.blocks = std::move(blocks);
  response.stop_reason = stop;
  response.usage = usage;
  response.provider = std::move(provider);
  response.timing = timing();
  return response;
}

std::unique_ptr<BodyReader> anthropic_stream_reader(std::string model, MonotonicClock::time_point start,
                                                    std::shared_ptr<Channel<StreamEvent>> events, std::stop_token stop) {
  return std::make_unique<EventStreamReader<AnthropicStreamReader>>(std::move(model), start, std::move(events),
                                                                   std::move(stop));
}

std::unique_ptr<BodyReader> openai_stream_reader(std::string model, MonotonicClock::time_point start,
                                                 std::shared_ptr<Channel<StreamEvent>> events, std::stop_token stop) {
  return std::make_unique<EventStreamReader<OpenAiStreamReader>>(std::move(model), start, std::move(events),
                                                                std::move(stop));
}

}  // namespace quarro::gateway
