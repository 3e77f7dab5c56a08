#include "base/channel.h"

#include <algorithm>
#include <memory>
#include <numeric>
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

TEST(Channel, ManyProducersAndConsumersLoseAndRepeatNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  auto channel = std::make_shared<Channel<int>>(8);
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto item = channel->recv()) got[c].push_back(*item);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(channel->send(p * kEach + i));
          }
        });
      }
    }
    channel->close();
  }
  std::vector<int> all;
  for (const auto& part : got) {
    // One producer's items reach any single consumer in the order they were sent.
    for (std::size_t i = 1; i < part.size(); ++i) {
      if (part[i] / kEach == part[i - 1] / kEach) {
        EXPECT_LT(part[i - 1], part[i]);
      }
    }
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kProducers * kEach);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace quarro
