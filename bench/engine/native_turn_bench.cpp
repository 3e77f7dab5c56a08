// What a native turn adds to a stream of small text deltas: the same deltas read bare from the
// provider's channel (the baseline, fed and read as the turn's stream is), the events' JSON alone,
// and a whole turn whose events go through the pump to a sink that drops them. By default it runs the bare stream and the turn in alternating rounds and
// prints their medians and the median of the paired ratios (--rounds=N); any --benchmark_* flag runs
// the Google Benchmark cases instead. --long grows one session on a loopback provider over HTTP to
// 5,000 turns and times its next short turn after 10 and after 5,000 earlier turns beside curl posting
// a body of the same size, and reads the process's memory after 1,000 and 5,000 turns and how much
// it grew per turn. --fresh times the first turn of a fresh session and the next turn of a
// continuing one over HTTP on loopback, from a fake provider in a process of its own, a short reply
// and a 20,000-delta one, each beside curl posting a body of the size that turn sent, against the
// goals ≤1.5× curl + 2 ms and ≤1.5× curl.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/task_runner.h"
#include "fakes/fake_provider.h"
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

// Fills stream channels as a provider's reader does with a reply that comes back to back: from a
// thread that is already running (the reader's task starts on a ready thread), deltas held and
// handed over a channel's worth at a time. A thread started per stream, and deltas sent one by one,
// made the bare stream's own time swing between two levels with where and when the two threads ran.
class DeltaSource {
 public:
  DeltaSource() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~DeltaSource() {
    orders_->close();
    thread_.request_stop();
  }

  gateway::StreamReceiver open() {
    auto channel = std::make_shared<Channel<gateway::StreamEvent>>(gateway::kStreamEventCapacity);
    orders_->send(channel);
    return gateway::StreamReceiver(channel);
  }

 private:
  void run(std::stop_token stop) {
    std::vector<gateway::StreamEvent> held;
    while (auto channel = orders_->recv(stop)) {
      for (std::size_t i = 0; i < kDeltas; ++i) {
        held.emplace_back(ev::TextDelta{kDelta});
        if (held.size() == gateway::kStreamEventCapacity && !(*channel)->send_all(held)) break;
      }
      gateway::ChatResponse reply;
      reply.model = "m";
      reply.content = "done";
      reply.blocks = {gateway::TextBlock{"done"}};
      reply.usage = store::Usage{.input_tokens = 100, .output_tokens = kDeltas};
      held.emplace_back(ev::Done{std::move(reply)});
      (*channel)->send_all(held);
      (*channel)->close();
    }
  }

  std::shared_ptr<Channel<std::shared_ptr<Channel<gateway::StreamEvent>>>> orders_ =
      std::make_shared<Channel<std::shared_ptr<Channel<gateway::StreamEvent>>>>(4);
  std::jthread thread_;
};

DeltaSource& delta_source() {
  static DeltaSource source;
  return source;
}

gateway::StreamReceiver delta_stream() { return delta_source().open(); }

class DeltaProvider final : public gateway::Provider {
 public:
  gateway::ProviderKind kind() const override { return gateway::provider_kind_from_name("bench"); }
  const std::string& label() const override { return label_; }
  std::vector<gateway::ModelInfo> models() const override { return {gateway::ModelInfo{"m", "M"}}; }
  bool is_local() const override { return false; }
  std::expected<std::vector<gateway::ModelInfo>, gateway::GatewayError> discover(std::stop_token) override { return models(); }
  const gateway::Endpoint* endpoint() const override { return nullptr; }
  std::vector<std::pair<std::string, gateway::RateEntry>> discovered_prices() const override { return {}; }
  void note_text_tool_calls(const std::string&) override {}
  gateway::ModelQuirks model_quirks(const std::string&) const override { return {}; }
  std::expected<gateway::ChatResponse, gateway::GatewayError> chat(gateway::ChatRequest, std::stop_token) override {
    return std::unexpected(gateway::GatewayError::other("unused"));
  }
  std::expected<gateway::StreamReceiver, gateway::GatewayError> chat_stream(const gateway::ChatRequest&, std::stop_token,
                                                                         std::optional<std::chrono::steady_clock::time_point>) override {
    return delta_stream();
  }

 private:
  std::string label_ = "Bench";
};

