// Start-up time of the headless shell (spawn to the answer of `ping`) on an empty data folder
// against one holding 10,000 conversations of 20 messages and one holding 100,000 conversations of
// 2 messages, in the same rounds; what the check after an unclean stop costs; and the memory a
// listing of the 100,000 conversations leaves resident once the shell is quiet again.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "store/history_db.h"
#include "store/migrations.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarro::ProcessSpec;

constexpr int kRounds = 11;

[[noreturn]] void fail(const std::string& text) {
  fmt::print(stderr, "startup_bench: {}\n", text);
  std::exit(1);
}

void fill_history(const fs::path& db, int conversations, int messages_per_conversation) {
  auto connection = quarro::store::open_db_with_key(db, std::nullopt);
  if (!connection) fail(connection.error());
  if (auto migrated = quarro::store::run_migrations(*connection); !migrated) fail(migrated.error());
  (void)connection->exec("BEGIN");
  auto conversation = connection->prepare(
      "INSERT INTO conversations (id, title, model, created_at, updated_at, runner, workspace) "
      "VALUES (?1, 'Title', 'model', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 'native', '/tmp')");
  auto message = connection->prepare(
      "INSERT INTO messages (id, conversation_id, role, content, created_at, model, cost_total, cost_basis, "
      "input_tokens, output_tokens, cache_read_tokens, duration_ms, seq) "
      "VALUES (?1, ?2, 'assistant', ?3, '2025-01-01T00:00:00+00:00', 'model', 0.01, 'billed', 100, 20, 5, 1000, ?4)");
  if (!conversation || !message) fail("could not prepare the inserts");
  const std::string content(120, 'x');
  for (int c = 0; c < conversations; ++c) {
    const std::string id = fmt::format("conv-{:06}", c);
    conversation->bind(1, std::string_view(id));
    if (!conversation->step()) fail("insert conversation");
    conversation->reset();
    for (int m = 0; m < messages_per_conversation; ++m) {
      message->bind(1, fmt::format("{}-{}", id, m));
      message->bind(2, std::string_view(id));
      message->bind(3, std::string_view(content));
      message->bind(4, m);
      if (!message->step()) fail("insert message");
      message->reset();
    }
  }
  if (!connection->commit()) fail("commit");
}

// Seconds from spawning the shell to its answer to `ping`; the shell then ends on end of input.
double time_ping(const fs::path& home, const fs::path& data, const std::string& program = QUARRO_BINARY) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = {"--headless"};
  spec.env = std::vector<std::pair<std::string, std::string>>{{"HOME", home.string()}, {"QUARRO_DATA_DIR", data.string()}};
  if (const char* path = std::getenv("PATH")) spec.env->emplace_back("PATH", path);
  spec.in = ProcessSpec::Stdio::Pipe;
  const auto started = Clock::now();
  auto output = quarro::run_process(spec, std::chrono::seconds(120), R"({"id":1,"cmd":"ping","args":{"value":"x"}})" "\n");
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!output || output->exit_code != 0 || output->out != "{\"id\":1,\"ok\":\"pong: x\"}\n")
    fail(fmt::format("ping failed: {}", output ? output->err : output.error()));
  return seconds;
}

// The shell's resident memory in MiB, from /proc.
double resident_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  fail("no VmRSS for the shell");
}

