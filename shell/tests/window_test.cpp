/*
 * Runs the window's two URL hooks, on_navigation and on_new_window, against a table of addresses
 * and backend states. The fixture registers a services record whose controller channel ends in the
 * test, so Restart commands can be counted, while addresses given to the system browser are read
 * back from the opener's log. Both effects pile up over the rows, so the tests compare log sizes
 * before and after a call and drain the channel after it.
 */
#include "shell/window.hpp"

#include <gtest/gtest.h>

// g++ 12 takes the optional command variants of try_recv for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "shell/tests/shell_test_app.hpp"

namespace zentrel_desktop {
namespace {

namespace core = zentrel_desktop_core;

class UrlHooks : public ::testing::Test {
 protected:
  // Skipping here also skips the test body, which would otherwise use the empty app_ and rx_.
  void SetUp() override {
    if (!test_support::TestApp::has_display()) {
      GTEST_SKIP() << "needs a display: run under scripts/with-session.sh";
    }
    app_ = std::make_unique<test_support::TestApp>();
    auto [tx, rx] = base::make_channel<core::ControllerCommand>();
    Services services = test_support::bare_services(app_->handle());
    // The channel from bare_services has lost its receiver, so it is replaced before the record is
    // registered.
    services.controller = tx;
    register_services(app_->handle(), std::move(services));
    rx_.emplace(std::move(rx));
  }

  // Empties the channel, so each call counts only what was sent since the last one. Other commands
  // are removed without being counted.
  int restarts() {
    int count = 0;
    while (auto command = rx_->try_recv()) {
      count += std::holds_alternative<core::Restart>(*command) ? 1 : 0;
    }
    return count;
  }

  std::unique_ptr<test_support::TestApp> app_;
  std::optional<base::Receiver<core::ControllerCommand>> rx_;
};

TEST_F(UrlHooks, NavigationAndNewWindowDecisions) {
  struct Case {
    std::string url;
    std::optional<std::string> backend;
    bool allowed;            // on_navigation's answer
    bool opened;             // handed to the system browser by on_navigation
    bool opened_new_window;  // handed to the system browser by on_new_window
    bool restart;            // Restart sent (by either hook)
  };
  const std::optional<std::string> ready = "http://127.0.0.1:7823";
  // The backend column decides for http addresses: port 7823 stays in the window while that
  // backend is ready, but goes to the browser when there is none, and port 7824 goes there even
  // then.
  const std::vector<Case> cases{
      {"zentrel-app://localhost/index.html", std::nullopt, true, false, true, false},
      {"zentrel-app://localhost/", ready, true, false, true, false},
      {"http://127.0.0.1:7823/c/1?token=t", ready, true, false, true, false},
      {"http://127.0.0.1:7823/c/1?token=t", std::nullopt, false, true, true, false},
      {"http://127.0.0.1:7824/", ready, false, true, true, false},
      {"https://example.com/docs", ready, false, true, true, false},
      {"mailto:help@example.com", std::nullopt, false, true, true, false},
      {"zentrel-desktop:restart", ready, false, false, false, true},
      {"file:///etc/passwd", ready, false, false, false, false},
      {"javascript:alert(1)", std::nullopt, false, false, false, false},
      {"ftp://example.com/", std::nullopt, false, false, false, false},
      {"not a url", std::nullopt, false, false, false, false},
  };
  for (const Case& c : cases) {
    // A new cell for each row, so no row inherits the backend of the one before.
    NavCell nav("nav poisoned", c.backend);
    const auto before = app_->opened().size();
    EXPECT_EQ(on_navigation(app_->handle(), nav, c.url), c.allowed) << c.url;
    EXPECT_EQ(app_->opened().size() - before, c.opened ? 1U : 0U) << c.url;
    EXPECT_EQ(restarts(), c.restart ? 1 : 0) << c.url;

    const auto before_new = app_->opened().size();
    on_new_window(app_->handle(), nav, c.url);
    // Fatal, since back() below needs a line to be there.
    ASSERT_EQ(app_->opened().size() - before_new, c.opened_new_window ? 1U : 0U) << c.url;
    if (c.opened_new_window) {
      EXPECT_EQ(app_->opened().back(), "url " + c.url);
    }
    EXPECT_EQ(restarts(), c.restart ? 1 : 0) << c.url;
  }
}

TEST_F(UrlHooks, RestartWithTheControllerGoneOpensNothing) {
  // Made after the fixture's application, so ZD_OPENER_LOG now names this one's log.
  test_support::TestApp bare;
  // The record's controller channel has no receiving end.
  register_services(bare.handle(), test_support::bare_services(bare.handle()));
  NavCell nav("nav poisoned", std::nullopt);
  EXPECT_FALSE(on_navigation(bare.handle(), nav, "zentrel-desktop:restart"));
  on_new_window(bare.handle(), nav, "zentrel-desktop:restart");
  EXPECT_TRUE(bare.opened().empty());
}

}  // namespace
}  // namespace zentrel_desktop
