// The room-making of one step in a long session of tool calls, once its old results have been
// replaced by stubs and each new step brings it just over the window again: the compaction against
// one size estimate of the same transcript, the least it must read. Both per transcript of N calls.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/context.h"

namespace {

using namespace quarro;
using gateway::Message;
using gateway::Role;

// `exchanges` Read calls after one user message, each answered by 1,000 bytes.
std::vector<Message> reads(std::size_t exchanges) {
  std::vector<Message> messages = {Message{Role::User, {gateway::TextBlock{"go"}}}};
  for (std::size_t i = 0; i < exchanges; ++i) {
    const std::string id = "call_" + std::to_string(i);
    messages.push_back(Message{Role::Assistant,
                               {gateway::ToolUseBlock{id, "Read", {{"file_path", "src/file-" + std::to_string(i) + ".cpp"}}}}});
    messages.push_back(Message{Role::User, {gateway::ToolResultBlock{id, std::string(1000, 'r'), false}}});
  }
  return messages;
}

// A window a quarter of the transcript's size: most results are stubs once the session has run a while.
engine::ContextWindow quarter_window(const std::vector<Message>& messages) {
  return {static_cast<std::uint32_t>(engine::estimate_tokens(messages, 4.0) / 4), engine::ContextWindow::Source::Model};
}

void BM_CompactionInASteadySession(benchmark::State& state) {
  auto settled = reads(static_cast<std::size_t>(state.range(0)));
  const auto window = quarter_window(settled);
  engine::compact_tool_results(settled, window, 0, 4.0);
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = settled;
    // The next step's new call and its full result put it over the window again.
    messages.push_back(Message{Role::Assistant, {gateway::ToolUseBlock{"next", "Read", {{"file_path", "next.cpp"}}}}});
    messages.push_back(Message{Role::User, {gateway::ToolResultBlock{"next", std::string(1000, 'r'), false}}});
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine::compact_tool_results(messages, window, 0, 4.0));
  }
}
BENCHMARK(BM_CompactionInASteadySession)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_OneSizeEstimate(benchmark::State& state) {
  const auto messages = reads(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::estimate_messages_size(messages));
}
BENCHMARK(BM_OneSizeEstimate)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
