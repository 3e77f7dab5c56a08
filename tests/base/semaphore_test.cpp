#include "base/semaphore.h"

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarro {
namespace {

using namespace std::chrono_literals;

// Hang guard for waiting on another thread's progress.
void wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "gave up waiting";
    std::this_thread::sleep_for(1ms);
  }
}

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
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.emplace_back([&, i] {
        auto permit = semaphore->acquire();
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      });
      wait_until([&] { return semaphore->queued() == static_cast<std::size_t>(i + 1); });
    }
    held.reset();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(semaphore->available(), 1u);
}

TEST(FifoSemaphore, CancelledWaiterLeavesWithoutTakingAPermit) {
  auto semaphore = make_semaphore(1);
  auto held = semaphore->acquire();
  std::optional<bool> first_got, second_got;
  std::jthread first([&](std::stop_token stop) { first_got = semaphore->acquire(stop).has_value(); });
  wait_until([&] { return semaphore->queued() == 1; });
  std::jthread second([&] { second_got = semaphore->acquire().has_value(); });
  wait_until([&] { return semaphore->queued() == 2; });

  first.request_stop();
  first.join();
  EXPECT_EQ(first_got, false);
  EXPECT_EQ(semaphore->queued(), 1u);

  held.reset();
  second.join();
  EXPECT_EQ(second_got, true);
  EXPECT_EQ(semaphore->available(), 1u);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(semaphore->acquire(stopped.get_token()), std::nullopt);
  EXPECT_EQ(semaphore->available(), 1u);
}

}  // namespace
}  // namespace quarro
