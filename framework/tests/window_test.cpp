// Windows, the application handle and managed state on the real toolkit.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "framework/app.hpp"
#include "framework/tests/screen_picture.hpp"
#include "framework/tests/test_app.hpp"
#include "framework/window_state.hpp"

namespace framework {
namespace {

// The built-in pages the tests open. The background #1b6ac9 is the same colour as Rgb{0x1b, 0x6a,
// 0xc9} in the screen check below, and the white heading supplies the white pixels counted there,
// so page and check must change together.
const std::map<std::string, std::string> kPages = {
    {"/index.html",
     "<!doctype html><html><head><link rel=stylesheet href=style.css></head>"
     "<body><h1>Framework test window</h1><p>A built-in page, served under its "
     "policy.</p></body></html>"},
    {"/style.css", "body{background:#1b6ac9;color:#fff;font:28px sans-serif;margin:40px}"}};

// Closes the window as the window manager would, from the main thread.
void request_close(const AppHandle& app, const Window& window) {
  // The lambda holds its own copy of the window, so it stays valid if it runs after this function
  // has returned. gtk_window_close only asks: the close can still be prevented, unlike a destroy.
  app.run_on_main([window] { gtk_window_close(static_cast<GtkWindow*>(window.native_handle())); });
}

// Sends two close requests. The first is prevented and must leave the window in place; the second
// goes through, and with the last window gone run() must return 0 although nothing called exit.
TEST(Windows, CloseCanBePreventedAndTheLastCloseEndsTheApplication) {
  test_support::TempHome home;
  AppBuilder builder;
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok()) << app.error().text;
  // These are atomic because the window's event handler and the worker thread both use them.
  std::atomic<int> requests{0};
  std::atomic<bool> prevent{true};
  std::atomic<bool> destroyed{false};
  // Declared outside the callback so that it can be joined after run() returns; destroying a
  // thread that is still joinable would end the process.
  std::thread worker;
  const int code = app->run([&](const AppHandle& h, const RunEvent& event) {
    // The same callback gets the exit event too, which must not create a second window.
    if (!std::holds_alternative<run_event::Ready>(event)) {
      return;
    }
    auto window = h.create_window(test_support::window_options("main"));
    ASSERT_TRUE(window.ok());
    // The handler captures the test's locals by reference; they live until after run() has
    // returned.
    window->on_window_event([&](const WindowEvent& e) {
      if (const auto* close = std::get_if<window_event::CloseRequested>(&e)) {
        ++requests;
        if (prevent) {
          close->prevent();
        }
      } else if (std::holds_alternative<window_event::Destroyed>(e)) {
        destroyed = true;
      }
    });
    // The waiting is done on a thread of its own, because waiting inside this callback would hold
    // up the loop that has to deliver the close requests. The handle and the window are copied, as
    // `window` ends with the callback.
    worker = std::thread([h, w = *window, &requests, &prevent] {
      request_close(h, w);
      // The first request must have been counted before `prevent` is cleared, or it could pass as
      // the unprevented one and the count would stop at 1.
      ASSERT_TRUE(test_support::eventually([&] { return requests.load() == 1; }));
      EXPECT_TRUE(h.window("main").has_value());
      EXPECT_EQ(w.is_visible().value(), true);
      // Cleared before the second request is sent, so the handler is sure to see false for it.
      prevent = false;
      request_close(h, w);
    });
  });
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(requests.load(), 2);
  EXPECT_TRUE(destroyed.load());
}

TEST(Windows, OperationsFromAnotherThreadReachTheMainThread) {
  test_support::TempHome home;
  AppBuilder builder;
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [](const AppHandle& h) {
    auto window = h.create_window(test_support::window_options("main"));
    ASSERT_TRUE(window.ok());
    // A label can be taken once: the second window called "main" is refused and the first stays
    // findable.
    EXPECT_FALSE(h.create_window(test_support::window_options("main")).ok());
    EXPECT_EQ(h.window("main")->label(), "main");
    EXPECT_FALSE(h.window("other").has_value());
    EXPECT_TRUE(test_support::eventually([&] { return window->url().ok(); }));
    EXPECT_EQ(window->url().value(), "zentrel-app://localhost/index.html");
    ASSERT_TRUE(window->hide().ok());
    // An ok result from hide() does not mean that the window has already gone, so the state is
    // polled.
    EXPECT_TRUE(test_support::eventually([&] { return window->is_visible().value() == false; }));
    ASSERT_TRUE(window->show().ok());
    ASSERT_TRUE(window->unminimize().ok());
    ASSERT_TRUE(window->set_focus().ok());
    EXPECT_TRUE(test_support::eventually([&] { return window->is_visible().value(); }));
    EXPECT_TRUE(window->is_focused().ok());
    EXPECT_FALSE(window->navigate("not a url").ok());
    // The query makes this address differ from the one already loaded; without it the wait below
    // could be met by the old page.
    ASSERT_TRUE(window->navigate("zentrel-app://localhost/index.html?again").ok());
    EXPECT_TRUE(test_support::eventually(
        [&] { return window->url().value() == "zentrel-app://localhost/index.html?again"; }));
    // The screen shows the window with its page painted: the page's blue
    // all over but for the white heading. The picture is kept for people.
    const std::string shot = std::string(ZD_BINARY_DIR) + "/framework-window.png";
    const test_support::Rgb blue{0x1b, 0x6a, 0xc9};
    const auto area = test_support::screen_area(h, *window);
    ASSERT_TRUE(area);
    // The blue share is measured against this: an area of 800 by 600 has 480000 pixels, so more
    // than 432000 must be blue. The white limit is a fixed 200.
    const int pixels = area->width * area->height;
    // The counts live outside the lambda so that the failure message can print those of the last
    // attempt.
    int blue_pixels = 0;
    int white_pixels = 0;
    std::optional<test_support::Rgb> corner;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          // Every attempt takes a new picture, since the page may be painted some time after its
          // address is reported.
          test_support::ScreenPicture picture(shot);
          blue_pixels = picture.count(*area, blue);
          white_pixels = picture.count(*area, {255, 255, 255});
          // A point five pixels in from the bottom right, far from the heading, shows that the
          // page fills the window up to its far edges.
          corner = picture.at(area->x + area->width - 5, area->y + area->height - 5);
          return corner && test_support::ScreenPicture::near(*corner, blue) &&
                 blue_pixels > pixels * 9 / 10 && white_pixels > 200;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(500)))
        << "window at " << area->x << "," << area->y << " " << area->width << "x" << area->height
        << ": " << blue_pixels << " blue and " << white_pixels << " white pixels of " << pixels;
  });
}

