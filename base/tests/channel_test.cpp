/*
 * Exercises a channel with copyable senders and one receiver, and a one-shot variant that carries
 * a single value. A receive yields a variant: index 0 holds the value, index 1 a RecvError that
 * tells a timeout from a close. The channel closes when its last sender is destroyed, so the tests
 * steer it by moving handles into scopes or threads that end.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Channel, DeliversInOrderFromSeveralSenders) {
  auto [tx, rx] = base::make_channel<int>();
  auto tx2 = tx;
  std::thread a([tx = tx] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(tx.send(i));
    }
  });
  std::thread b([tx2 = std::move(tx2)] {
    for (int i = 100; i < 200; ++i) {
      ASSERT_TRUE(tx2.send(i));
    }
  });
  a.join();
  b.join();
  // Order is fixed only within one sender, and the two ranges may interleave in any way. Each
  // range therefore keeps its own last value, starting one below its first: -1 for 0..99 and 99
  // for 100..199.
  int last_low = -1;
  int last_high = 99;
  for (int n = 0; n < 200; ++n) {
    auto got = rx.recv_timeout(1s);
    ASSERT_EQ(got.index(), 0u);
    int v = std::get<0>(got);
    if (v < 100) {
      EXPECT_GT(v, last_low);
      last_low = v;
    } else {
      EXPECT_GT(v, last_high);
      last_high = v;
    }
  }
}

TEST(Channel, TimesOutWhileSendersLiveAndReportsCloseAfterTheLastIsGone) {
  auto [tx, rx] = base::make_channel<int>();
  auto started = std::chrono::steady_clock::now();
  auto got = rx.recv_timeout(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), base::RecvError::Timeout);

  ASSERT_TRUE(tx.send(7));
  { auto dropped = std::move(tx); }
  // A value sent before the last sender went is still handed out.
  got = rx.recv_timeout(1s);
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), 7);
  // The queue is empty and no sender is left, so the close must be reported instead of waiting out
  // the 10 s.
  got = rx.recv_timeout(10s);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), base::RecvError::Disconnected);
}

TEST(Channel, ClosingWakesAWaitingReceiver) {
  auto [tx, rx] = base::make_channel<int>();
  // The thread must own the only sender. A copy left in this scope would keep the channel open and
  // the receive below would time out.
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  auto started = std::chrono::steady_clock::now();
  auto got = rx.recv_timeout(10s);
  dropper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), base::RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto pair = base::make_channel<int>();
  auto tx = pair.first;
  { auto rx = std::move(pair.second); }
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, CarriesOneValueAndReportsAnUnsentDrop) {
  auto [tx, rx] = base::make_oneshot<int>();
  EXPECT_TRUE(tx.send(3));
  // The refused second send must not replace the first value: the receive below still gets 3.
  EXPECT_FALSE(tx.send(4));
  auto got = rx.recv_timeout(1s);
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), 3);

  auto [tx2, rx2] = base::make_oneshot<int>();
  { auto gone = std::move(tx2); }
  got = rx2.recv_timeout(10s);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), base::RecvError::Disconnected);
}

}  // namespace