// Drops every event; tells the waiting benchmark when a `done` went by.
class NullSink final : public engine::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    const bool init = payload["event"]["kind"] == "init";
    if (!init && payload["event"]["kind"] != "done") return;
    std::lock_guard lock(mutex_);
    ++(init ? started_ : done_);
    changed_.notify_all();
  }
  void wait_done(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= count; });
  }
  // Until the session's start has come through the pump: its threads are running.
  void wait_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  std::size_t done_ = 0;
};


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

// A native session on the delta provider whose events go through the pump to a NullSink.
class NativeRig {
 public:
  explicit NativeRig(gateway::ProviderHandle provider = std::make_shared<DeltaProvider>())
      : folder_(std::filesystem::temp_directory_path() /
                ("native_turn_bench." + std::to_string(::getpid()) + "." + std::to_string(next_rig()++))) {
    std::filesystem::create_directories(folder_);
    auto factory = store::ConnectionFactory::for_file(folder_ / "quarro.db");
    auto connection = store::open_current_history(*factory);
    if (!connection) {
      error_ = connection.error();
      return;
    }
    db_.emplace(std::move(*connection));
    auto config = engine::native_run_config(
        std::make_shared<RwGuarded<gateway::ProviderList>>(gateway::ProviderList{std::move(provider)}),
        std::make_shared<tools::ToolRegistry>(), gateway::RateTable{gateway::RateMap{}});
    engine::SessionLaunch launch;
    launch.workspace = folder_.string();
    launch.model = "m";
    session_ = engine::start_native(std::move(launch), std::move(config), tasks_);
    tasks_.spawn([this, events = session_->events, db = *db_](std::stop_token stop) {
      engine::pump_harness_events([this] { return &sink_; }, "c", std::nullopt, *events, db, stop);
    });
  }
  ~NativeRig() {
    if (session_) session_->stop->request_stop();
    tasks_.request_stop();
    tasks_.wait_idle();
    std::filesystem::remove_all(folder_);
  }
  const std::string& error() const { return error_; }

  static int& next_rig() {
    static int count = 0;
    return count;
  }

  void wait_started() { sink_.wait_started(); }

  // One whole turn, send to `done`.
  void turn() {
    (void)engine::session_send(session_->input, engine::SessionInput{"go", {}});
    sink_.wait_done(++turns_);
  }

 private:
  std::filesystem::path folder_;
  std::string error_;
  std::optional<store::SharedDb> db_;
  TaskRunner tasks_;
  std::optional<engine::AgentSession> session_;
  NullSink sink_;
  std::size_t turns_ = 0;
};

// The fastest reader of the provider's channel: every ready item per wake-up, as the turn reads it.
void read_bare_stream() {
  auto stream = delta_stream();
  std::size_t bytes = 0;
  std::vector<gateway::StreamEvent> ready;
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  while (stream.recv_ready_until(ready, far)) {
    for (const auto& item : ready)
      if (const auto* delta = std::get_if<ev::TextDelta>(&item)) bytes += delta->text.size();
    ready.clear();
  }
  benchmark::DoNotOptimize(bytes);
}

void BM_BareStream(benchmark::State& state) {
  for (auto _ : state) read_bare_stream();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDeltas));
}
BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NativeTurn(benchmark::State& state) {
  NativeRig rig;
  if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
  for (auto _ : state) rig.turn();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDeltas));
}
BENCHMARK(BM_NativeTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Work>
double millis(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Rounds of one bare stream and one turn, their order swapped every round so that neither always
// runs on a warmer cache.
int run_paired(int rounds) {
  NativeRig rig;
  if (!rig.error().empty()) {
    std::fprintf(stderr, "native_turn_bench: %s\n", rig.error().c_str());
    return 1;
  }
  read_bare_stream();
  rig.turn();
  std::vector<double> bare, native, ratios;
  for (int round = 0; round < rounds; ++round) {
    double b = 0, n = 0;
    if (round % 2) {
      n = millis([&] { rig.turn(); });
      b = millis(read_bare_stream);
    } else {
      b = millis(read_bare_stream);
      n = millis([&] { rig.turn(); });
    }
    bare.push_back(b);
    native.push_back(n);
    ratios.push_back(n / b);
    if (std::getenv("BENCH_TRACE")) std::printf("  round %2d: bare %7.2f ms, turn %7.2f ms\n", round + 1, b, n);
  }
  std::printf("%zu deltas, %d rounds interleaved\n", kDeltas, rounds);
  std::printf("bare stream   median %8.2f ms\n", median(bare));
  std::printf("native turn   median %8.2f ms\n", median(native));
  std::printf("ratio native/bare: median of paired %.2fx (min %.2fx, max %.2fx)\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}

// Kibibytes of one field of /proc/self/smaps_rollup.
long memory_kib(const std::string& field) {
  std::FILE* file = std::fopen("/proc/self/smaps_rollup", "r");
  if (!file) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, file))
    if (std::string_view(line).starts_with(field + ":")) value = std::atol(line + field.size() + 1);
  std::fclose(file);
  return value;
}

// Milliseconds curl took to post `body_file` and read the whole reply, by its own clock.
double curl_ms(const std::string& url, const std::string& body_file) {
  ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-sSN", "-o", "/dev/null", "-w", "%{time_total}", "-H", "content-type: application/json",
               "--data-binary", "@" + body_file, url};
  auto ran = run_process(spec, std::chrono::seconds(60));
  if (!ran || ran->exit_code != 0) return -1;
  return std::atof(ran->out.c_str()) * 1000;
}

// A body of `size` bytes that asks for the stream, as the app's request does: one user message
// padded to size. Written in pieces: a whole padded copy would leave its pages in this process's
// heap and be counted as the app's.
void write_padded_body(const std::string& body_file, std::size_t size) {
  const std::string head = R"({"messages":[{"content":")";
  const std::string tail = R"(","role":"user"}],"model":"m","stream":true})";
  std::FILE* out = std::fopen(body_file.c_str(), "w");
  std::fwrite(head.data(), 1, head.size(), out);
  const std::string piece(64 * 1024, 'x');
  for (std::size_t left = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0; left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    std::fwrite(piece.data(), 1, n, out);
    left -= n;
  }
  std::fwrite(tail.data(), 1, tail.size(), out);
  std::fclose(out);
}

