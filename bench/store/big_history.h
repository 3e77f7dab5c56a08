// A history of a little over 1 GB (20,001 conversations, 205,000 messages of about 5 KB), built once
// and kept under the build tree for the benchmarks that need one that size.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "store/history_db.h"
#include "store/migrations.h"
#include "store/schema_steps.h"

namespace quarro::store::bench {

inline constexpr int kBigConversations = 20'001;
inline constexpr int kBigMessages = 205'000;

[[noreturn]] inline void big_history_failed(const std::string& what) {
  fmt::print(stderr, "big history: {}\n", what);
  std::exit(1);
}

// Writes the rows in one transaction through two prepared statements, without a journal: a file
// left half-built is never renamed into the cache.
inline void fill_big_history(const std::filesystem::path& file) {
  auto connection = open_db_with_key(file, std::nullopt);
  if (!connection) big_history_failed(connection.error());
  if (auto migrated = run_migrations(*connection); !migrated) big_history_failed(migrated.error());
  if (!connection->exec("PRAGMA journal_mode=DELETE; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                        "PRAGMA cache_size=-262144; BEGIN"))
    big_history_failed("could not start the fill");
  auto conversation = connection->prepare(
      "INSERT INTO conversations (id, title, model, created_at, updated_at, runner, workspace) "
      "VALUES (?1, ?2, 'model-a', ?3, ?3, 'native', '/home/person/project')");
  auto message = connection->prepare(
      "INSERT INTO messages (id, conversation_id, role, content, created_at, model, cost_total, cost_basis, "
      "input_tokens, output_tokens, cache_read_tokens, duration_ms, seq, status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'model-a', ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL)");
  if (!conversation || !message) big_history_failed("could not prepare the inserts");
  // Text with what a JSON writer must escape (quotes, backslashes, new lines), cut at moving places.
  std::string source;
  for (int i = 0; source.size() < (1 << 17); ++i)
    source += fmt::format("Line {} of the \"reply\" with a path C:\\work\\{} and some prose to fill it out.\n", i, i * 7);
  const char* bases[] = {"billed", "api_equivalent", "own_hardware", "unrecorded"};
  int written = 0;
  for (int c = 0; c < kBigConversations; ++c) {
    // One long conversation of 5,000 messages; every other one has 10.
    const int count = c == 0 ? kBigMessages - 10 * (kBigConversations - 1) : 10;
    const std::string id = fmt::format("conv-{:06}", c);
    const std::string at = fmt::format("2025-01-{:02}T{:02}:{:02}:00+00:00", 1 + c % 28, c / 60 % 24, c % 60);
    conversation->bind(1, std::string_view(id));
    conversation->bind(2, std::string_view(fmt::format("Conversation {}", c)));
    conversation->bind(3, std::string_view(at));
    if (!conversation->step()) big_history_failed("insert conversation");
    conversation->reset();
    for (int m = 0; m < count; ++m, ++written) {
      const bool reply = m % 2 == 1;
      const std::size_t size = 4'600 + static_cast<std::size_t>(written % 1'400);
      const std::size_t offset = static_cast<std::size_t>(written * 97) % (source.size() - size);
      message->bind(1, std::string_view(fmt::format("{}-{}", id, m)));
      message->bind(2, std::string_view(id));
      message->bind(3, std::string_view(reply ? "assistant" : "user"));
      message->bind(4, std::string_view(source).substr(offset, size));
      message->bind(5, std::string_view(at));
      if (reply) {
        message->bind(6, 0.001 * (written % 50));
        message->bind(7, std::string_view(bases[written % 4]));
      } else {
        message->bind(6, nullptr);
        message->bind(7, nullptr);
      }
      message->bind(8, static_cast<std::int64_t>(reply ? 1'000 + written % 500 : 0));
      message->bind(9, static_cast<std::int64_t>(reply ? 200 + written % 100 : 0));
      message->bind(10, static_cast<std::int64_t>(reply ? 50 : 0));
      message->bind(11, static_cast<std::int64_t>(reply ? 2'000 : 0));
      message->bind(12, static_cast<std::int64_t>(m));
      if (!message->step()) big_history_failed("insert message");
      message->reset();
    }
  }
  if (!connection->commit()) big_history_failed("commit");
}

// The cached history's data folder (its quarro.db), built first when missing.
inline std::filesystem::path big_history_folder() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(QUARRO_BENCH_CACHE) / fmt::format("history-1g-v{}", kSchemaVersion);
  const fs::path file = folder / "quarro.db";
  if (fs::exists(file)) return folder;
  fs::create_directories(folder);
  const fs::path building = folder / fmt::format("building-{}.db", ::getpid());
  fmt::print(stderr, "big history: building {} (once; it stays for later runs)\n", file.string());
  fill_big_history(building);
  fs::rename(building, file);
  return folder;
}

}  // namespace quarro::store::bench
