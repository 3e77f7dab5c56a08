// Turning encryption on against the bare copy it is built on: encrypt_my_history on a generated
// history, and ATTACH … KEY with sqlcipher_export alone on the same file, in the same run. Prints
// both medians and their ratio. QUARRO_BENCH_VAULT_MB sets the history's size in MB (default 1024).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/in_memory_keyring.h"
#include "platform/keyring.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "store/shared_db.h"
#include "vault/encryption.h"
#include "vault/recovery_key.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
// In the x'…' form SQLCipher takes 64 hex digits as the raw key, so the bare copy spends no time
// deriving one from a passphrase.
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "encrypt_bench: %s\n", text.c_str());
  std::exit(1);
}

// A history of about `megabytes` MB: conversations of 200 messages with 4 KB of text each.
void generate(const fs::path& path, std::uint64_t megabytes) {
  auto connection = quarro::store::open_db_with_key(path, std::nullopt);
  if (!connection) die(connection.error());
  if (auto migrated = quarro::store::run_migrations(*connection); !migrated) die(migrated.error());
  // Counts 4,400 bytes a message, its 4,096 of text included: 1,024 MB gives 244,032 messages in
  // 1,221 conversations, the last holding 32.
  const std::uint64_t messages = megabytes * 1024 * 1024 / 4400;
  const std::string body(4096, 'x');
  (void)connection->exec("BEGIN");
  // Both statements are prepared once and reused for each row, inside one transaction so that
  // SQLite does not commit per insert.
  auto conversation = connection->prepare(
      "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES (?1, 't', 'm', '2026-01-01', '2026-01-01')");
  auto message = connection->prepare(
      "INSERT INTO messages (id, conversation_id, role, content, created_at, seq, status) "
      "VALUES (?1, ?2, 'assistant', ?3, '2026-01-01', ?4, 'done')");
  if (!conversation || !message) die("prepare the generator");
  for (std::uint64_t i = 0; i < messages; ++i) {
    // Message 450 belongs to c2 with seq 51. Each conversation row goes in just before its first
    // message, which refers to it.
    const std::string owner = fmt::format("c{}", i / 200);
    if (i % 200 == 0) {
      (void)conversation->bind(1, std::string_view(owner));
      if (!conversation->step()) die("insert a conversation");
      conversation->reset();
    }
    (void)message->bind(1, std::string_view(fmt::format("m{}", i)));
    (void)message->bind(2, std::string_view(owner));
    (void)message->bind(3, std::string_view(body));
    (void)message->bind(4, static_cast<std::int64_t>(i % 200 + 1));
    if (!message->step()) die("insert a message");
    // SQLite refuses new bindings on a stepped statement until it is reset.
    message->reset();
  }
  if (auto committed = connection->exec("COMMIT"); !committed) die(committed.error());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// A fresh data folder holding a copy of the generated history.
fs::path fresh_folder(const fs::path& root, const fs::path& history, int round) {
  const fs::path folder = root / fmt::format("round-{}", round);
  fs::create_directories(folder);
  // The copy takes the name both timers open, and the generated file itself stays plain for the
  // next round.
  fs::copy_file(history, folder / "quarro.db", fs::copy_options::overwrite_existing);
  return folder;
}

// Times encrypt_my_history alone; the backup copy, the opening and prepare_encryption come before
// the clock starts. The folder must be fresh, since copying onto an existing backup.db throws.
double time_encrypt(const fs::path& folder) {
  const fs::path backup = folder / "backup.db";
  fs::copy_file(folder / "quarro.db", backup);
  auto connection = quarro::store::open_db_with_key(folder / "quarro.db", std::nullopt);
  if (!connection) die(connection.error());
  quarro::store::SharedDb db(std::move(*connection));
  if (auto shown = quarro::vault::prepare_encryption(folder, backup.string()); !shown) die(shown.error());
  bool restarted = false;
  const auto start = Clock::now();
  auto done = quarro::vault::encrypt_my_history(folder, db, backup.string(), [&] { restarted = true; });
  const double took = seconds_since(start);
  // Success needs both a good result and the restart callback having run by the time the call
  // returns; a good result without it ends the bench with "no restart".
  if (!done || !restarted) die(done ? "no restart" : done.error());
  return took;
}

// The baseline: the clock covers attaching a new keyed file, copying the schema and rows into it
// and detaching, but not opening the source.
double time_bare_export(const fs::path& folder) {
  auto connection = quarro::store::open_db_with_key(folder / "quarro.db", std::nullopt);
  if (!connection) die(connection.error());
  const auto target = folder / "bare.db";
  const auto start = Clock::now();
  auto done = connection->exec(fmt::format("ATTACH DATABASE '{}' AS converted KEY \"x'{}'\";"
                                           "SELECT sqlcipher_export('converted'); DETACH DATABASE converted;",
                                           target.string(), kKey));
  const double took = seconds_since(start);
  if (!done) die(done.error());
  return took;
}

}  // namespace

int main() {
  const char* configured = std::getenv("QUARRO_BENCH_VAULT_MB");
  // Text without a leading number reads as 0, which generates the tables and no messages.
  const std::uint64_t megabytes = configured ? std::strtoull(configured, nullptr, 10) : 1024;
  // Set before the first round, so that encryption finds the in-memory keyring in place.
  quarro::platform::set_keyring(quarro::platform::make_in_memory_keyring());
  char pattern[] = "/tmp/quarro-vault-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  const fs::path history = root / "generated.db";
  generate(history, megabytes);
  std::printf("history: %.1f MB\n", static_cast<double>(fs::file_size(history)) / 1e6);
  std::vector<double> encrypt, bare;
  for (int round = 0; round < kRounds; ++round) {
    // Alternating, so a slower stretch of the machine falls on both.
    const fs::path a = fresh_folder(root, history, 2 * round);
    bare.push_back(time_bare_export(a));
    fs::remove_all(a);
    // Round 2 uses folders 4 and 5. Each is removed after its timing, so the disk holds one round
    // folder at a time beside the generated history.
    const fs::path b = fresh_folder(root, history, 2 * round + 1);
    encrypt.push_back(time_encrypt(b));
    (void)quarro::store::clear_cached_db_key();
    fs::remove_all(b);
  }
  fs::remove_all(root);
  const double encrypt_median = median(encrypt), bare_median = median(bare);
  std::printf("encrypt_my_history median: %.3f s\n", encrypt_median);
  std::printf("ATTACH + sqlcipher_export median: %.3f s\n", bare_median);
  // The target is only printed: 12 s against 10 s shows 1.20, and a higher ratio leaves the exit
  // status at 0.
  std::printf("ratio: %.2f (target <= 1.2)\n", encrypt_median / bare_median);
}
