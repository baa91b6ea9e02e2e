// The shutdown handshake against a stand-in controller thread: how long it
// waits for the answer and when it says that it gave up.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// g++ 12 takes the optional command variants of recv for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "shell/startup.hpp"
#include "shell/tests/shell_test_app.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop {
namespace {

namespace core = zentrel_desktop_core;
using namespace std::chrono_literals;

constexpr const char* kGaveUp =
    "[zentrel_desktop] controller did not ack shutdown within 6 s; exiting anyway\n";

TEST(ShutdownHandshake, WaitsForTheControllerAndSaysWhenItGaveUp) {
  if (!test_support::TestApp::has_display()) {
    GTEST_SKIP() << "needs a display: run under scripts/with-session.sh";
  }
  enum class Answer { Replies, DropsTheReply, NeverReplies, Gone };
  struct Case {
    const char* name;
    Answer answer;
    bool warned;
  };
  const Case cases[] = {
      {"the controller replies", Answer::Replies, false},
      {"the reply channel closes without a reply", Answer::DropsTheReply, true},
      {"no reply within the limit", Answer::NeverReplies, true},
      {"the controller thread has ended", Answer::Gone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TestApp app;
    auto [tx, rx] = base::make_channel<core::ControllerCommand>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<base::Receiver<core::ControllerCommand>> commands(std::move(rx));
    if (c.answer == Answer::Gone) {
      commands.reset();
    }
    std::atomic<bool> handshake_over{false};
    std::thread controller([&] {
      if (!commands) {
        return;
      }
      auto got = commands->recv_timeout(30s);
      ASSERT_EQ(got.index(), 0U) << "no command came";
      auto* shutdown = std::get_if<core::Shutdown>(&std::get<0>(got));
      ASSERT_NE(shutdown, nullptr) << "another command came";
      switch (c.answer) {
        case Answer::Replies:
          (void)shutdown->reply.send(std::monostate{});
          break;
        case Answer::DropsTheReply:
          break;
        case Answer::NeverReplies:
          // The reply stays unsent until the handshake has given up.
          EXPECT_TRUE(zd_test::eventually([&] { return handshake_over.load(); }, 30s, 10ms));
          break;
        case Answer::Gone:
          break;
      }
    });

    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    shutdown_controller(tx, *flag);
    const auto waited = std::chrono::steady_clock::now() - started;
    handshake_over = true;
    const std::string err = ::testing::internal::GetCapturedStderr();
    controller.join();

    EXPECT_TRUE(flag->load());
    EXPECT_EQ(err.find(kGaveUp) != std::string::npos, c.warned) << err;
    if (c.answer == Answer::NeverReplies) {
      EXPECT_GE(waited, 6s);
    }
    // Only the first call shakes hands: a second one sends nothing and says nothing.
    ::testing::internal::CaptureStderr();
    shutdown_controller(tx, *flag);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (commands) {
      EXPECT_FALSE(commands->try_recv().has_value());
    }
  }
}

}  // namespace
}  // namespace zentrel_desktop
