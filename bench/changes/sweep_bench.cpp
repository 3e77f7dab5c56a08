// A change sweep of a 20,000-file repository with 50 changed files, beside `git status --porcelain`;
// then, in a process of its own, a session's start and a turn writing one file in a 200,000-file one,
// its sweeps apart and whole, from the message's send to its `done`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/process.h"
#include "base/task_runner.h"
#include "changes/change_set.h"
#include "changes/change_sweeper.h"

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

fs::path changed_file(const fs::path& repo, int i) { return repo / fmt::format("d{:03}/f{:05}.txt", i % 200, i * 397); }

// The i-th of a round's files when each round edits other committed files than the last.
fs::path committed_file(const fs::path& repo, int round, int i) {
  const int file = (round * kChanged + i + 1) * 131 % kFiles;
  return repo / fmt::format("d{:03}/f{:05}.txt", file % 200, file);
}

// Built once: a committed tree of kFiles files, a baseline, then kChanged files edited. With an
// attributes file, a sweep asks git which changed files it would convert before storing them.
struct Workspace {
  fs::path top;
  fs::path repo = top / "repo";
  fs::path data = top / "data";
  std::vector<changes::Baseline> baselines;
  changes::PathChecks checks;

  explicit Workspace(bool attributes = false)
      : top(fs::temp_directory_path() /
            fmt::format("quarro-sweep-bench-{}{}", ::getpid(), attributes ? "-attributes" : "")) {
    fs::create_directories(data);
    if (attributes) write(repo / ".gitattributes", "*.bin binary\n");
    for (int i = 0; i < kFiles; ++i)
      write(repo / fmt::format("d{:03}/f{:05}.txt", i % 200, i), fmt::format("line one {}\nline two\n", i));
    run_git(repo, {"init", "-q"});
    run_git(repo, {"add", "-A"});
    run_git(repo, {"-c", "user.email=b@e", "-c", "user.name=b", "commit", "-q", "-m", "start"});
    checks.confine = [](const fs::path& root, const fs::path& path) -> std::expected<fs::path, std::string> {
      return root / path;
    };
    checks.classify_sensitive = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    baselines = *changes::take_baselines(repo.string(), data, checks);
    for (int i = 0; i < kChanged; ++i) write(changed_file(repo, i), fmt::format("changed {}\n", i));
  }
  ~Workspace() { fs::remove_all(top); }
};

Workspace& workspace(bool attributes = false) {
  static Workspace plain;
  if (!attributes) return plain;
  static Workspace with_attributes(true);
  return with_attributes;
}

// Sweeps as one session's watcher does: each sweep finds the same kChanged files edited anew
// since the one before, and compares against the session's start and its last sweep.
void BM_Sweep(benchmark::State& state) {
  auto& ws = workspace();
  changes::SessionIndexes indexes;
  std::vector<changes::Baseline> latest = ws.baselines;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < kChanged; ++i)
      write(changed_file(ws.repo, i), fmt::format("changed {} in round {}\n", i, round));
    changes::ChangeLedger ledger;
    state.ResumeTiming();
    auto outcome =
        changes::sweep_changes(ws.repo.string(), ws.data, ws.baselines, latest, ledger, ws.checks, &indexes);
    if (!outcome || outcome->recorded != kChanged) state.SkipWithError("the sweep did not record every change");
    if (outcome) latest = outcome->baselines;
  }
}

// A session's first sweep: no kept index yet, so it builds one from the project's.
void BM_FirstSweep(benchmark::State& state) {
  auto& ws = workspace();
  for (auto _ : state) {
    changes::ChangeLedger ledger;
    auto outcome = changes::sweep_changes(ws.repo.string(), ws.data, ws.baselines, ws.baselines, ledger, ws.checks);
    if (!outcome || outcome->recorded != kChanged) state.SkipWithError("the sweep did not record every change");
  }
}

void BM_GitStatusPorcelain(benchmark::State& state) {
  auto& ws = workspace();
  for (auto _ : state) run_git(ws.repo, {"status", "--porcelain"});
}

BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirstSweep)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The machine's load drifts between the runs above, so each sweep is also timed right beside a
// `git status --porcelain`, round after round; the median of the rounds' ratios is printed.
// Without a session's kept indexes every sweep is a first sweep, building its index from the project's.
// `edits` files are written anew before each round; with none, each sweep after the first finds
// nothing changed. With `other_files`, each round edits committed files no earlier round touched.
void print_paired_ratio(int rounds, bool keep_indexes, int edits = kChanged, bool attributes = false,
                        bool other_files = false) {
  auto& ws = workspace(attributes);
  changes::SessionIndexes indexes;
  std::vector<changes::Baseline> latest = ws.baselines;
  std::vector<double> ratios, sweep_ms, status_ms;
  for (int round = 0; round <= rounds; ++round) {
    for (int i = 0; i < edits; ++i)
      write(other_files ? committed_file(ws.repo, round, i) : changed_file(ws.repo, i),
            fmt::format("changed {} in paired round {}\n", i, round));
    changes::ChangeLedger ledger;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = changes::sweep_changes(ws.repo.string(), ws.data, ws.baselines, latest, ledger, ws.checks,
                                          keep_indexes ? &indexes : nullptr);
    const auto swept = std::chrono::steady_clock::now();
    run_git(ws.repo, {"status", "--porcelain"});
    const auto statused = std::chrono::steady_clock::now();
    // The first round also finds the workspace's own changes since its baselines.
    const int expected = round > 0 ? edits : other_files ? kChanged + edits : kChanged;
    if (!outcome || outcome->recorded != static_cast<std::uint64_t>(expected)) {
      fmt::print(stderr, "the sweep did not record every change\n");
      return;
    }
    latest = outcome->baselines;
    if (round == 0) continue;
    ratios.push_back(std::chrono::duration<double>(swept - start) / (statused - swept));
    sweep_ms.push_back(std::chrono::duration<double, std::milli>(swept - start).count());
    status_ms.push_back(std::chrono::duration<double, std::milli>(statused - swept).count());
  }
  std::sort(ratios.begin(), ratios.end());
  fmt::print("paired rounds{}{}{}{}: median sweep / git status --porcelain: {:.2f}x over {} rounds ({:.2f}x to {:.2f}x; "
             "medians {:.1f} ms / {:.1f} ms)\n",
             keep_indexes ? "" : " without kept indexes (first sweeps)", edits == 0 ? ", nothing changed" : "",
             attributes ? ", attributes file" : "", other_files ? ", other files each round" : "",
             ratios[ratios.size() / 2], ratios.size(), ratios.front(), ratios.back(), median(sweep_ms),
             median(status_ms));
}

constexpr int kLargeFiles = 200000;

fs::path large_file(const fs::path& repo, int i) { return repo / fmt::format("d{:04}/f{:06}.txt", i % 1000, i); }

// A 200,000-file repository, made in a process that has run nothing else, so that no earlier round's
// caches or memory weigh on it. Each round, beside a `git status --porcelain` right after it: a
// session's start (its baselines), then the turn's sweep after it wrote one committed file anew, the
// session's first, with the indexes it keeps; then the next turn's start with nothing changed, the
// sweep that takes the person's changes into the baseline, with those indexes. Then a running
// session's Write turns as a person waits for them, beside a status each: from the send (its opening
// sweep asked for beside the model's answer, here instant) through the Write, which waits for that
// sweep, to the final count ahead of `done`.
// A committed repository of kLargeFiles files in 1,000 folders.
void make_large_repository(const fs::path& repo) {
  for (int i = 0; i < kLargeFiles; ++i) write(large_file(repo, i), fmt::format("line one {}\nline two\n", i));
  run_git(repo, {"init", "-q"});
  // No gc left running in the background to race the rounds and the removal.
  run_git(repo, {"config", "gc.auto", "0"});
  run_git(repo, {"add", "-A"});
  run_git(repo, {"-c", "user.email=b@e", "-c", "user.name=b", "commit", "-q", "-m", "start"});
}

