#include "base/large_text.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quarro {
namespace {

// The mapping of this process that holds `address`, as [start, end); nullopt when none does.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> mapping_holding(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    if (fields >> std::hex >> start >> dash >> end && start <= at && at < end) return std::pair{start, end};
  }
  return std::nullopt;
}

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

TEST(LargeText, KeepsEveryByteAsItGrowsFromTheHeapOntoHugePages) {
  LargeText text;
  std::string expected;
  // Doubling from a few bytes crosses from the heap to mapped blocks and from one mapping to a larger one.
  for (std::size_t i = 0; expected.size() < 9 * 1024 * 1024; ++i) {
    const std::string piece = std::to_string(i) + (i % 3 ? "," : "\n");
    text += piece;
    expected += piece;
  }
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(std::string_view(text) == expected);
  LargeText moved = std::move(text);
  EXPECT_TRUE(std::string_view(moved) == expected);
}

TEST(LargeText, ALargeBlockIsWholeHugePagesOfItsOwnAndGoesBackWhenDropped) {
  const std::size_t huge = huge_page_size();
  if (huge == 0) GTEST_SKIP() << "no huge pages to ask for here";
  for (const std::size_t size : {huge / 2, huge, huge + 1, 3 * huge - 100}) {
    const char* block = nullptr;
    std::size_t mapped = 0;
    {
      LargeText text;
      text.reserve(size);
      block = text.data();
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % huge, 0U) << size;
      const auto mapping = mapping_holding(block);
      ASSERT_TRUE(mapping) << size;
      // The block's own mapping ends with its whole huge pages. The system may join a neighbour
      // with the same rights to its start.
      mapped = round_up(text.capacity() + 1, huge);
      EXPECT_LE(mapping->first, reinterpret_cast<std::uintptr_t>(block));
      EXPECT_EQ(mapping->second, reinterpret_cast<std::uintptr_t>(block) + mapped) << size;
      text.assign(size, 'x');
      EXPECT_EQ(text.back(), 'x');
    }
    // The page past the block was the extra one's, mapped with it: neither is left.
    EXPECT_FALSE(mapping_holding(block)) << size;
    EXPECT_FALSE(mapping_holding(block + mapped)) << size;
  }
}

}  // namespace
}  // namespace quarro
