// The whole application in the test process, started twice over one home:
// what the backend's web UI keeps in its own storage survives a restart.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/shell_harness.hpp"

namespace zentrel_desktop::e2e {
namespace {

constexpr const char* kToken = "e2e-token-5f3a9c";
constexpr const char* kBackendRoot = "http://127.0.0.1:7823/";

bool backend_ui_loaded(Shell& s) {
  if (!s.wait_for_url_prefix(kBackendRoot)) {
    return false;
  }
  return eventually([&] {
    auto loaded =
        s.eval("document.readyState === 'complete' && document.getElementById('shell') !== null");
    return loaded["ok"] == true && loaded["v"] == true;
  });
}

TEST(StartupE2e, BackendUiStorageSurvivesARestart) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "needs a display: run under scripts/with-session.sh";
  }
  Shell shell(Options{.config = config_yaml(kToken)});
  int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(backend_ui_loaded(s));
    auto set = s.eval(
        "(localStorage.setItem('zd-e2e-setting', 'kept'), localStorage.getItem('zd-e2e-setting'))");
    EXPECT_EQ(set["v"], "kept") << set.dump();
    // The engine writes local storage to disk shortly after a change.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  EXPECT_EQ(code, 0);
  code = shell.run([&](Shell& s) {
    ASSERT_TRUE(backend_ui_loaded(s));
    auto got = s.eval("localStorage.getItem('zd-e2e-setting')");
    EXPECT_EQ(got["v"], "kept") << got.dump();
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zentrel_desktop::e2e
