#include "base/channel.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarro {
namespace {

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndRefusesTrySendWhenFull) {
  Channel<int> channel(2);
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_TRUE(channel.try_send(2));
  EXPECT_FALSE(channel.try_send(3));
  EXPECT_EQ(channel.try_recv(), 1);
  EXPECT_TRUE(channel.send(4));
  EXPECT_EQ(channel.recv(), 2);
  EXPECT_EQ(channel.recv(), 4);
  EXPECT_EQ(channel.try_recv(), std::nullopt);
}

TEST(Channel, DeliversWhatWasSentBeforeCloseThenEnds) {
  Channel<std::string> channel(4);
  channel.send("a");
  channel.send("b");
  channel.close();
  EXPECT_TRUE(channel.closed());
  EXPECT_FALSE(channel.send("c"));
  EXPECT_FALSE(channel.try_send("c"));
  EXPECT_EQ(channel.recv(), "a");
  EXPECT_EQ(channel.recv_for(1h), "b");
  EXPECT_EQ(channel.recv(), std::nullopt);
}

// Pieces join the newest waiting item while the merge takes them; one the merge refuses, or one sent
// after the receiver took the rest, is an item of its own and waits for room like any other.
TEST(Channel, SendMergingJoinsTheNewestWaitingItemOnly) {
  Channel<std::string> channel(2);
  const auto up_to_four = [](std::string& waiting, const std::string& next) {
    if (waiting.size() + next.size() > 4) return false;
    waiting += next;
    return true;
  };
  EXPECT_TRUE(channel.send_merging("a", up_to_four));  // nothing waits: an item of its own
  EXPECT_TRUE(channel.send_merging("bc", up_to_four));
  EXPECT_TRUE(channel.send_merging("de", up_to_four));  // "abcde" would pass four
  EXPECT_TRUE(channel.send_merging("f", up_to_four));   // joins the newest, even with the channel full
  EXPECT_EQ(channel.recv(), "abc");
  EXPECT_EQ(channel.recv(), "def");
  EXPECT_TRUE(channel.send_merging("g", up_to_four));  // the receiver took "def": not joined to it
  EXPECT_EQ(channel.try_recv(), "g");

  channel.send("hijk");
  channel.send("l");
  std::optional<bool> sent;
  {
    // Full, and the newest item refuses: the sender waits for room until its stop token fires.
    std::jthread sender([&](std::stop_token stop) { sent = channel.send_merging("mnop", up_to_four, stop); });
  }
  EXPECT_EQ(sent, false);
  channel.close();
  EXPECT_FALSE(channel.send_merging("q", up_to_four));
  EXPECT_EQ(channel.recv(), "hijk");
  EXPECT_EQ(channel.recv(), "l");
  EXPECT_EQ(channel.recv(), std::nullopt);
}

// A burst larger than the channel goes in as room comes, in order, and a receiver that takes every
// ready item gets it in few takes; a closed channel or a stop ends the burst with false.
TEST(Channel, SendAllDeliversABurstInOrderAsRoomComes) {
  auto channel = std::make_shared<Channel<int>>(4);
  std::vector<int> burst(10);
  std::iota(burst.begin(), burst.end(), 0);
  std::optional<bool> sent;
  std::vector<int> got;
  {
    std::jthread sender([&] { sent = channel->send_all(burst); });
    std::vector<int> ready;
    while (got.size() < 10 && channel->recv_ready(ready)) {
      EXPECT_LE(ready.size(), 4u);
      got.insert(got.end(), ready.begin(), ready.end());
      ready.clear();
    }
  }
  EXPECT_EQ(sent, true);
  EXPECT_TRUE(burst.empty());
  std::vector<int> expected(10);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);

  // Full and never drained: the stop token ends the wait; what did not fit is dropped.
  std::vector<int> more{1, 2, 3, 4, 5, 6};
  {
    std::jthread sender([&](std::stop_token stop) { sent = channel->send_all(more, stop); });
  }
  EXPECT_EQ(sent, false);
  EXPECT_TRUE(more.empty());
  channel->close();
  std::vector<int> rest;
  EXPECT_TRUE(channel->recv_ready(rest));
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 3, 4}));
  std::vector<int> late{7};
  EXPECT_FALSE(channel->send_all(late));
  EXPECT_TRUE(late.empty());
}

TEST(Channel, BlockedSenderAndReceiverGiveWay) {
  // Each thread blocks (full channel, empty channel) until close or its stop token releases it.
  struct Case {
    const char* name;
    bool by_close;
  };
  for (const Case c : {Case{"close", true}, Case{"stop token", false}}) {
    auto full = std::make_shared<Channel<int>>(1);
    auto empty = std::make_shared<Channel<int>>(1);
    full->send(0);
    std::optional<bool> sent;
    std::optional<std::optional<int>> received;
    {
      std::jthread sender([&](std::stop_token stop) { sent = full->send(1, stop); });
      std::jthread receiver([&](std::stop_token stop) { received = empty->recv(stop); });
      if (c.by_close) {
        full->close();
        empty->close();
      }
    }  // without close, the jthreads' destructors request stop
    EXPECT_EQ(sent, false) << c.name;
    EXPECT_EQ(received, std::make_optional(std::optional<int>())) << c.name;
  }
}