int print_large_repository(int rounds) {
  const fs::path top = fs::temp_directory_path() / fmt::format("quarro-sweep-bench-large-{}", ::getpid());
  const fs::path repo = top / "repo", data = top / "data";
  fs::create_directories(data);
  make_large_repository(repo);
  changes::PathChecks checks;
  checks.confine = [](const fs::path& root, const fs::path& path) -> std::expected<fs::path, std::string> {
    return root / path;
  };
  checks.classify_sensitive = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  using Clock = std::chrono::steady_clock;
  std::vector<double> start_ratios, turn_ratios, next_ratios, start_ms, turn_ms, next_ms, status_ms;
  std::error_code ignored;
  const auto status = [&] {
    const auto began = Clock::now();
    run_git(repo, {"status", "--porcelain"});
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  };
  // One round unmeasured: the first status writes git's index afresh.
  for (int round = 0; round <= rounds; ++round) {
    const auto began = Clock::now();
    auto baselines = changes::take_baselines(repo.string(), data, checks);
    const double started = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    const double status_after_start = status();
    if (!baselines) {
      fmt::print(stderr, "the session's baselines could not be taken\n");
      fs::remove_all(top, ignored);
      return 1;
    }
    write(large_file(repo, round * 7919 % kLargeFiles), fmt::format("written in round {}\n", round));
    changes::SessionIndexes indexes;
    changes::ChangeLedger ledger;
    const auto swept_from = Clock::now();
    auto outcome = changes::sweep_changes(repo.string(), data, *baselines, *baselines, ledger, checks, &indexes);
    const double swept = std::chrono::duration<double, std::milli>(Clock::now() - swept_from).count();
    const double status_after_turn = status();
    if (!outcome || outcome->recorded != 1) {
      fmt::print(stderr, "the turn's sweep did not record its one file\n");
      fs::remove_all(top, ignored);
      return 1;
    }
    const auto next_from = Clock::now();
    auto next = changes::sweep_changes(repo.string(), data, *baselines, outcome->baselines, ledger, checks, &indexes,
                                       changes::ChangesBy::Person);
    const double next_started = std::chrono::duration<double, std::milli>(Clock::now() - next_from).count();
    const double status_after_next = status();
    if (!next || next->baselines.empty()) {
      fmt::print(stderr, "the next turn's start took no baseline\n");
      fs::remove_all(top, ignored);
      return 1;
    }
    if (round == 0) continue;
    start_ms.push_back(started);
    turn_ms.push_back(swept);
    status_ms.push_back(status_after_start);
    status_ms.push_back(status_after_turn);
    status_ms.push_back(status_after_next);
    start_ratios.push_back(started / status_after_start);
    turn_ratios.push_back(swept / status_after_turn);
    next_ms.push_back(next_started);
    next_ratios.push_back(next_started / status_after_next);
  }
  fmt::print("{} files, medians of {} rounds: git status --porcelain {:.1f} ms\n", kLargeFiles, rounds,
             median(status_ms));
  fmt::print("session start / git status --porcelain: {:.2f}x ({:.1f} ms)\n", median(start_ratios), median(start_ms));
  fmt::print("a turn writing one file, its sweep / git status --porcelain: {:.2f}x ({:.1f} ms)\n",
             median(turn_ratios), median(turn_ms));
  fmt::print("the next turn's start, nothing changed / git status --porcelain: {:.2f}x ({:.1f} ms)\n",
             median(next_ratios), median(next_ms));

  auto baselines = changes::take_baselines(repo.string(), data, checks);
  if (!baselines) {
    fmt::print(stderr, "the session's baselines could not be taken\n");
    fs::remove_all(top, ignored);
    return 1;
  }
  std::vector<double> whole_ratios, whole_ms, whole_status_ms;
  {
    TaskRunner runner;
    auto ledger = std::make_shared<changes::ChangeLedger>();
    changes::SweeperSetup setup{.baselines = std::move(*baselines),
                                .folder = repo.string(),
                                .data_folder = data,
                                .ledger = ledger,
                                .checks = checks,
                                .send_changed = {}};
    auto link = changes::start_change_sweeper(runner, std::move(setup));
    changes::OpeningSweep opening;
    link.bind(opening);
    // One turn unmeasured: the session's first sweep builds the index the others keep.
    for (int round = 0; round <= rounds; ++round) {
      const auto began = Clock::now();
      link.turn_begins_beside();
      const bool swept = opening.take_in({});
      write(large_file(repo, (round + 11) * 6007 % kLargeFiles), fmt::format("the turn's write in round {}\n", round));
      link.nudge();
      const bool counted = link.final_count();
      link.turn_ended();
      const double turn = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      const double status_after = status();
      if (!swept || !counted) {
        fmt::print(stderr, "the session's sweeper did not answer\n");
        break;
      }
      if (round == 0) continue;
      whole_ms.push_back(turn);
      whole_status_ms.push_back(status_after);
      whole_ratios.push_back(turn / status_after);
    }
    link.close();
    runner.wait_idle();
  }
  fs::remove_all(top, ignored);
  if (whole_ratios.empty()) return 1;
  fmt::print("a whole Write turn, send to done / git status --porcelain: {:.2f}x ({:.1f} ms / {:.1f} ms; {:.2f}x to "
             "{:.2f}x)\n",
             median(whole_ratios), median(whole_ms), median(whole_status_ms),
             *std::min_element(whole_ratios.begin(), whole_ratios.end()),
             *std::max_element(whole_ratios.begin(), whole_ratios.end()));
  return 0;
}

