// How long the window's thread waits in submit() just after a burst of work has ended, while the
// burst's freed memory is handed back: the moment a click arrives once the app has gone quiet.
#include <array>
#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/task_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kParkedFor{100};
constexpr std::size_t kBlock = 4096;
constexpr int kThreads = 4;

// Each task of the burst fills its thread's heap with `megabytes` of small blocks and frees all but
// the last, which keeps the freed space below the heap's top: only a trim hands it back.
void burst(quarro::TaskRunner& runner, std::size_t megabytes, std::array<std::unique_ptr<char[]>, kThreads>& kept) {
  std::latch done(kThreads);
  for (int t = 0; t < kThreads; ++t)
    runner.spawn([&, t](std::stop_token) {
      std::vector<std::unique_ptr<char[]>> blocks(megabytes * 1024 * 1024 / kBlock / kThreads);
      for (auto& block : blocks) {
        block = std::make_unique<char[]>(kBlock);
        block[0] = 1;
      }
      kept[t] = std::move(blocks.back());
      done.count_down();
    });
  done.wait();
}

void SubmitJustAfterABurstEnds(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  quarro::TaskRunner runner(quarro::TaskRunner::kMaxRequests, kParkedFor);
  std::array<std::unique_ptr<char[]>, kThreads> kept;
  for (auto _ : state) {
    burst(runner, megabytes, kept);
    // The burst's threads park, then end once their wait is over; the last one trims.
    std::this_thread::sleep_for(kParkedFor + 2ms);
    std::latch ran(1);
    const auto start = Clock::now();
    runner.submit([&](std::stop_token) { ran.count_down(); }, [](const std::string&) {});
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ran.wait();
    runner.wait_idle();
  }
}
BENCHMARK(SubmitJustAfterABurstEnds)->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
