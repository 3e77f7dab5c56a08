// An AppState over a throwaway history file at the current schema, for command tests.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "temp_dir.h"

namespace quarro::app {

inline std::unique_ptr<AppState> make_test_state(const test::TempDir& temp) {
  auto connection = store::open_db_with_key(temp / "quarro.db", std::nullopt);
  EXPECT_TRUE(connection) << connection.error();
  auto migrated = store::run_migrations(*connection);
  EXPECT_TRUE(migrated) << migrated.error();
  return std::make_unique<AppState>(store::SharedDb(std::move(*connection)));
}

}  // namespace quarro::app
