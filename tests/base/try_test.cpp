/*
 * Exercises QUARRO_TRY and with_context on std::expected. Two small helpers succeed or fail on
 * demand, and a step counter shows how far the calling function got before it returned.
 */
#include "base/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::expected<std::unique_ptr<int>, std::string> make(bool ok) {
  if (!ok) return std::unexpected("no value");
  return std::make_unique<int>(7);
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected("check failed");
  return {};
}

// Move-only values come out whole; the first failure is the one returned, and nothing after it runs.
std::expected<int, std::string> add(bool first, bool second, int& steps) {
  // Used as an expression, the macro yields the unique_ptr itself; on failure it returns from add
  // before steps is touched.
  auto a = QUARRO_TRY(make(first));
  ++steps;
  QUARRO_TRY(check(second));
  ++steps;
  return *a + 1;
}

TEST(Try, ValuesFlowAndTheFirstErrorReturns) {
  struct Case {
    bool first, second;
    std::expected<int, std::string> want;
    int steps;
  };
  // With both steps succeeding, 7 + 1 gives 8 after two increments; a failure in the second leaves
  // the count at 1.
  const Case cases[] = {
      {true, true, 8, 2},
      {false, true, std::unexpected("no value"), 0},
      {true, false, std::unexpected("check failed"), 1},
  };
  for (const auto& c : cases) {
    int steps = 0;
    EXPECT_EQ(add(c.first, c.second, steps), c.want);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(WithContext, NamesTheFailedStepAndPassesValuesThrough) {
  EXPECT_EQ(quarro::with_context(std::expected<int, std::string>(4), "count rows"), 4);
  EXPECT_EQ(quarro::with_context(check(false), "save settings"), std::unexpected("save settings: check failed"));
  EXPECT_TRUE(quarro::with_context(check(true), "save settings"));
}

}  // namespace
