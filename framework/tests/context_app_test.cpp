// The application built from an application context: the real built-in
// status page served with its policy, polling through the access check.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/app_context.hpp"
#include "framework/dialogs.hpp"
#include "framework/log.hpp"
#include "framework/notification.hpp"
#include "framework/opener.hpp"
#include "framework/page_scripts.hpp"
#include "framework/single_instance.hpp"
#include "framework/tests/screen_picture.hpp"
#include "framework/tests/test_app.hpp"
#include "framework/window_state.hpp"
#include "pages/embedded_assets.hpp"

namespace framework {
namespace {

AppContext status_page_context() {
  AppContext context;
  context.config.identifier = "com.example.zdfwcontext";
  context.config.product_name = "FwContext";
  context.config.csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data:";
  ManifestMap manifests = facility_manifests();
  // The manifest declares four commands, but the capability below grants three: theme_set stays
  // known and refused, which a later test relies on.
  manifests.emplace(std::string(APP_MANIFEST_KEY),
                    app_manifest({"status", "act", "theme_get", "theme_set"}));
  // Resolves from the manifests before they are moved into the authority; the other order would
  // resolve against a moved-from map.
  auto acl = resolve_acl({{.identifier = "local-pages",
                           .windows = {"main"},
                           .local = true,
                           .remote_urls = {},
                           .permissions = {"allow-status", "allow-act", "allow-theme-get"}}},
                         manifests);
  EXPECT_TRUE(acl.ok());
  context.acl = AccessAuthority(std::move(manifests), std::move(*acl));
  context.assets = make_asset_source(zentrel_desktop::embedded_assets());
  for (const auto& script : global_api_scripts()) {
    context.global_api_scripts.emplace_back(script);
  }
  return context;
}

// Only the origin the web view serves the built-in pages under calls as the
// local origin; look-alikes call as the remote pages they are.
TEST(ContextApp, OnlyTheServedLocalOriginCallsAsLocal) {
  const AppSettings settings = settings_from_context(status_page_context());
  struct Case {
    const char* url;
    bool local;
  };
  // The scheme and host must stand exactly as written, in lower case, with no port or user part;
  // path, query and fragment do not matter. Even port 0 makes the page remote here, although
  // request_path accepts that spelling when it works out a file.
  const Case cases[] = {
      {"zentrel-app://localhost/index.html", true},
      {"zentrel-app://localhost", true},
      {"zentrel-app://localhost/x/y?q#f", true},
      {"zentrel-app://localhost:0/index.html", false},
      {"zentrel-app://localhost:8080/", false},
      {"zentrel-app://user@localhost/", false},
      {"zentrel-app://LOCALHOST/", false},
      {"zentrel-app://evil/", false},
      {"http://zentrel-app.localhost/index.html", false},
      {"https://zentrel-app.localhost:9999/", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_page(c.url), c.local) << c.url;
    // Command and window are both granted to local pages, so only the origin can change the
    // answer.
    EXPECT_EQ(settings.access_check("status", "main", c.url).ok(), c.local) << c.url;
  }
}

TEST(ContextApp, TheStatusPagePollsUnderTheAccessCheckAndRefusedCallsNeverReachTheHandler) {
  test_support::TempHome home;
  std::atomic<int> polls{0};
  std::atomic<int> theme_reads{0};
  std::atomic<int> theme_writes{0};
  auto [tx, rx] = base::make_channel<std::string>();
  // Every plug-in, in the order the desktop program registers them.
  AppBuilder builder;
  builder
      .plugin(single_instance_plugin(
          [](const AppHandle&, const std::vector<std::string>&, const std::string&) {}))
      .plugin(log_plugin())
      .plugin(window_state_plugin())
      .plugin(opener_plugin())
      .plugin(dialog_plugin())
      .plugin(notification_plugin());
  // tx comes from a structured binding and is captured by initialiser, which gives the handler its
  // own sender; the counters are captured by reference and live until the test ends.
  builder.invoke_handler(
      [&, tx = tx](const AppHandle&, const Invoke& call) -> std::optional<InvokeAnswer> {
        if (call.command == "status") {
          // The script evaluated further down sends this argument to carry the text of a refused
          // call back to the test.
          if (call.args.contains("refusal")) {
            tx.send(call.args["refusal"].get<std::string>());
          }
          ++polls;
          // A failed state with a retry action gives the page the title and button whose colours
          // are counted below.
          return invoke_answer::Resolve{{{"kind", "failed"},
                                         {"title", "The Zentrel backend is missing"},
                                         {"detail", "Reinstall Zentrel Desktop."},
                                         {"actions", {"retry", "quit"}}}};
        }
        if (call.command == "theme_get") {
          ++theme_reads;
          // A fixed theme, so that the picture below has known colours.
          return invoke_answer::Resolve{"dark"};
        }
        // Answered rather than ignored, so a call that got past the access check would be counted.
        if (call.command == "theme_set") {
          ++theme_writes;
          return invoke_answer::Resolve{nullptr};
        }
        return std::nullopt;
      });
  auto app = builder.build(status_page_context());
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [&, &rx = rx](const AppHandle& h) {
    auto options = test_support::window_options("main");
    options.inner_size = {900, 600};
    auto window = h.create_window(options);
    ASSERT_TRUE(window.ok());
    // Waits for two polls, since one would only show that the page asked once on loading.
    EXPECT_TRUE(test_support::eventually([&] { return polls.load() >= 2; }))
        << "the status page never polled";
    EXPECT_GE(theme_reads.load(), 1);
    EXPECT_NE(dialogs(h), nullptr);
    EXPECT_NE(notifications(h), nullptr);
    EXPECT_NE(opener(h), nullptr);
    // theme_set is refused, so its promise rejects, and the catch sends the reason through status,
    // a command the page may call. The text arrives later by way of the handler, hence the channel
    // with a time limit.
    ASSERT_TRUE(window
                    ->eval("window.zentrelDesktop.core.invoke('theme_set', {theme: "
                           "'dark'}).catch(function (e) {"
                           "  window.zentrelDesktop.core.invoke('status', {refusal: e}); });")
                    .ok());
    auto refusal = rx.recv_timeout(std::chrono::seconds(30));
    // Index 0 is a received text; std::get<0> would throw on another alternative.
    ASSERT_EQ(refusal.index(), 0u);
    EXPECT_EQ(std::get<0>(refusal), "Command theme_set not allowed by ACL");
    // A picture of the status page as the window shows it, in its dark
    // theme: the dark background, the failure's title in the danger colour
    // and the Retry button filled with the accent colour.
    const std::string shot = std::string(ZD_BINARY_DIR) + "/framework-status-page.png";
    const auto area = test_support::screen_area(h, *window);
    ASSERT_TRUE(area);
    const test_support::Rgb background{0x1c, 0x1c, 0x1a};
    const test_support::Rgb danger{0xe0, 0x64, 0x5c};
    const test_support::Rgb accent{0x2e, 0xa3, 0x7a};
    // These live outside the retried check so that the failure message can show the last values
    // measured.
    std::optional<test_support::Rgb> corner;
    int title_pixels = 0;
    int button_pixels = 0;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          // Takes a new picture on each attempt, for up to 20 seconds at half-second steps,
          // because painting may lag behind the status answer.
          test_support::ScreenPicture picture(shot);
          corner = picture.at(area->x + 5, area->y + 5);
          title_pixels = picture.count(*area, danger);
          button_pixels = picture.count(*area, accent);
          // The corner is tested for a value before it is read. Thin title letters need over 50
          // matching pixels, the filled button over 1000.
          return corner && test_support::ScreenPicture::near(*corner, background) &&
                 title_pixels > 50 && button_pixels > 1000;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(500)))
        << "corner "
        << (corner ? std::to_string(corner->r) + "," + std::to_string(corner->g) + "," +
                         std::to_string(corner->b)
                   : "none")
        << ", " << title_pixels << " title and " << button_pixels << " button pixels";
  });
  // Read after the run has ended, so a late call would be counted too; zero shows that the refusal
  // came before the handler.
  EXPECT_EQ(theme_writes.load(), 0);
}

}  // namespace
}  // namespace framework
