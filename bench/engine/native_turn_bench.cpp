// What a native turn adds to a stream of small text deltas: the same deltas read bare from the
// provider's channel, the events' JSON alone, and a whole turn whose events go through the pump to a
// sink that drops them.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/task_runner.h"
#include "engine/event_pump.h"
#include "engine/native_runner.h"
#include "gateway/provider.h"
#include "store/history_db.h"
#include "store/shared_db.h"

namespace {

using namespace quarro;
namespace ev = gateway::stream_event;

constexpr std::size_t kDeltas = 20000;
const std::string kDelta = "a word ";

// Fills a stream channel from a thread of its own, as a provider's reader does.
gateway::StreamReceiver delta_stream() {
  auto channel = std::make_shared<Channel<gateway::StreamEvent>>(gateway::kStreamEventCapacity);
  std::thread([channel] {
    for (std::size_t i = 0; i < kDeltas; ++i)
      if (!channel->send(ev::TextDelta{kDelta})) return;
    gateway::ChatResponse reply;
    reply.model = "m";
    reply.content = "done";
    reply.blocks = {gateway::TextBlock{"done"}};
    reply.usage = store::Usage{.input_tokens = 100, .output_tokens = kDeltas};
    channel->send(ev::Done{std::move(reply)});
    channel->close();
  }).detach();
  return gateway::StreamReceiver(channel);
}

class DeltaProvider final : public gateway::Provider {
 public:
  gateway::ProviderKind kind() const override { return gateway::provider_kind_from_name("bench"); }
  const std::string& label() const override { return label_; }
  std::vector<gateway::ModelInfo> models() const override { return {gateway::ModelInfo{"m", "M"}}; }
  bool is_local() const override { return false; }
  std::expected<std::vector<gateway::ModelInfo>, gateway::GatewayError> discover() override { return models(); }
  const gateway::Endpoint* endpoint() const override { return nullptr; }
  std::vector<std::pair<std::string, gateway::RateEntry>> discovered_prices() const override { return {}; }
  void note_text_tool_calls(const std::string&) override {}
  gateway::ModelQuirks model_quirks(const std::string&) const override { return {}; }
  std::expected<gateway::ChatResponse, gateway::GatewayError> chat(gateway::ChatRequest) override {
    return std::unexpected(gateway::GatewayError::other("unused"));
  }
  std::expected<gateway::StreamReceiver, gateway::GatewayError> chat_stream(gateway::ChatRequest) override {
    return delta_stream();
  }

 private:
  std::string label_ = "Bench";
};

// Drops every event; tells the waiting benchmark when a `done` went by.
class NullSink final : public engine::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    if (payload["event"]["kind"] != "done") return;
    std::lock_guard lock(mutex_);
    ++done_;
    changed_.notify_all();
  }
  void wait_done(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t done_ = 0;
};

void BM_BareStream(benchmark::State& state) {
  for (auto _ : state) {
    auto stream = delta_stream();
    std::size_t bytes = 0;
    while (auto item = stream.recv())
      if (const auto* delta = std::get_if<ev::TextDelta>(&*item)) bytes += delta->text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDeltas));
}
BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The events' JSON alone, as the pump builds it for every delta.
void BM_DeltaEventJson(benchmark::State& state) {
  for (auto _ : state) {
    for (std::size_t i = 0; i < kDeltas; ++i) {
      nlohmann::ordered_json payload;
      payload["id"] = "c";
      payload["event"] = guard::harness_event_to_json(guard::DeltaEvent{kDelta, std::nullopt});
      benchmark::DoNotOptimize(payload);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDeltas));
}
BENCHMARK(BM_DeltaEventJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NativeTurn(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("native_turn_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto factory = store::ConnectionFactory::for_file(folder / "quarro.db");
  auto connection = store::open_current_history(*factory);
  if (!connection) return state.SkipWithError(connection.error().c_str());
  store::SharedDb db(std::move(*connection));

  TaskRunner tasks;
  auto config = engine::native_run_config(
      std::make_shared<RwGuarded<gateway::ProviderList>>(gateway::ProviderList{std::make_shared<DeltaProvider>()}),
      std::make_shared<tools::ToolRegistry>(), gateway::RateTable{gateway::RateMap{}});
  engine::SessionLaunch launch;
  launch.workspace = folder.string();
  launch.model = "m";
  auto session = engine::start_native(std::move(launch), std::move(config), tasks);
  NullSink sink;
  tasks.spawn([&sink, events = session.events, db](std::stop_token stop) {
    engine::pump_harness_events([&sink] { return &sink; }, "c", std::nullopt, *events, db, stop);
  });

  std::size_t turns = 0;
  for (auto _ : state) {
    (void)engine::session_send(session.input, engine::SessionInput{"go", {}});
    sink.wait_done(++turns);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDeltas));
  session.stop->request_stop();
  tasks.request_stop();
  tasks.wait_idle();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_NativeTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
