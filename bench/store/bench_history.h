// A migrated history database in a fresh temporary folder for the store benchmarks, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "store/history_db.h"
#include "store/migrations.h"
#include "store/shared_db.h"

namespace quarro::store::bench {

struct BenchHistory {
  std::filesystem::path folder;
  std::unique_ptr<SharedDb> db;

  // `fill` writes the starting rows inside one transaction, before the connection is shared.
  explicit BenchHistory(const std::function<void(const Connection&)>& fill) {
    char pattern[] = "/tmp/quarro-bench-XXXXXX";
    folder = mkdtemp(pattern);
    auto connection = open_db_with_key(folder / "quarro.db", std::nullopt);
    if (!connection || !run_migrations(*connection)) std::abort();
    (void)connection->exec("BEGIN");
    fill(*connection);
    (void)connection->exec("COMMIT");
    db = std::make_unique<SharedDb>(std::move(*connection));
  }
  ~BenchHistory() {
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace quarro::store::bench
