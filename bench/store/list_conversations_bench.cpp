// Listing 10,000 conversations with 200,000 turns: the whole command path against the bare query.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "store/conversations.h"
#include "bench_history.h"
#include "big_history.h"

namespace {

using namespace quarro::store;

constexpr int kConversations = 10'000;
constexpr int kTurnsPerConversation = 20;  // 200,000 turns

// Both benchmarks and the paired rounds read this one history. The insert results aren't looked at
// here. A short fill shows up later, when a listing or a raw row count differs from
// kConversations.
struct Fixture {
  bench::BenchHistory history{[](const Connection& connection) {
    auto conv = connection.prepare(
        "INSERT INTO conversations (id, title, model, created_at, updated_at, runner, workspace) "
        "VALUES (?1, 'Title', 'model', '2025-01-01T00:00:00+00:00', ?2, 'native', '/tmp')");
    auto msg = connection.prepare(
        "INSERT INTO messages (id, conversation_id, role, content, created_at, model, cost_total, cost_basis, "
        "input_tokens, output_tokens, cache_read_tokens, duration_ms, seq) "
        "VALUES (?1, ?2, 'assistant', 'text', '2025-01-01T00:00:00+00:00', 'model', ?3, ?4, 100, 20, 5, 1000, ?5)");
    // Turn t takes basis t % 4 and costs 0.01 * t, so each conversation has five turns per basis
    // and every cost sum is non-zero. Billed turns 0, 4, 8, 12 and 16 add up to 0.40, and
    // unrecorded turns 3, 7, 11, 15 and 19 to 0.55.
    const char* bases[] = {"billed", "api_equivalent", "own_hardware", "unrecorded"};
    for (int c = 0; c < kConversations; ++c) {
      const std::string id = fmt::format("conv-{:05}", c);
      conv->bind(1, id);
      // Only 60 different times exist: conversations 0 and 60 both get second 00. An order by
      // updated_at therefore meets many ties.
      conv->bind(2, fmt::format("2025-01-01T00:00:{:02}+00:00", c % 60));
      (void)conv->step();
      // A stepped statement must be reset before it can be bound and run again for the next row.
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
  // Borrowed from `history`, which must stay declared above it: members are initialized in
  // declaration order.
  SharedDb* db = history.db.get();
};

Fixture& fixture() {
  // Built on the first call and then shared. The benchmarks call this before their timed loops, so
  // the fill isn't measured, and a `--big` run never builds it.
  static Fixture f;
  return f;
}

void BM_ListConversations(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The list is destroyed at the end of each iteration, so freeing its records is part of the
    // measured time.
    auto list = list_conversations(*f.db);
    if (!list || list->size() != kConversations) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

// The summary query alone: every row stepped and each column read as its own type (text as
// text, counts as integers, costs as floats), no records built.
std::int64_t raw_summary_rows(SharedDb& db, const std::string& sql) {
  auto connection = db.lock();
  // SQLite resolves function names while preparing, so registration comes before the prepare. The
  // -1 can't equal a row count, so callers take it as a failure.
  if (!register_summary_functions(**connection)) return -1;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2((*connection)->get(), sql.c_str(), -1, &st, nullptr);
  std::int64_t rows = 0;
  // An error ends this loop just as the last row does. If the prepare failed, `st` is still null,
  // the step returns no row and the count is 0. Callers notice either case by comparing the count.
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The three loops together read columns 0 to 15 once each. The indexes follow the column order
    // of the summary query, so a column added or moved there has to be matched here.
    for (int col : {0, 1, 2, 3, 4, 5, 15}) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, col));
      // Asked for after the text, since fetching the text may convert the value and the byte count
      // then belongs to the converted form.
      benchmark::DoNotOptimize(sqlite3_column_bytes(st, col));
    }
    for (int col : {6, 11, 12, 13, 14}) benchmark::DoNotOptimize(sqlite3_column_int64(st, col));
    for (int col : {7, 8, 9, 10}) benchmark::DoNotOptimize(sqlite3_column_double(st, col));
    ++rows;
  }
  // Finalized while `connection` is still in scope, so the statement never outlives the hold on
  // the database.
  sqlite3_finalize(st);
  return rows;
}

void BM_RawSummaryQuery(benchmark::State& state) {
  auto& f = fixture();
  const std::string sql = list_summary_sql();
  for (auto _ : state)
    if (raw_summary_rows(*f.db, sql) != kConversations) state.SkipWithError("raw query failed");
}

BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSummaryQuery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The load drifts between the runs above: the listing and the bare query also run side by side,
// round after round, and the median of the rounds' ratios is printed.
void print_paired_ratio(int rounds) {
  auto& f = fixture();
  const std::string sql = list_summary_sql();
  std::vector<double> ratios;
  // Runs rounds + 1 passes and drops round 0 as a warm-up: 21 rounds make 22 passes and 21 ratios.
  for (int round = 0; round <= rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto list = list_conversations(*f.db);
    // Ends the listing's span and starts the query's. `list` lives until the end of the round, so
    // freeing it counts in neither, unlike in BM_ListConversations.
    const auto listed = std::chrono::steady_clock::now();
    const auto rows = raw_summary_rows(*f.db, sql);
    const auto queried = std::chrono::steady_clock::now();
    if (!list || list->size() != kConversations || rows != kConversations) {
      fmt::print(stderr, "the listing or the bare query failed\n");
      return;
    }
    if (round > 0) ratios.push_back(std::chrono::duration<double>(listed - start) / (queried - listed));
  }
  // The median and the printed range both depend on this order: with 21 ratios the median is index
  // 10. `rounds` must be at least 1, or there is nothing to index.
  std::sort(ratios.begin(), ratios.end());
  fmt::print("paired rounds: median list_conversations / bare summary query: {:.2f}x over {} rounds ({:.2f}x to {:.2f}x)\n",
             ratios[ratios.size() / 2], ratios.size(), ratios.front(), ratios.back());
}

// `--big`: the whole listing of the 1 GB history against the sqlite3 shell's grouped query over its
// messages (the summary query with plain sums), round after round. Pin it: `taskset -c 2,3 ... --big`.
int big_list_ratio(int rounds) {
  namespace fs = std::filesystem;
  // The first run may spend a long time here building the history, before any timing starts.
  const fs::path folder = bench::big_history_folder();
  // Opened without a key, as it was when filled. The shell command below passes none either.
  auto connection = open_db_with_key(folder / "quarro.db", std::nullopt);
  if (!connection || !run_migrations(*connection)) return 1;
  SharedDb db(std::move(*connection));
  // The output is discarded, but the shell still formats every row. Its time also includes
  // starting the process and opening the database, which the listing's time doesn't.
  const std::string shell = fmt::format(
      "sqlite3 '{}' \"SELECT c.id, c.title, c.model, c.created_at, c.updated_at, c.workspace, COUNT(m.id), "
      "COALESCE(SUM(CASE WHEN m.cost_basis = 'billed' THEN m.cost_total ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN m.cost_basis = 'api_equivalent' THEN m.cost_total ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN m.cost_basis = 'own_hardware' THEN m.cost_total ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN m.cost_basis IS NULL OR m.cost_basis = 'unrecorded' THEN m.cost_total ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN m.role = 'assistant' AND m.cost_total IS NULL THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(m.input_tokens + m.output_tokens + COALESCE(m.cache_read_tokens, 0) + "
      "COALESCE(m.cache_write_tokens, 0)), 0), COALESCE(SUM(m.duration_ms), 0), COALESCE(SUM(m.output_tokens), 0), "
      "c.runner FROM conversations c LEFT JOIN messages m ON m.conversation_id = c.id GROUP BY c.id "
      "ORDER BY c.updated_at DESC\" > /dev/null",
      (folder / "quarro.db").string());
  std::vector<double> ratios, ours, theirs;
  for (int round = 0; round <= rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto list = list_conversations(db);
    const auto listed = std::chrono::steady_clock::now();
    const int status = std::system(shell.c_str());
    const auto queried = std::chrono::steady_clock::now();
    // The status is non-zero when the query fails and also when sqlite3 can't be started, so a
    // missing shell ends the run instead of giving a very short time.
    if (!list || list->size() != bench::kBigConversations || status != 0) {
      fmt::print(stderr, "the listing or the shell's query failed\n");
      return 1;
    }
    if (round == 0) continue;  // the page cache warmed alike
    ours.push_back(std::chrono::duration<double>(listed - start).count());
    theirs.push_back(std::chrono::duration<double>(queried - listed).count());
    ratios.push_back(ours.back() / theirs.back());
  }
  // Each vector is sorted on its own, which breaks the pairing by round. The ratios had to be
  // taken before this, and their median need not equal the ratio of the two median times.
  for (auto* v : {&ratios, &ours, &theirs}) std::sort(v->begin(), v->end());
  fmt::print("{:.2f} GB history, {} conversations: list_conversations {:.1f} ms, sqlite3 shell GROUP BY {:.1f} ms "
             "(medians of {} rounds); median ratio {:.3f}x ({:.3f}x to {:.3f}x)\n",
             static_cast<double>(fs::file_size(folder / "quarro.db")) / 1e9, bench::kBigConversations,
             ours[ours.size() / 2] * 1e3, theirs[theirs.size() / 2] * 1e3, rounds, ratios[ratios.size() / 2],
             ratios.front(), ratios.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Recognized only as the sole argument, and handled before the benchmark library sees the
  // command line. With other arguments beside it, the normal run goes ahead.
  if (argc == 2 && std::string(argv[1]) == "--big") return big_list_ratio(5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs whatever benchmarks a filter selected, building the fixture itself if none of them did.
  print_paired_ratio(21);
  return 0;
}
