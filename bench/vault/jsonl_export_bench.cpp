// The JSON-lines export of a history of over 1 GB: its time against `sqlite3 -json` of the same
// columns, round after round, and the export's peak memory above the process's memory before it.
// Run it pinned, e.g. `taskset -c 2,3 build/bench/vault/jsonl_export_bench`: both children inherit it.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../store/big_history.h"
#include "vault/data_export.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// The child: one export, then its resident memory before and its peak, in kB, on standard output.
int export_once(const fs::path& folder, const fs::path& out) {
  auto connections = quarro::store::ConnectionFactory::for_file(folder / "quarro.db");
  if (!connections) return 2;
  const long idle = status_kb("VmRSS");
  auto written = quarro::vault::export_data_jsonl(*connections, out.string());
  if (!written) {
    fmt::print(stderr, "export failed: {}\n", written.error());
    return 1;
  }
  fmt::print("{} {} {}\n", idle, status_kb("VmHWM"), *written);
  return 0;
}

double seconds_of(const std::string& command) {
  const auto started = Clock::now();
  const int status = std::system(command.c_str());
  if (status != 0) {
    fmt::print(stderr, "failed ({}): {}\n", status, command);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--export") return export_once(argv[2], argv[3]);
  const fs::path folder = quarro::store::bench::big_history_folder();
  const fs::path db = folder / "quarro.db";
  const fs::path scratch = fs::path(QUARRO_BENCH_CACHE) / "export-scratch";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The export's columns, in its order, joined as the export reads them.
  const std::string sql =
      "SELECT c.id, c.title, c.model, c.runner, c.workspace, c.created_at, c.updated_at, m.seq, m.role, m.content, "
      "m.created_at, m.model, m.runner, m.status, m.error, m.input_tokens, m.output_tokens, m.duration_ms, "
      "m.cost_total, m.cost_basis FROM quarro_v1_conversations c JOIN quarro_v1_messages m "
      "ON m.conversation_id = c.id ORDER BY c.created_at, m.seq";
  const fs::path memory = scratch / "memory.txt";
  std::vector<double> ratios, exports, shells;
  std::vector<long> peaks;
  long idle = 0;
  unsigned long long bytes = 0;
  // One round of each first, to warm the page cache alike.
  for (int round = -1; round < kRounds; ++round) {
    const fs::path out = scratch / "export.jsonl";
    const double shell =
        seconds_of(fmt::format("sqlite3 -json '{}' \"{}\" > '{}'", db.string(), sql, (scratch / "shell.json").string()));
    const double ours = seconds_of(fmt::format("'{}' --export '{}' '{}' > '{}'", self, folder.string(), out.string(),
                                               memory.string()));
    std::ifstream figures(memory);
    long hwm = 0;
    figures >> idle >> hwm >> bytes;
    fs::remove(out);
    fs::remove(scratch / "shell.json");
    if (round < 0) continue;
    exports.push_back(ours);
    shells.push_back(shell);
    ratios.push_back(ours / shell);
    peaks.push_back(hwm - idle);
  }
  std::sort(peaks.begin(), peaks.end());
  fmt::print("history {:.2f} GB; export {:.2f} GB of JSON lines\n", static_cast<double>(fs::file_size(db)) / 1e9,
             static_cast<double>(bytes) / 1e9);
  fmt::print("median of {} rounds: export {:.2f} s, sqlite3 -json {:.2f} s, {:.2f}x (rounds {:.2f}x to {:.2f}x)\n",
             kRounds, median(exports), median(shells), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
             *std::max_element(ratios.begin(), ratios.end()));
  fmt::print("export peak memory above idle ({} MB): {} MB to {} MB over the rounds (goal under 100 MB)\n", idle / 1024,
             peaks.front() / 1024, peaks.back() / 1024);
  fs::remove_all(scratch);
  return 0;
}
