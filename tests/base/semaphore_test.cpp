/*
 * Exercises a counting semaphore through the permits and places it hands out. A permit comes from
 * acquire or from waiting on a place, and destroying it frees its count or passes it to the next
 * in line. The threaded tests take their places on the test's own thread first, so the expected
 * order does not depend on scheduling.
 */
#include "base/semaphore.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarro {
namespace {

TEST(FifoSemaphore, PermitsAreCountedAndReturnedOnDestruction) {
  auto semaphore = make_semaphore(2);
  auto first = semaphore->acquire();
  auto second = semaphore->acquire();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(semaphore->available(), 0u);

  auto moved = std::move(*first);  // moving does not return or duplicate the permit
  first.reset();
  EXPECT_EQ(semaphore->available(), 0u);
  second = std::move(moved);  // assigning over a permit returns the one it held
  EXPECT_EQ(semaphore->available(), 1u);
  second.reset();
  EXPECT_EQ(semaphore->available(), 2u);
}

TEST(FifoSemaphore, PermitKeepsItsSemaphoreAlive) {
  auto semaphore = make_semaphore(1);
  std::weak_ptr<FifoSemaphore> watch = semaphore;
  auto permit = semaphore->acquire();
  // From here the permit is the only owner left, so resetting it below also destroys the
  // semaphore.
  semaphore.reset();
  EXPECT_FALSE(watch.expired());
  permit.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(FifoSemaphore, ServesWaitersInArrivalOrder) {
  auto semaphore = make_semaphore(1);
  auto held = semaphore->acquire();
  std::mutex order_mutex;
  std::vector<int> order;
  {
    // Places are taken here, in order; the threads may start waiting on them in any order.
    std::vector<FifoSemaphore::Place> places;
    for (int i = 0; i < 5; ++i) places.push_back(semaphore->take_place());
    std::vector<std::jthread> waiters;
    for (int i = 4; i >= 0; --i)
      waiters.emplace_back([&, i, place = std::move(places[i])]() mutable {
        // The permit is declared before the lock and so outlives it: each push happens while the
        // sole permit is held, which makes the recorded order the order of granting.
        auto permit = place.wait();
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      });
    // Must precede the end of the block, where the jthreads are joined: they wait without a stop
    // token and would otherwise never return.
    held.reset();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(semaphore->available(), 1u);
}

TEST(FifoSemaphore, CancelledWaiterLeavesWithoutTakingAPermit) {
  auto semaphore = make_semaphore(1);
  auto held = semaphore->acquire();
  std::optional<bool> first_got, second_got, third_got;
  auto first_place = semaphore->take_place();
  auto second_place = semaphore->take_place();
  // Given up before its turn: leaves the line. Granted but never waited on: hands its permit on.
  std::optional<FifoSemaphore::Place> quitter = semaphore->take_place();
  std::optional<FifoSemaphore::Place> unused = semaphore->take_place();
  auto third_place = semaphore->take_place();
  std::jthread first([&](std::stop_token stop) { first_got = first_place.wait(stop).has_value(); });
  std::jthread second([&] { second_got = second_place.wait().has_value(); });
  std::jthread third([&] { third_got = third_place.wait().has_value(); });
  first.request_stop();
  // Joined while the permit is still held, so only the stop request can have ended this wait.
  first.join();
  EXPECT_EQ(first_got, false);
  quitter.reset();

  // The permit goes to second, whose temporary result drops it at once, then to unused, which
  // keeps it from third until reset.
  held.reset();
  second.join();
  EXPECT_EQ(second_got, true);
  unused.reset();
  third.join();
  EXPECT_EQ(third_got, true);
  EXPECT_EQ(semaphore->available(), 1u);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(semaphore->acquire(stopped.get_token()), std::nullopt);
  EXPECT_EQ(semaphore->available(), 1u);
}

}  // namespace
}  // namespace quarro