// Reads the shell's output until a line starting with `prefix` has been read whole.
void read_until(int fd, std::string& pending, std::string_view prefix) {
  for (;;) {
    for (std::size_t start = 0, end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (std::string_view(pending).substr(start).starts_with(prefix)) {
        pending.erase(0, end + 1);
        return;
      }
    }
    char buffer[1 << 16];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) fail(fmt::format("the shell ended before answering {}", prefix));
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

struct ListingMemory {
  double idle, answered, quiet;
};

// The shell's resident memory once started, right after it answered `list_conversations`, and once
// its idle threads have ended and handed back what the listing freed.
ListingMemory listing_memory(const fs::path& home, const fs::path& data) {
  ProcessSpec spec;
  spec.program = QUARRO_BINARY;
  spec.args = {"--headless"};
  spec.env = std::vector<std::pair<std::string, std::string>>{{"HOME", home.string()}, {"QUARRO_DATA_DIR", data.string()}};
  if (const char* path = std::getenv("PATH")) spec.env->emplace_back("PATH", path);
  spec.in = ProcessSpec::Stdio::Pipe;
  spec.err = ProcessSpec::Stdio::Null;
  auto shell = quarro::ChildProcess::spawn(spec);
  if (!shell) fail(shell.error());
  std::string pending;
  ListingMemory got{};
  (void)shell->write_stdin(R"({"id":1,"cmd":"ping","args":{"value":"x"}})" "\n");
  read_until(shell->stdout_fd(), pending, R"({"id":1,)");
  // Past the runner's idle threads' wait, so the start's own work has been handed back too.
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  got.idle = resident_mib(shell->pid());
  (void)shell->write_stdin(R"({"id":2,"cmd":"list_conversations","args":{}})" "\n");
  read_until(shell->stdout_fd(), pending, R"({"id":2,)");
  got.answered = resident_mib(shell->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  got.quiet = resident_mib(shell->pid());
  shell->close_stdin();
  shell->wait();
  return got;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quarro-startup-bench-XXXXXX";
  if (!mkdtemp(pattern)) fail("could not make a temporary folder");
  const fs::path root = pattern;
  const fs::path empty = root / "empty";
  const fs::path full = root / "full";
  const fs::path many = root / "many";
  fs::create_directories(full);
  fs::create_directories(many);
  fill_history(full / "quarro.db", 10'000, 20);
  fill_history(many / "quarro.db", 100'000, 2);
  // One start each first: the empty folder gets its schema, all get the page cache warm.
  time_ping(root, empty);
  time_ping(root, full);
  time_ping(root, many);

  // The schema check every open runs, in this process: its share of a start, apart from the rest.
  {
    std::vector<double> check_times[2], ratios;
    const fs::path* checked[] = {&empty, &many};
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        auto connection = quarro::store::open_db_with_key(*checked[k] / "quarro.db", std::nullopt);
        if (!connection) fail(connection.error());
        const auto started = Clock::now();
        if (auto migrated = quarro::store::run_migrations(*connection); !migrated) fail(migrated.error());
        check_times[k].push_back(std::chrono::duration<double>(Clock::now() - started).count());
      }
      ratios.push_back(check_times[1].back() / check_times[0].back());
    }
    fmt::print("schema check on open, median of {}: empty {:.2f} ms, 100,000 conversations {:.2f} ms\n", kRounds,
               median(check_times[0]) * 1e3, median(check_times[1]) * 1e3);
  }

  // Each round starts all three, in an order that turns every round, so none always follows the same one.
  const fs::path* folders[] = {&empty, &full, &many};
  std::vector<double> times[3], full_ratios, many_ratios;
  for (int round = 0; round < kRounds; ++round) {
    double got[3] = {};
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      got[which] = time_ping(root, *folders[which]);
      times[which].push_back(got[which]);
    }
    full_ratios.push_back(got[1] / got[0]);
    many_ratios.push_back(got[2] / got[0]);
  }
  fmt::print("ping after start, median of {} rounds: empty {:.1f} ms; 10,000 conversations (200,000 messages) {:.1f} ms, "
             "{:.2f}x empty; 100,000 conversations (200,000 messages) {:.1f} ms, {:.2f}x empty (goal 1.2x)\n",
             kRounds, median(times[0]) * 1e3, median(times[1]) * 1e3, median(full_ratios), median(times[2]) * 1e3,
             median(many_ratios));
  // BEFORE_BIN, another build's quarro, starts on the same folders in rounds of its own beside this one's.
  if (const char* before = std::getenv("BEFORE_BIN")) {
    std::vector<double> before_ratios, after_ratios;
    for (int round = 0; round < kRounds; ++round) {
      const double b_empty = time_ping(root, empty, before), b_many = time_ping(root, many, before);
      const double a_empty = time_ping(root, empty), a_many = time_ping(root, many);
      before_ratios.push_back(b_many / b_empty);
      after_ratios.push_back(a_many / a_empty);
    }
    fmt::print("100,000 conversations against empty, median of {} paired rounds: before {:.2f}x, after {:.2f}x\n", kRounds,
               median(before_ratios), median(after_ratios));
  }

  std::vector<double> checks;
  for (int round = 0; round < 3; ++round) {
    auto connection = quarro::store::open_db_with_key(full / "quarro.db", std::nullopt);
    if (!connection) fail(connection.error());
    const auto started = Clock::now();
    if (auto checked = quarro::store::quick_check(*connection); !checked) fail(checked.error());
    checks.push_back(std::chrono::duration<double>(Clock::now() - started).count());
  }
  std::vector<double> unclean;
  for (int round = 0; round < 3; ++round) {
    FILE* mark = std::fopen((full / "quarro.running").c_str(), "w");
    if (!mark) fail("could not leave the running mark");
    std::fclose(mark);
    unclean.push_back(time_ping(root, full));
  }
  fmt::print("PRAGMA quick_check on 200,000 messages ({:.1f} MB): {:.1f} ms (median of 3); start after an unclean "
             "stop: {:.1f} ms\n",
             static_cast<double>(fs::file_size(full / "quarro.db")) / 1e6, median(checks) * 1e3, median(unclean) * 1e3);

  const ListingMemory listed = listing_memory(root, many), bare = listing_memory(root, empty);
  fmt::print("resident memory, 100,000 conversations: {:.1f} MiB started, {:.1f} MiB as the list is answered, {:.1f} MiB "
             "once quiet ({:+.1f} MiB); empty history: {:.1f} MiB started, {:.1f} MiB once quiet after its list\n",
             listed.idle, listed.answered, listed.quiet, listed.quiet - listed.idle, bare.idle, bare.quiet);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
