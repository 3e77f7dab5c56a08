// Storing a turn in a short conversation against a long one: the cost of append_turn must not grow
// with the conversation. Prints the ratio of the two at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "store/conversations.h"
#include "bench_history.h"
#include "store/turns.h"

namespace {

using namespace quarro::store;

// Messages already in each conversation when the timed appends start.
constexpr int kShort = 100;
constexpr int kLong = 10'000;
constexpr int kAppends = 200;

struct Fixture {
  std::vector<std::string> short_ids;  // one per timed append, so each stays at kShort
  std::string long_id = "long";
  bench::BenchHistory history{[this](const Connection& connection) {
    auto conv = connection.prepare(
        "INSERT INTO conversations (id, title, model, created_at, updated_at, runner, workspace) "
        "VALUES (?1, 'Title', 'model', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 'native', '/tmp')");
    auto msg = connection.prepare(
        "INSERT INTO messages (id, conversation_id, role, content, created_at, model, cost_total, cost_basis, "
        "input_tokens, output_tokens, cache_read_tokens, duration_ms, seq, items) "
        "VALUES (?1, ?2, ?3, ?4, '2025-01-01T00:00:00+00:00', 'model', ?5, 'billed', 100, 20, 5, 1000, ?6, ?7)");
    const std::string content(400, 'x');
    const std::string items = fmt::format(R"([{{"kind":"text","text":"{}"}}])", std::string(800, 'y'));
    auto seed = [&](const std::string& id, int messages) {
      conv->bind(1, id);
      (void)conv->step();
      conv->reset();
      for (int m = 0; m < messages; ++m) {
        const bool user = m % 2 == 0;
        msg->bind(1, fmt::format("{}-{}", id, m));
        msg->bind(2, id);
        msg->bind(3, std::string_view(user ? "user" : "assistant"));
        msg->bind(4, content);
        user ? msg->bind(5, nullptr) : msg->bind(5, 0.01 * m);
        msg->bind(6, m);
        user ? msg->bind(7, nullptr) : msg->bind(7, items);
        (void)msg->step();
        msg->reset();
      }
    };
    // The short ones start two short, and one untimed append brings them to kShort (and the long
    // one to kLong), so the timed appends see a conversation the store has already touched.
    for (int i = 0; i < kAppends; ++i) short_ids.push_back(fmt::format("short-{:04}", i));
    for (const auto& id : short_ids) seed(id, kShort - 2);
    seed(long_id, kLong - 2);
  }};
  SharedDb* db = history.db.get();

  Fixture() {
    for (const auto& id : short_ids) append(id);
    append(long_id);
  }

  void append(const std::string& id) const {
    AppendTurnRequest r;
    r.conversation_id = id;
    r.user_content = "question";
    r.assistant_content = std::string(400, 'a');
    r.model = "model";
    r.cost.total = 0.02;
    r.cost_basis = CostBasis::Billed;
    r.usage.input_tokens = 100;
    r.usage.output_tokens = 20;
    r.duration_ms = 1000;
    auto stored = append_turn(*db, history.folder, r);
    if (!stored || !*stored) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AppendTurn(benchmark::State& state) {
  auto& f = fixture();
  std::size_t next = 0;
  for (auto _ : state) f.append(state.range(0) == kShort ? f.short_ids.at(next++) : f.long_id);
}

BENCHMARK(BM_AppendTurn)->Arg(kShort)->Arg(kLong)->Iterations(kAppends)->Unit(benchmark::kMillisecond);

// Keeps each run's time per append and prints the long-to-short ratio once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) times_[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto short_run = times_.find(fmt::format("BM_AppendTurn/{}/iterations:{}", kShort, kAppends));
    const auto long_run = times_.find(fmt::format("BM_AppendTurn/{}/iterations:{}", kLong, kAppends));
    if (short_run == times_.end() || long_run == times_.end()) return;
    // Wall time includes the commit's sync, which a loaded disk stretches; CPU time is the store's own work.
    const auto [short_real, short_cpu] = short_run->second;
    const auto [long_real, long_cpu] = long_run->second;
    fmt::print("append at {} messages: {:.3f} ms wall, {:.3f} ms CPU; at {} messages: {:.3f} ms wall, {:.3f} ms CPU\n",
               kShort, short_real, short_cpu, kLong, long_real, long_cpu);
    fmt::print("ratio at {} to at {}: {:.2f} wall, {:.2f} CPU (goal: at most 2)\n", kLong, kShort, long_real / short_real,
               long_cpu / short_cpu);
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // wall, CPU
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