// The fake's streamed reply: `deltas` text deltas, each an event of its own, or all of the text in
// one event.
test::FakeReply streamed_reply(std::size_t deltas, bool one_event) {
  const auto event = [](const std::string& json) { return "data: " + json + "\n\n"; };
  const auto text_event = [&](const std::string& text) {
    return event(R"({"model":"m","choices":[{"delta":{"content":")" + text + R"("}}]})");
  };
  std::string stream;
  std::string words;
  for (std::size_t i = 0; i < deltas; ++i) {
    if (one_event) words += kDelta;
    else stream += text_event(kDelta);
  }
  if (one_event) stream += text_event(words);
  stream += event(R"({"model":"m","choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":120,"completion_tokens":)" +
                  std::to_string(deltas) + "}}");
  stream += "data: [DONE]\n\n";
  return test::FakeReply::sse(stream);
}

// Not on this computer as far as the app can tell, and with no window listed: nothing trims the
// conversation, as with a provider whose window is unknown. `base_url` is the fake's.
gateway::ProviderHandle loopback_provider(const std::string& base_url) {
  gateway::Endpoint endpoint;
  endpoint.id = "far";
  endpoint.label = "Far";
  endpoint.base_url = base_url + "/v1";
  endpoint.auth.kind = gateway::AuthMode::Kind::None;
  endpoint.static_models = {gateway::StaticModel{"m", "M", std::nullopt}};
  return std::make_shared<gateway::HttpEndpointProvider>(endpoint, "");
}
gateway::ProviderHandle loopback_provider(const test::FakeProvider& fake) { return loopback_provider(fake.url()); }

