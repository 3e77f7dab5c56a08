// How long telling a variable's secret by its value takes on hostile values: 1 KiB and 128 KiB of
// one repeated piece ("@" for bare logins, "eyJ" for tokens, "a=" for named settings, "sk-" for known
// prefixes), against the same size of plain letters. Every command's environment is read this way,
// so the time must grow with the value's size, not with its square: compare the 128 KiB rows with
// 128 times the 1 KiB ones.
// Usage: secret_variables_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <string>

#include "tools/secret_variables.h"

namespace {

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string value;
  value.reserve(bytes + piece.size());
  while (value.size() < bytes) value += piece;
  value.resize(bytes);
  return value;
}

void read_value(benchmark::State& state, std::string_view piece) {
  const std::string value = repeated(piece, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quarro::tools::holds_secret("QUARRO_BENCH_VALUE", value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Plain(benchmark::State& state) { read_value(state, "a"); }
void BareLogins(benchmark::State& state) { read_value(state, "@"); }
void Tokens(benchmark::State& state) { read_value(state, "eyJ"); }
void NamedSettings(benchmark::State& state) { read_value(state, "a="); }
void KnownPrefixes(benchmark::State& state) { read_value(state, "sk-"); }
void Logins(benchmark::State& state) { read_value(state, "a:b@"); }

constexpr std::int64_t kSmall = 1 << 10, kLarge = 128 << 10;
BENCHMARK(Plain)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BareLogins)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(Tokens)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(NamedSettings)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(KnownPrefixes)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(Logins)->Arg(kSmall)->Arg(kLarge);

}  // namespace

BENCHMARK_MAIN();
