#include "framework/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/support/helpers.hpp"

namespace framework {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, ShutdownJoinsTasksThatEndOnAbortAndLeavesStuckOnesBehindInTime) {
  Runtime runtime;
  std::atomic<bool> polite_ended{false};
  runtime.spawn([&](TaskContext& task) {
    while (task.sleep_for(10s)) {
    }
    polite_ended = true;
  });
  // Blocked where no abort reaches it, as in a read of a FIFO that nobody writes.
  auto release = std::make_shared<std::promise<void>>();
  auto stuck_ended = std::make_shared<std::atomic<bool>>(false);
  runtime.spawn([gate = release->get_future().share(), stuck_ended](TaskContext&) {
    gate.wait();
    *stuck_ended = true;
  });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.shutdown(300ms), 1U);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(polite_ended);
  EXPECT_FALSE(*stuck_ended);

  // The task left behind still runs on what it owns and ends on its own.
  release->set_value();
  EXPECT_TRUE(zd_test::eventually([&] { return stuck_ended->load(); }, 5s, 10ms));
  EXPECT_EQ(runtime.shutdown(300ms), 0U);
}

}  // namespace
}  // namespace framework
