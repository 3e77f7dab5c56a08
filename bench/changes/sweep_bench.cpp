// A change sweep of a 20,000-file repository with 50 changed files, beside `git status --porcelain`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/process.h"
#include "changes/change_set.h"
#include "changes/watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace quarro;

constexpr int kFiles = 20000;
constexpr int kChanged = 50;

void run_git(const fs::path& folder, std::vector<std::string> args) {
  ProcessSpec spec{.program = "git", .args = {"-C", folder.string()}, .env = std::nullopt, .cwd = std::nullopt};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto out = run_process(spec, std::chrono::minutes(5));
  if (!out || out->exit_code != 0) {
    fmt::print(stderr, "git {} failed\n", fmt::join(args, " "));
    std::exit(1);
  }
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Built once: a committed tree of kFiles files, a baseline, then kChanged files edited.
struct Workspace {
  fs::path top = fs::temp_directory_path() / fmt::format("quarro-sweep-bench-{}", ::getpid());
  fs::path repo = top / "repo";
  std::vector<changes::Baseline> baselines;
  changes::PathChecks checks;

  Workspace() {
    ::setenv("QUARRO_DATA_DIR", (top / "data").c_str(), 1);
    for (int i = 0; i < kFiles; ++i)
      write(repo / fmt::format("d{:03}/f{:05}.txt", i % 200, i), fmt::format("line one {}\nline two\n", i));
    run_git(repo, {"init", "-q"});
    run_git(repo, {"add", "-A"});
    run_git(repo, {"-c", "user.email=b@e", "-c", "user.name=b", "commit", "-q", "-m", "start"});
    checks.confine = [](const fs::path& root, const fs::path& path) -> std::expected<fs::path, std::string> {
      return root / path;
    };
    checks.classify_sensitive = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    baselines = *changes::take_baselines(repo.string(), checks);
    for (int i = 0; i < kChanged; ++i)
      write(repo / fmt::format("d{:03}/f{:05}.txt", i % 200, i * 397), fmt::format("changed {}\n", i));
  }
  ~Workspace() { fs::remove_all(top); }
};

Workspace& workspace() {
  static Workspace built;
  return built;
}

void BM_Sweep(benchmark::State& state) {
  auto& ws = workspace();
  for (auto _ : state) {
    changes::ChangeLedger ledger;
    auto outcome = changes::sweep_changes(ws.repo.string(), ws.baselines, ws.baselines, ledger, ws.checks);
    if (!outcome || outcome->recorded != kChanged) state.SkipWithError("the sweep did not record every change");
  }
}

void BM_GitStatusPorcelain(benchmark::State& state) {
  auto& ws = workspace();
  for (auto _ : state) run_git(ws.repo, {"status", "--porcelain"});
}

BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
