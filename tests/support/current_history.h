// A connection factory over a fresh history at the current schema, for tests that keep their own folder.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "store/history_db.h"

namespace quarro::test {

inline store::ConnectionFactory current_history_factory(const std::filesystem::path& file) {
  auto made = store::ConnectionFactory::for_file(file);
  EXPECT_TRUE(made) << made.error();
  EXPECT_TRUE(store::open_current_history(*made));
  return *made;
}

}  // namespace quarro::test
