// Listing 10,000 conversations with 200,000 turns: the whole command path against the bare query.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "store/conversations.h"
#include "bench_history.h"

namespace {

using namespace quarro::store;

constexpr int kConversations = 10'000;
constexpr int kTurnsPerConversation = 20;  // 200,000 turns

struct Fixture {
  bench::BenchHistory history{[](const Connection& connection) {
    auto conv = connection.prepare(
        "INSERT INTO conversations (id, title, model, created_at, updated_at, runner, workspace) "
        "VALUES (?1, 'Title', 'model', '2025-01-01T00:00:00+00:00', ?2, 'native', '/tmp')");
    auto msg = connection.prepare(
        "INSERT INTO messages (id, conversation_id, role, content, created_at, model, cost_total, cost_basis, "
        "input_tokens, output_tokens, cache_read_tokens, duration_ms, seq) "
        "VALUES (?1, ?2, 'assistant', 'text', '2025-01-01T00:00:00+00:00', 'model', ?3, ?4, 100, 20, 5, 1000, ?5)");
    const char* bases[] = {"billed", "api_equivalent", "own_hardware", "unrecorded"};
    for (int c = 0; c < kConversations; ++c) {
      const std::string id = fmt::format("conv-{:05}", c);
      conv->bind(1, id);
      conv->bind(2, fmt::format("2025-01-01T00:00:{:02}+00:00", c % 60));
      (void)conv->step();
      conv->reset();
      for (int t = 0; t < kTurnsPerConversation; ++t) {
        msg->bind(1, fmt::format("{}-{}", id, t));
        msg->bind(2, id);
        msg->bind(3, 0.01 * t);
        msg->bind(4, std::string_view(bases[t % 4]));
        msg->bind(5, t);
        (void)msg->step();
        msg->reset();
      }
    }
  }};
  SharedDb* db = history.db.get();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListConversations(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto list = list_conversations(*f.db);
    if (!list || list->size() != kConversations) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

// The summary query alone: every row stepped and its columns read, no records built.
void BM_RawSummaryQuery(benchmark::State& state) {
  auto& f = fixture();
  const std::string sql = list_summary_sql();
  for (auto _ : state) {
    auto connection = f.db->lock();
    if (!register_summary_functions(**connection)) state.SkipWithError("register failed");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2((*connection)->get(), sql.c_str(), -1, &st, nullptr);
    std::int64_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int col = 0; col < 16; ++col) benchmark::DoNotOptimize(sqlite3_column_text(st, col));
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != kConversations) state.SkipWithError("raw query failed");
  }
}

BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSummaryQuery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