TEST(Windows, QueriesAfterTheLoopEndedFail) {
  test_support::TempHome home;
  AppBuilder builder;
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  // Keeps a window beyond the loop that served it.
  std::optional<Window> kept;
  test_support::run_with(*app, [&](const AppHandle& h) {
    kept = h.create_window(test_support::window_options("main")).value();
  });
  // The queries come from a second thread, where an answer would have to come from the main
  // thread. With the loop over they must return an error; if they waited instead, the join would
  // never end.
  std::thread([&] {
    EXPECT_FALSE(kept->is_visible().ok());
    EXPECT_FALSE(kept->navigate("zentrel-app://localhost/").ok());
  }).join();
}

// A type of the test's own, used as the key in the store; its value tells which caller stored it.
struct Counter {
  int value = 0;
};

TEST(ManagedState, OneValuePerTypeFromAnyThread) {
  StateStore store;
  EXPECT_EQ(store.get<Counter>(), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread adds 1 only if
    // its own value was accepted.
    threads.emplace_back([&, i] { stored += store.manage(Counter{i}) ? 1 : 0; });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Eight threads raced and exactly one may have won.
  EXPECT_EQ(stored.load(), 1);
  ASSERT_NE(store.get<Counter>(), nullptr);
  // Which of 0 to 7 won differs from run to run, so the test notes the winner and then checks that
  // the refused 99 did not replace it.
  const int first = store.get<Counter>()->value;
  EXPECT_FALSE(store.manage(Counter{99}));
  EXPECT_EQ(store.get<Counter>()->value, first);
  // Another type has a place of its own, so it is accepted beside the Counter.
  EXPECT_TRUE(store.manage(std::string("other type")));
  EXPECT_EQ(*store.get<std::string>(), "other type");
}

TEST(Application, SetupRunsOnceOnTheMainThreadAndItsErrorIsFatal) {
  test_support::TempHome home;
  AppBuilder builder;
  std::atomic<int> calls{0};
  builder.setup([&](const AppHandle& h) -> base::Result<void> {
    ++calls;
    EXPECT_TRUE(h.on_main_thread());
    // Stored before the failure, so that the exit event can show that the state is still there.
    h.state().manage(Counter{5});
    return base::make_error("no config dir");
  });
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  std::vector<std::string> events;
  ::testing::internal::CaptureStderr();
  // Only the run is captured, as setup is called here and not in build(): its error has to appear
  // on stderr during this call.
  const int code = app->run([&](const AppHandle& h, const RunEvent& e) {
    if (const auto* exit = std::get_if<run_event::Exit>(&e)) {
      events.push_back("exit " + std::to_string(exit->code));
      EXPECT_EQ(h.state().get<Counter>()->value, 5);
    } else {
      events.push_back("ready");
    }
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(calls.load(), 1);
  // There is no "ready" in the list: a failed setup goes straight to the exit event, with code 1.
  EXPECT_EQ(events, (std::vector<std::string>{"exit 1"}));
  EXPECT_NE(err.find("setup failed: no config dir"), std::string::npos) << err;
}

TEST(Application, ExitFromAnotherThreadDeliversTheExitEventOnce) {
  test_support::TempHome home;
  AppBuilder builder;
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  std::vector<int> exits;
  std::thread worker;
  const int code = app->run([&](const AppHandle& h, const RunEvent& e) {
    if (std::holds_alternative<run_event::Ready>(e)) {
      // Both calls come from one thread, in order, so 3 is always the first request and the later
      // 4 must change neither the code nor the number of events.
      worker = std::thread([h] {
        h.exit(3);
        h.exit(4);
      });
    } else {
      // std::get throws if the event is anything but Exit, so an unexpected kind would not pass
      // unnoticed.
      exits.push_back(std::get<run_event::Exit>(e).code);
    }
  });
  worker.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(exits, (std::vector<int>{3}));
}

// A desktop session ends its programs with SIGTERM or SIGHUP, a terminal with
// SIGINT: each must take the ordinary way out, so that the exit event (and
// with it the stop of anything the program runs) still comes.
TEST(Application, TerminationSignalsEndTheLoopThroughTheExitEvent) {
  // Each signal gets an application of its own in the same process, so the handling must also work
  // again after an earlier loop has ended.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    test_support::TempHome home;
    AppBuilder builder;
    auto app = builder.build(test_support::test_settings(kPages, {}));
    ASSERT_TRUE(app.ok());
    std::vector<std::string> events;
    const int code = app->run([&](const AppHandle& /*h*/, const RunEvent& e) {
      if (std::holds_alternative<run_event::Ready>(e)) {
        events.emplace_back("ready");
        // Raised from inside the running loop. By default each of these signals would kill the
        // test program, so getting past this line already needs a handler.
        std::raise(signal_number);
      } else {
        events.push_back("exit " + std::to_string(std::get<run_event::Exit>(e).code));
      }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit 0"}));
  }
}

TEST(Application, PerUserFoldersFollowTheIdentifier) {
  test_support::TempHome home;
  AppBuilder builder;
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  // The folders are asked for without run(): a handle from a built application is enough.
  const auto h = app->handle();
  EXPECT_EQ(h.app_data_dir().value(), home.dir() / "data" / "com.example.zdfwtest");
  EXPECT_EQ(h.app_local_data_dir().value(), home.dir() / "data" / "com.example.zdfwtest");
  EXPECT_EQ(h.app_log_dir().value(), home.dir() / "data" / "com.example.zdfwtest" / "logs");
  ::unsetenv("XDG_DATA_HOME");
  // With the variable gone the same handle gives the fallback below the home folder, so the path
  // is worked out at each call and not fixed when the application is built.
  EXPECT_EQ(h.app_data_dir().value(), home.dir() / ".local/share" / "com.example.zdfwtest");
}

// Reads the window's size on the main thread and hands it to the calling thread. The wait ends
// only when the lambda has run, so the main loop must be running and free.
std::pair<int, int> size_of(const AppHandle& h, const Window& window) {
  auto size = std::make_shared<std::pair<int, int>>();
  auto done = std::make_shared<std::promise<void>>();
  h.run_on_main([window, size, done] {
    gtk_window_get_size(static_cast<GtkWindow*>(window.native_handle()), &size->first,
                        &size->second);
    // Set after the size is written; the promise orders the two, so the caller reads a finished
    // pair without a lock.
    done->set_value();
  });
  done->get_future().wait();
  return *size;
}

TEST(WindowState, GeometryIsSavedAtExitAndRestoredNextTime) {
  test_support::TempHome home;
  const auto file = home.dir() / "data" / "com.example.zdfwtest" / ".window-state.json";
  {
    // The inner block ends the first application completely before its file is read and a second
    // one starts.
    AppBuilder builder;
    builder.plugin(window_state_plugin());
    auto app = builder.build(test_support::test_settings(kPages, {}));
    ASSERT_TRUE(app.ok());
    test_support::run_with(*app, [](const AppHandle& h) {
      auto window = h.create_window(test_support::window_options("main"));
      ASSERT_TRUE(window.ok());
      h.run_on_main([w = *window] {
        gtk_window_resize(static_cast<GtkWindow*>(w.native_handle()), 640, 480);
      });
      // A resize is only a request, so the test waits until it has taken effect; leaving earlier
      // could save the old size.
      EXPECT_TRUE(test_support::eventually(
          [&] { return size_of(h, *window) == std::make_pair(640, 480); }));
    });
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  auto saved = nlohmann::json::parse(in);
  EXPECT_EQ(saved["main"]["width"], 640);
  EXPECT_EQ(saved["main"]["height"], 480);
  EXPECT_EQ(saved["main"]["visible"], true);

  // The second start uses the same home folder and never resizes the window itself: the size is
  // expected to come from the file.
  AppBuilder builder;
  builder.plugin(window_state_plugin());
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  test_support::run_with(*app, [](const AppHandle& h) {
    auto window = h.create_window(test_support::window_options("main"));
    ASSERT_TRUE(window.ok());
    EXPECT_TRUE(
        test_support::eventually([&] { return size_of(h, *window) == std::make_pair(640, 480); }));
  });
}

// A window hidden into the tray when the program quit must still appear on
// the next start: a program whose only window starts hidden looks as if it
// never started, and without a tray icon nothing could bring it back.
TEST(WindowState, AWindowHiddenAtExitIsShownAgainNextTime) {
  test_support::TempHome home;
  const auto file = home.dir() / "data" / "com.example.zdfwtest" / ".window-state.json";
  {
    AppBuilder builder;
    builder.plugin(window_state_plugin());
    auto app = builder.build(test_support::test_settings(kPages, {}));
    ASSERT_TRUE(app.ok());
    test_support::run_with(*app, [](const AppHandle& h) {
      auto window = h.create_window(test_support::window_options("main"));
      ASSERT_TRUE(window.ok());
      ASSERT_TRUE(window->hide().ok());
      // The query can fail, so its value is read only after ok().
      EXPECT_TRUE(test_support::eventually([&] {
        auto visible = window->is_visible();
        return visible.ok() && !*visible;
      }));
    });
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  // The file records the true state at exit, hidden; showing the window again is decided at the
  // next start, not when saving.
  EXPECT_EQ(nlohmann::json::parse(in)["main"]["visible"], false);

  AppBuilder builder;
  builder.plugin(window_state_plugin());
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  test_support::run_with(*app, [](const AppHandle& h) {
    auto window = h.create_window(test_support::window_options("main"));
    ASSERT_TRUE(window.ok());
    // Asked once and without polling: the window must be visible as soon as create_window returns.
    auto visible = window->is_visible();
    ASSERT_TRUE(visible.ok());
    EXPECT_TRUE(*visible);
  });
}

}  // namespace
}  // namespace framework
