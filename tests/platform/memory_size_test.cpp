/*
 * Checks that the memory total is read from meminfo-style text and that the running machine
 * reports more than zero.
 */
#include "platform/memory_size.h"

#include <gtest/gtest.h>

namespace quarro::platform {
namespace {

TEST(MemorySize, ReadsMemTotalInKibibytes) {
  // The name must be exactly MemTotal, with a number and the unit kB: 16 kB gives 16384 bytes.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       24576000 kB\nMemFree: 1 kB\n", 24576000ull * 1024},
      {"MemFree:  5 kB\nMemTotal: 16 kB\n", 16 * 1024},
      {"MemFree:  5 kB\n", std::nullopt},
      {"MemTotal: lots\n", std::nullopt},
      {"XMemTotal: 16 kB\n", std::nullopt},
      {"MemTotal: 16 MB\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meminfo_total(c.text), c.bytes) << c.text;
}

TEST(MemorySize, ThisMachineHasSome) { EXPECT_GT(total_memory_bytes().value_or(0), 0u); }

}  // namespace
}  // namespace quarro::platform
