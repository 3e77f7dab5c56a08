/*
 * Checks a channel that carries at most one value from a sender to a receiver, within one thread
 * and across two. The cases follow how an exchange can end: a value arrives, the sender goes away
 * unsent, or the receiver goes away first. A timeout or a stop request ends only the wait, so the
 * value can still be sent and received afterwards.
 */
#include "base/oneshot.h"

#include <thread>

#include <gtest/gtest.h>

namespace quarro {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOneValueAcrossThreads) {
  auto [sender, receiver] = make_oneshot<std::string>();
  std::jthread worker([sender = std::move(sender)]() mutable { EXPECT_TRUE(sender.send("done")); });
  EXPECT_EQ(receiver.wait(), "done");
  // The value is handed over once; the sender is finished.
  EXPECT_EQ(receiver.wait_for(1h), std::unexpected(OneShotError::Closed));
}

TEST(OneShot, SendsAtMostOnce) {
  auto [sender, receiver] = make_oneshot<int>();
  EXPECT_TRUE(sender.send(1));
  EXPECT_FALSE(sender.send(2));
  // Moving a spent sender must not make it usable again.
  auto moved = std::move(sender);
  EXPECT_FALSE(moved.send(3));
  EXPECT_EQ(receiver.wait(), 1);
}

TEST(OneShot, ReceiverLearnsThatNoValueWillCome) {
  {
    // Moving the sender into a block that ends at once destroys it unsent, which must wake the
    // receiver with no value.
    auto [sender, receiver] = make_oneshot<int>();
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.wait(), std::nullopt);
  }
  {
    auto [sender, receiver] = make_oneshot<int>();
    auto [other_sender, other_receiver] = make_oneshot<int>();
    sender = std::move(other_sender);  // the sender that was replaced is dropped unsent
    EXPECT_EQ(receiver.wait_for(1h), std::unexpected(OneShotError::Closed));
    EXPECT_TRUE(sender.send(5));
    EXPECT_EQ(other_receiver.wait(), 5);
  }
}

TEST(OneShot, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_oneshot<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

TEST(OneShot, WaitForTellsTimeoutFromStop) {
  auto [sender, receiver] = make_oneshot<int>();
  EXPECT_EQ(receiver.wait_for(1ms), std::unexpected(OneShotError::TimedOut));
  std::stop_source stop;
  // The stop is requested before the wait starts, so the wait must notice it at once rather than
  // sit out the hour.
  stop.request_stop();
  EXPECT_EQ(receiver.wait_for(1h, stop.get_token()), std::unexpected(OneShotError::Stopped));
  EXPECT_EQ(receiver.wait(stop.get_token()), std::nullopt);
  // Neither ends the exchange.
  EXPECT_TRUE(sender.send(7));
  EXPECT_EQ(receiver.wait_for(1h), 7);
}

TEST(OneShot, StopReleasesABlockedWait) {
  auto [sender, receiver] = make_oneshot<int>();
  // Starts with a value, so finding nullopt later proves that the waiter returned and wrote its
  // result.
  std::optional<int> got = 0;
  {
    // Leaving the block destroys the jthread, which requests the stop and then joins, so `got` is
    // read only after the waiter has finished.
    std::jthread waiter([&receiver = receiver, &got](std::stop_token stop) { got = receiver.wait(stop); });
  }
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace quarro
