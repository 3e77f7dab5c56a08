// Throughput of both stream readers over a 50 MB recorded stream, against parsing the same event
// payloads with the JSON library alone, and the time of a reply of many small deltas.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/stream_readers.h"

namespace {

using namespace quarro::gateway;

// Builds event streams in memory and feeds them to the readers in transfer-sized pieces, reporting
// bytes per second. The two large streams are made once and shared between the reader runs and the
// JSON-only runs, so both work on the same events. The small-delta run builds its own body and
// goes through a channel, which it empties after the reader is gone.
constexpr std::size_t kStreamBytes = 50 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 16 * 1024;  // what libcurl hands over at most per call

struct Recorded {
  std::string body;
  std::vector<std::string> payloads;
};

// Appends whole events until the body reaches kStreamBytes, so it ends less than one event above
// it. Each payload is also kept without its "data: " framing, which lets json_only parse exactly
// the JSON the reader sees.
Recorded record(bool anthropic) {
  Recorded r;
  const std::string text = "Ein Stück Text — with some words, 漢字, and an emoji 🚀 to keep the decoder honest. ";
  std::size_t i = 0;
  while (r.body.size() < kStreamBytes) {
    nlohmann::json event;
    if (anthropic) {
      event = {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
    } else {
      event = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", "m"},
               {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
    }
    std::string payload = event.dump();
    r.body += (anthropic ? "event: content_block_delta\n" : "") + std::string("data: ") + payload + "\n\n";
    r.payloads.push_back(std::move(payload));
    ++i;
  }
  return r;
}

// The first call builds both streams, whichever is asked for; callers fetch theirs before the
// timed loop so that this cost stays out of the result.
const Recorded& recorded(bool anthropic) {
  static const Recorded a = record(true);
  static const Recorded o = record(false);
  return anthropic ? a : o;
}

template <class Reader>
void run_reader(benchmark::State& state, bool anthropic) {
  const Recorded& r = recorded(anthropic);
  for (auto _ : state) {
    std::size_t events = 0;
    Reader reader("m", MonotonicClock::now(), [&](StreamEvent&&) {
      ++events;
      return true;
    });
    // Pieces are cut by byte count, so an event or a multi-byte character may be split between two
    // calls. substr shortens the last piece: 52,428,800 bytes make 3,200 full pieces, and any
    // excess goes into one more.
    for (std::size_t at = 0; at < r.body.size(); at += kChunkBytes) {
      reader.feed(std::string_view(r.body).substr(at, kChunkBytes));
    }
    reader.finish();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.body.size()));
}

void json_only(benchmark::State& state, bool anthropic) {
  const Recorded& r = recorded(anthropic);
  for (auto _ : state) {
    for (const auto& payload : r.payloads) {
      // With false as the third argument, bad JSON gives a discarded value instead of an
      // exception.
      auto value = nlohmann::json::parse(payload, nullptr, false);
      benchmark::DoNotOptimize(value);
    }
  }
  // Counts the full body although only the payloads are parsed, so the rate compares directly with
  // the reader's over the same stream.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.body.size()));
}

void BM_AnthropicReader(benchmark::State& state) { run_reader<AnthropicStreamReader>(state, true); }
void BM_AnthropicJsonOnly(benchmark::State& state) { json_only(state, true); }
void BM_OpenAiReader(benchmark::State& state) { run_reader<OpenAiStreamReader>(state, false); }
void BM_OpenAiJsonOnly(benchmark::State& state) { json_only(state, false); }

// A reply of 20,000 deltas of a few words each, as the transfer hands it to the reader: there the
// cost of each delta counts, not of each byte.
void BM_OpenAiSmallDeltas(benchmark::State& state) {
  std::string body;
  // Each event is 65 bytes, so the body is 1,300,014 bytes with the closing line and goes out in
  // 80 pieces of about 252 deltas each.
  for (int i = 0; i < 20000; ++i) body += "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"a word \"}}]}\n\n";
  body += "data: [DONE]\n\n";
  for (auto _ : state) {
    auto events = std::make_shared<quarro::Channel<StreamEvent>>(kStreamEventCapacity);
    auto reader = openai_stream_reader("m", MonotonicClock::now(), events);
    for (std::size_t at = 0; at < body.size() && reader->read(std::string_view(body).substr(at, kChunkBytes)) != BodyRead::Enough;
         at += kChunkBytes) {
    }
    // Must come before the drain, whose loop runs until recv has nothing more to give; on an open
    // channel it would not end.
    reader.reset();  // closes the events
    std::size_t taken = 0;
    while (events->recv()) ++taken;
    benchmark::DoNotOptimize(taken);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_AnthropicReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicJsonOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiJsonOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiSmallDeltas)->Unit(benchmark::kMillisecond);

}  // namespace