// The fake provider in a process of its own, as a provider is. In the app's process, the fake's
// copies of a megabyte reply, and the pages they fault in and hand back, would be the app's: each
// page handed back interrupts every running thread of the process (a TLB shoot-down), so the fake's
// work would slow the turn beside it but not curl, whose process shares no memory with the fake.
class FakeProcess {
 public:
  // Serves `reply` on /v1/chat/completions. Made while this process runs one thread, so that the
  // forked child holds no lock another thread had.
  explicit FakeProcess(const test::FakeReply& reply) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) {
      for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
      return;
    }
    if (pid_ == 0) {
      // Every other descriptor goes, an earlier fake's command pipe too, which would never see its end.
      const auto [low, high] = std::minmax(to_child[0], from_child[1]);
      ::close_range(3, low - 1, 0);
      ::close_range(low + 1, high - 1, 0);
      ::close_range(high + 1, ~0U, 0);
      serve(reply, to_child[0], from_child[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = ::fdopen(to_child[1], "w");
    answers_ = ::fdopen(from_child[0], "r");
    char line[128] = {};
    if (answers_ && std::fgets(line, sizeof line, answers_)) url_ = std::string(line, std::strcspn(line, "\n"));
  }
  ~FakeProcess() {
    if (commands_) std::fclose(commands_);
    if (answers_) std::fclose(answers_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // "http://127.0.0.1:{port}", empty when the fake did not start.
  const std::string& url() const { return url_; }

  // The size of the body of the last request since the last call; 0 when none came.
  std::size_t take_body_size() {
    char line[64] = {};
    if (std::fputs("size\n", commands_) < 0 || std::fflush(commands_) != 0 || !std::fgets(line, sizeof line, answers_))
      return 0;
    return static_cast<std::size_t>(std::strtoull(line, nullptr, 10));
  }

 private:
  static void serve(const test::FakeReply& reply, int commands, int answers) {
    test::FakeProvider fake;
    fake.set_responder("/v1/chat/completions", [reply](const auto&) { return reply; });
    fake.keep_bodies(false);
    std::FILE* in = ::fdopen(commands, "r");
    std::FILE* out = ::fdopen(answers, "w");
    std::fprintf(out, "%s\n", fake.url().c_str());
    std::fflush(out);
    char line[64];
    while (std::fgets(line, sizeof line, in)) {
      const auto sent = fake.requests();
      fake.forget_requests();
      std::fprintf(out, "%zu\n", sent.empty() ? std::size_t{0} : sent.back().body_size);
      std::fflush(out);
    }
  }

  pid_t pid_ = -1;
  std::FILE* commands_ = nullptr;
  std::FILE* answers_ = nullptr;
  std::string url_;
};

std::string body_file_named(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("native_turn_bench_" + name + "." + std::to_string(::getpid())))
      .string();
}

// The first turn of a fresh session and the next turn of a continuing one over HTTP on loopback,
// a short reply and a 20,000-delta one, each turn beside curl posting a body of the size that turn
// sent (before and after it), both on a connection of their own.
int run_fresh(int rounds) {
  struct Reply {
    const char* label;
    std::size_t deltas;
    double (*goal)(double curl);
    const char* goal_text;
  };
  const Reply replies[] = {
      {"short reply", 50, [](double curl) { return 1.5 * curl + 2; }, "<=1.5x curl + 2 ms"},
      {"20,000-delta reply", kDeltas, [](double curl) { return 1.5 * curl; }, "<=1.5x curl"},
  };
  // Both fakes are made before any thread of this process starts.
  std::vector<std::unique_ptr<FakeProcess>> fakes;
  for (const auto& reply : replies) fakes.push_back(std::make_unique<FakeProcess>(streamed_reply(reply.deltas, false)));
  for (std::size_t which = 0; which < std::size(replies); ++which) {
    const Reply& reply = replies[which];
    FakeProcess& fake = *fakes[which];
    if (fake.url().empty()) {
      std::fprintf(stderr, "native_turn_bench: the fake provider did not start\n");
      return 1;
    }
    const auto provider = loopback_provider(fake.url());
    const std::string url = fake.url() + "/v1/chat/completions";
    NativeRig continuing(provider);
    if (!continuing.error().empty()) {
      std::fprintf(stderr, "native_turn_bench: %s\n", continuing.error().c_str());
      return 1;
    }
    const char* kinds[] = {"fresh", "continuing"};
    std::string bodies[2] = {body_file_named("fresh"), body_file_named("continuing")};
    // The turn just taken, and its body's size written for curl.
    const auto take_body = [&](int kind) {
      const std::size_t size = fake.take_body_size();
      write_padded_body(bodies[kind], size);
      return size;
    };
    const auto fresh_turn = [&] {
      NativeRig rig(provider);
      // As a person's first message comes after the session has started.
      rig.wait_started();
      return millis([&] { rig.turn(); });
    };
    const auto turn = [&](int kind) { return kind == 0 ? fresh_turn() : millis([&] { continuing.turn(); }); };
    for (int kind = 0; kind < 2; ++kind) {
      turn(kind);
      take_body(kind);
      curl_ms(url, bodies[kind]);
    }
    std::printf("%s (%zu deltas), %d rounds interleaved\n", reply.label, reply.deltas, rounds);
    std::vector<double> app[2], curl[2], ratios[2], over_goal[2];
    std::size_t size[2] = {0, 0};
    for (int round = 0; round < rounds; ++round) {
      for (int step = 0; step < 2; ++step) {
        const int kind = round % 2 ? 1 - step : step;
        const double before = curl_ms(url, bodies[kind]);
        const double a = turn(kind);
        size[kind] = take_body(kind);
        const double c = (before + curl_ms(url, bodies[kind])) / 2;
        app[kind].push_back(a);
        curl[kind].push_back(c);
        ratios[kind].push_back(a / c);
        over_goal[kind].push_back(a - reply.goal(c));
      }
    }
    for (int kind = 0; kind < 2; ++kind)
      std::printf("  %-10s turn median %.2f ms, curl of a same-size body (%zu bytes) median %.2f ms, ratio median of "
                  "paired %.2fx (min %.2fx, max %.2fx); goal %s: %s\n",
                  kinds[kind], median(app[kind]), size[kind], median(curl[kind]), median(ratios[kind]),
                  *std::min_element(ratios[kind].begin(), ratios[kind].end()),
                  *std::max_element(ratios[kind].begin(), ratios[kind].end()), reply.goal_text,
                  median(over_goal[kind]) <= 0 ? "met" : "missed");
    for (const auto& body : bodies) std::filesystem::remove(body);
  }
  return 0;
}

int run_long(int rounds) {
  test::FakeProvider fake;
  const auto reply = streamed_reply(50, true);
  fake.set_responder("/v1/chat/completions", [reply](const auto&) { return reply; });
  // The memory read below is the app's: the fake, in the same process, holds no body.
  fake.keep_bodies(false);
  NativeRig rig(loopback_provider(fake));
  if (!rig.error().empty()) {
    std::fprintf(stderr, "native_turn_bench: %s\n", rig.error().c_str());
    return 1;
  }
  const std::string body_file = body_file_named("body");
  std::size_t turns = 0;
  const auto grow_to = [&](std::size_t mark) {
    while (turns < mark) {
      rig.turn();
      if (++turns % 200 == 0) fake.forget_requests();
    }
    fake.forget_requests();
  };
  std::printf("one session grown over HTTP on loopback, %d rounds at each mark\n", rounds);
  long rss_at_1000 = 0;
  double in_use_at_1000 = 0;
  for (const std::size_t mark : {std::size_t{10}, std::size_t{1000}, std::size_t{5000}}) {
    grow_to(mark - 1);
    rig.turn();
    ++turns;
    const auto sent = fake.requests();
    const std::size_t size = sent.empty() ? 0 : sent.back().body_size;
    fake.forget_requests();
    write_padded_body(body_file, size);
    // What the allocator hands out and has not had back, over every arena: the objects alive, apart
    // from the pages the heap keeps around them.
    const auto info = mallinfo2();
    const double in_use = static_cast<double>(info.uordblks + info.hblkhd) / 1024;
    const long rss = memory_kib("Rss");
    std::printf("after %zu turns: request body %zu bytes, RSS %.1f MiB, PSS %.1f MiB, heap in use %.1f MiB\n", mark,
                size, rss / 1024.0, memory_kib("Pss") / 1024.0, in_use / 1024);
    if (mark == 1000) {
      rss_at_1000 = rss;
      in_use_at_1000 = in_use;
    } else if (mark == 5000) {
      std::printf("  from 1,000 to 5,000 turns: RSS %+.2f KiB per turn, heap in use %+.2f KiB per turn\n",
                  static_cast<double>(rss - rss_at_1000) / 4000, (in_use - in_use_at_1000) / 4000);
    }
    if (mark == 1000) continue;
    std::vector<double> app, curl, ratios;
    for (int round = 0; round < rounds; ++round) {
      double a = 0, c = 0;
      if (round % 2) {
        a = millis([&] { rig.turn(); });
        c = curl_ms(fake.url() + "/v1/chat/completions", body_file);
      } else {
        c = curl_ms(fake.url() + "/v1/chat/completions", body_file);
        a = millis([&] { rig.turn(); });
      }
      ++turns;
      fake.forget_requests();
      app.push_back(a);
      curl.push_back(c);
      ratios.push_back(a / c);
    }
    std::printf("  turn median %.2f ms, curl median %.2f ms, ratio median of paired %.2fx (min %.2fx, max %.2fx)\n",
                median(app), median(curl), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  std::filesystem::remove(body_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator's bounds as the app's own main fixes them: the turn's large blocks (a long
  // conversation's request body) come and go as they do in the app.
  hand_large_blocks_straight_back();
  int rounds = 21;
  bool google = false;
  bool long_conversation = false;
  bool fresh = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (arg.starts_with("--benchmark_")) google = true;
    if (arg == "--long") long_conversation = true;
    if (arg == "--fresh") fresh = true;
  }
  if (long_conversation) return run_long(rounds);
  if (fresh) return run_fresh(rounds);
  if (!google) return run_paired(rounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
