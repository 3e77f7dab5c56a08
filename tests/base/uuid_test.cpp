/*
 * Draws 200 ids, matches each against the version 4 layout, and relies on a set dropping
 * duplicates to show that no two were equal.
 */
#include "base/uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace quarro {
namespace {

TEST(NewUuidV4, IsLowerCaseVersion4WithTheRfcVariantAndUnique) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quarro