// The console report, with each run's time per iteration kept for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (!run.error_occurred) real_ms[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> real_ms;
};

}  // namespace

// Runs this program again with these arguments, its output passed through; false when it failed.
bool run_apart(std::vector<std::string> args) {
  std::fflush(stdout);
  ProcessSpec spec{.program = fs::read_symlink("/proc/self/exe").string(), .args = std::move(args),
                   .env = std::nullopt, .cwd = std::nullopt};
  spec.out = spec.err = ProcessSpec::Stdio::Inherit;
  auto ran = run_process(spec, std::chrono::minutes(30));
  return ran && ran->exit_code == 0;
}

// changes_bench [benchmark flags]; changes_bench --large-repository [rounds] runs only the 200,000-file
// case, changes_bench --first-sweeps [rounds] only the paired first sweeps of the 20,000-file one;
// changes_bench --make-large-repository FOLDER only makes the 200,000-file repository there, for the
// benches that time it through the app.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--make-large-repository") {
    make_large_repository(argv[2]);
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--large-repository")
    return print_large_repository(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5);
  if (argc >= 2 && std::string_view(argv[1]) == "--first-sweeps") {
    print_paired_ratio(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 21, false);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto time_of = [&](std::string_view name) -> std::optional<double> {
    for (const auto& [run, ms] : reporter.real_ms)
      if (run == name || run.starts_with(std::string(name) + "/")) return ms;
    return std::nullopt;
  };
  const auto status = time_of("BM_GitStatusPorcelain");
  for (const auto& [name, label] : {std::pair{"BM_Sweep", "sweep"}, {"BM_FirstSweep", "first sweep of a session"}}) {
    const auto sweep = time_of(name);
    if (sweep && status && *status > 0)
      fmt::print("{} / git status --porcelain: {:.2f}x ({:.1f} ms / {:.1f} ms)\n", label, *sweep / *status, *sweep,
                 *status);
  }
  print_paired_ratio(21, true);
  print_paired_ratio(21, true, 0);
  print_paired_ratio(21, true, kChanged, true);
  print_paired_ratio(21, true, kChanged, true, true);
  // A session's first sweeps, and the 200,000-file case, each in a fresh process of its own, apart
  // from the caches and memory of the rounds above.
  const bool first = run_apart({"--first-sweeps"});
  return first && run_apart({"--large-repository"}) ? 0 : 1;
}
