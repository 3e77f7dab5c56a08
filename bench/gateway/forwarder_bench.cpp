// A routed agent program's model call, straight to the fake provider beside the same call through the
// session's forwarder: request sent to the last byte of the streamed reply read, as the program waits
// for it, for a short reply and one of 20,000 deltas. The ratio of each pair is the forwarder's cost.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.h"
#include "gateway/http_client.h"
#include "gateway/model_forwarder.h"

namespace {

using namespace quarro;
using nlohmann::json;

// Prepares one server-sent-event reply as a string, serves it from a fake provider at /v1/messages
// and times a client that posts a request and reads the answer to its end. Both benchmarks go
// through model_call, whose flag decides whether a forwarder stands between client and provider.
// Setup runs before the timed loop, and the length of the prepared string is the measure of a
// whole reply.
std::string reply_body(int deltas) {
  const auto event = [](const json& value) {
    return "event: " + value["type"].get<std::string>() + "\ndata: " + value.dump() + "\n\n";
  };
  std::string body = event({{"type", "message_start"},
                            {"message", {{"id", "msg"}, {"model", "claude-bench"}, {"usage", {{"input_tokens", 120}, {"output_tokens", 1}}}}}});
  for (int i = 0; i < deltas; ++i)
    body += event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "a word "}}}});
  body += event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", deltas}}}});
  body += event({{"type", "message_stop"}});
  return body;
}

void model_call(benchmark::State& state, bool forwarded) {
  test::FakeProvider fake;
  fake.keep_bodies(false);
  const std::string body = reply_body(static_cast<int>(state.range(0)));
  fake.set_responder("/v1/messages", [&](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
    return test::FakeReply::sse(body, 16 * 1024);
  });
  std::shared_ptr<gateway::ModelForwarder> forwarder;
  if (forwarded) forwarder = *gateway::ModelForwarder::start({fake.url(), {{"x-api-key", "k"}}});
  const std::string url = (forwarder ? forwarder->base_url() : fake.url()) + "/v1/messages";
  const auto client = gateway::streaming_http_client();
  const std::string request_body = json{{"model", "claude-bench"}, {"stream", true}, {"messages", json::array()}}.dump();
  std::size_t bytes = 0;
  for (auto _ : state) {
    gateway::HttpRequest request;
    request.url = url;
    request.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}, {"x-api-key", "k"}};
    request.body = quarro::LargeText(request_body);
    auto reply = client.open(std::move(request));
    if (!reply) {
      // SkipWithError only marks the run as failed; the return is what leaves the loop.
      state.SkipWithError(reply.error().c_str());
      return;
    }
    auto read = reply->body.read_all();
    // A reply cut short would take less time to read and flatter the result, so any length other
    // than the prepared one ends the run.
    if (!read || read->size() != body.size()) {
      state.SkipWithError("the reply did not come whole");
      return;
    }
    bytes += read->size();
    if (forwarder) forwarder->take_served();
    fake.forget_requests();
  }
  // The sum already covers all iterations, so it is not multiplied by their count.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ModelCallStraight(benchmark::State& state) { model_call(state, false); }
void BM_ModelCallForwarded(benchmark::State& state) { model_call(state, true); }

// Real time is needed because the client mostly waits for the reply, and CPU time of this thread
// would leave that waiting out.
BENCHMARK(BM_ModelCallStraight)->Arg(50)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelCallForwarded)->Arg(50)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