TEST(Channel, RecvForReturnsNothingWhenNothingComes) {
  Channel<int> channel(1);
  EXPECT_EQ(channel.recv_for(5ms), std::nullopt);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(channel.recv_for(1h, stopped.get_token()), std::nullopt);
}

// Producers send kEach numbers each through a channel of `capacity` while consumers take them, one
// at a time or, where `batches(c)`, every ready item at once: every number arrives exactly once,
// and one producer's numbers reach any single consumer in the order they were sent.
template <class Batches>
void expect_each_item_once(std::size_t capacity, int producers, int consumers, int each, Batches batches) {
  auto channel = std::make_shared<Channel<int>>(capacity);
  std::vector<std::vector<int>> got(consumers);
  {
    std::vector<std::jthread> takers;
    for (int c = 0; c < consumers; ++c) {
      takers.emplace_back([&, c] {
        if (batches(c)) {
          while (channel->recv_ready(got[c])) {
          }
        } else {
          while (auto item = channel->recv()) got[c].push_back(*item);
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int p = 0; p < producers; ++p) {
        senders.emplace_back([&, p] {
          for (int i = 0; i < each; ++i) {
            ASSERT_TRUE(channel->send(p * each + i));
          }
        });
      }
    }
    channel->close();
  }
  std::vector<int> all;
  for (const auto& part : got) {
    for (std::size_t i = 1; i < part.size(); ++i) {
      if (part[i] / each == part[i - 1] / each) {
        EXPECT_LT(part[i - 1], part[i]);
      }
    }
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(producers * each);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

TEST(Channel, ManyProducersAndConsumersLoseAndRepeatNothing) {
  expect_each_item_once(8, 4, 4, 2000, [](int) { return false; });
}

TEST(Channel, RecvReadyTakesEveryReadyItemInOrderThenEndsAtClose) {
  Channel<int> channel(3);
  std::vector<int> out{0};
  channel.send(1);
  channel.send(2);
  EXPECT_TRUE(channel.recv_ready(out));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));  // appended, in order
  channel.send(3);
  channel.close();
  EXPECT_TRUE(channel.recv_ready_for(out, 1h));
  EXPECT_EQ(out.back(), 3);
  EXPECT_FALSE(channel.recv_ready(out));
  EXPECT_EQ(out.size(), 4u);
}

TEST(Channel, RecvReadyGivesWayToTimeoutAndStop) {
  Channel<int> channel(1);
  std::vector<int> out;
  EXPECT_FALSE(channel.recv_ready_for(out, 5ms));
  std::optional<bool> taken;
  {
    std::jthread receiver([&](std::stop_token stop) { taken = channel.recv_ready(out, stop); });
  }  // the jthread's destructor requests stop
  EXPECT_EQ(taken, false);
  EXPECT_TRUE(out.empty());
}

// A wake-up comes only when the queue stops being empty or full; every waiter on that side must
// still get its turn, or one of them sleeps while items (or room) wait for it.
TEST(Channel, EveryWaiterWakesWhenItsSideCanGoOn) {
  // Two receivers waiting on an empty channel, two items sent back to back: each receiver gets one.
  {
    Channel<int> channel(4);
    std::vector<std::optional<int>> got(2);
    {
      std::vector<std::jthread> receivers;
      for (auto& slot : got) receivers.emplace_back([&] { slot = channel.recv_for(10s); });
      std::this_thread::sleep_for(20ms);
      channel.send(1);
      channel.send(2);
    }
    ASSERT_TRUE(got[0] && got[1]);
    EXPECT_EQ(*got[0] + *got[1], 3);
  }
  // Three senders waiting on a full channel, all of it taken at once: every sender gets room.
  {
    Channel<int> channel(3);
    for (int i = 0; i < 3; ++i) channel.send(i);
    std::vector<std::optional<bool>> sent(3);
    {
      std::vector<std::jthread> senders;
      for (std::size_t i = 0; i < sent.size(); ++i)
        senders.emplace_back([&, i] { sent[i] = channel.send_for(static_cast<int>(10 + i), 10s); });
      std::this_thread::sleep_for(20ms);
      std::vector<int> out;
      EXPECT_TRUE(channel.recv_ready(out));
    }
    for (const auto& one : sent) EXPECT_EQ(one, true);
    std::vector<int> rest;
    EXPECT_TRUE(channel.recv_ready(rest));
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{10, 11, 12}));
  }
}

TEST(Channel, ReceiversTakingBatchesAndSingleItemsTogetherLoseAndRepeatNothing) {
  expect_each_item_once(4, 3, 4, 3000, [](int c) { return c % 2 == 1; });
}

}  // namespace
}  // namespace quarro
