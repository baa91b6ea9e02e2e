/*
 * Tests the way from a server's event stream to a desktop notification, and from a clicked
 * notification back to its conversation. The feed task runs on its own thread, reads from a local
 * HTTP server and hands its notifications to the application's main loop, which the test thread
 * has to run itself by pumping. A recorder takes the place of real notifications. Much of the code
 * is about ending: a FIFO in place of the CA certificate must not hold up the application's end,
 * and an aborted task must show nothing more. Tests that need the application are skipped without
 * a display.
 */
#include "shell/notifier.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/paths.hpp"
#include "shell/services.hpp"
#include "shell/tests/shell_test_app.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop {
namespace {

namespace core = zentrel_desktop_core;
using namespace std::chrono_literals;

TEST(ConvoFromAction, OnlyAPlainClickOnOneOfOursCarriesAConversation) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto with_extra = [](std::map<std::string, nlohmann::json> extra) {
    return framework::Notification{.title = "t", .body = "b", .extra = std::move(extra)};
  };
  struct Case {
    std::string name;
    framework::NotificationAction action;
    std::optional<std::string> convo;
  };
  // The first four rows write one id in different ways: hyphenated, plain digits, braced upper
  // case and URN. They must all come out in the hyphenated lower-case form. The other rows each
  // spoil one thing, such as the action's kind, the key or the value's type, and must give no
  // conversation.
  const std::vector<Case> cases{
      {"tap", {"tap", with_extra({{"convo", id}})}, id},
      {"plain digits", {"tap", with_extra({{"convo", "67e5504410b1426f9247bb680e5fe0c8"}})}, id},
      {"braced upper",
       {"tap", with_extra({{"convo", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"}})},
       id},
      {"urn", {"tap", with_extra({{"convo", "urn:uuid:" + id}})}, id},
      {"other kind", {"dismiss", with_extra({{"convo", id}})}, std::nullopt},
      {"no data", {"tap", std::nullopt}, std::nullopt},
      {"empty extra", {"tap", with_extra({})}, std::nullopt},
      {"no convo key", {"tap", with_extra({{"conversation", id}})}, std::nullopt},
      {"not a string", {"tap", with_extra({{"convo", 42}})}, std::nullopt},
      {"not a uuid", {"tap", with_extra({{"convo", "67e55044-10b1"}})}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = convo_from_action(c.action);
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, c.convo) << c.name;
  }
}

TEST(StatusWithReason, ThreeDigitsAndTheStandardPhrase) {
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(204), "204 No Content");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  // A code without a standard phrase still gets a text, so a message never ends after the number.
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

TEST(BuildFeedClient, TheCaFileIsReadOnlyWhenItIsASmallRegularFile) {
  const std::string dir = ::testing::TempDir() + "/zd-feed-client-" + std::to_string(::getpid());
  ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  // Asked for only after XDG_CACHE_HOME is set, so the path lies in the test's own folder. The
  // process id in that folder's name keeps parallel runs apart.
  const auto path = core::ca_cert_path().value();
  std::filesystem::create_directories(path.parent_path());
  core::WebTarget target;
  target.tls = true;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> error_prefix;  // none: the client is built
  };
  const std::vector<Case> cases{
      {"missing", [] {}, "reading the CA certificate: "},
      // Opening a FIFO that nobody writes would wait forever.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "reading the CA certificate: not a regular file"},
      {"folder", [&] { std::filesystem::create_directory(path); },
       "reading the CA certificate: not a regular file"},
      {"too large",
       [&] {
         // The padding alone has the length of the limit, so the PEM text in front makes the file
         // 59 bytes too long.
         std::ofstream out(path, std::ios::binary);
         out << pem << std::string(kCaFileLimit, '\n');
       },
       "reading the CA certificate: larger than "},
      {"pem", [&] { std::ofstream(path, std::ios::binary) << pem; }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left behind; mkfifo would fail on an existing path.
    std::filesystem::remove_all(path);
    c.make();
    auto client = build_feed_client(target);
    if (c.error_prefix) {
      ASSERT_FALSE(client) << c.name;
      // Only the start of the text is compared, since the rest can hold a system message or a
      // number.
      EXPECT_EQ(client.error().text.rfind(*c.error_prefix, 0), 0U)
          << c.name << ": " << client.error().text;
    } else {
      EXPECT_TRUE(client) << c.name << ": " << client.error().text;
    }
  }
  std::filesystem::remove_all(path);
  // The file has just been removed, so success here shows that a target without TLS does not need
  // it.
  target.tls = false;
  EXPECT_TRUE(build_feed_client(target));
}

TEST(FeedTaskShutdown, AFifoAtTheCaPathDoesNotHoldUpTheEnd) {
  if (!test_support::TestApp::has_display()) {
    GTEST_SKIP() << "needs a display: run under scripts/with-session.sh";
  }
  const std::string dir = ::testing::TempDir() + "/zd-feed-fifo-" + std::to_string(::getpid());
  ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  const auto path = core::ca_cert_path().value();
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove_all(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto app = std::make_unique<test_support::TestApp>();
  core::WebTarget target;
  target.tls = true;
  target.bind = core::SocketAddr::loopback_v4(9);
  // The handle and the target are captured by value, so the task has its own copies on its thread.
  app->handle().runtime().spawn([h = app->handle(), target](framework::TaskContext& task) {
    run_notification_feed(h, target, task);
  });
  // Gives the task time to reach the FIFO before the application ends; otherwise the test could
  // pass without having tried it.
  std::this_thread::sleep_for(200ms);
  // The application's end aborts the task and waits for it.
  auto ended = std::async(std::launch::async, [&] { app.reset(); });
  // The end runs on another thread so that this one can put a limit on it. Called directly, a
  // blocked end would hang the test instead of failing it.
  const bool in_time = ended.wait_for(20s) == std::future_status::ready;
  if (!in_time) {
    // Let a reader stuck in the FIFO go, so that the test ends.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when nobody has the FIFO open for reading, and then
    // there is no one to release. Otherwise closing it at once gives the reader an end of file.
    if (fd >= 0) {
      ::close(fd);
    }
  }
  EXPECT_TRUE(in_time) << "the end waited on the feed task";
  ended.wait();
  std::filesystem::remove_all(dir);
}

// Notifications the feed task raises, recorded instead of shown.
class RecordingNotifications final : public framework::Notifications {
 public:
  base::Result<void> show(const framework::Notification& notification,
                          framework::ShowFailed /*on_failed*/) override {
    std::scoped_lock lock(mutex_);
    shown_.push_back(notification);
    return base::ok();
  }
  void set_flood_limit(framework::FloodLimit /*limit*/) override {}
  base::Result<void> on_action(framework::NotificationListener /*listener*/) override {
    return base::ok();
  }
  // Returns a copy made under the lock, so a test can look at it while the task may still be
  // adding.
  std::vector<framework::Notification> shown() {
    std::scoped_lock lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<framework::Notification> shown_;
};

class FeedTask : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::TestApp::has_display()) {
      GTEST_SKIP() << "needs a display: run under scripts/with-session.sh";
    }
    app_ = std::make_unique<test_support::TestApp>();
    Services services = test_support::bare_services(app_->handle());
    // The recorder has to be in place before registration, which moves the record away.
    services.notifications = recorder_;
    register_services(app_->handle(), std::move(services));
    // Binding comes before the thread starts, so the port is already known when a test builds its
    // target.
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(zd_test::eventually([this] { return server_.is_running(); }, 30s, 5ms))
        << "the test server does not run";
  }
  void TearDown() override {
    // The thread sits in listen_after_bind until the server is stopped, so the stop has to come
    // before the join.
    server_.stop();
    // TearDown also runs after a skipped SetUp. No thread was started then, and joining it would
    // throw.
    if (server_thread_.joinable()) {
      server_thread_.join();
    }
  }

  // Runs the task until it ends by itself or `limit` passes (then aborts it);
  // returns whether it ended by itself.
  bool run_task(std::chrono::milliseconds limit) {
    core::WebTarget target;
    target.bind = core::SocketAddr::loopback_v4(static_cast<std::uint16_t>(port_));
    target.token = "tok";
    framework::TaskContext task;
    std::atomic<bool> ended{false};
    std::thread runner([&] {
      run_notification_feed(app_->handle(), target, task);
      ended = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    // Waiting and pumping go together: work that the task sends to the main loop runs only while
    // this thread pumps.
    while (!ended && std::chrono::steady_clock::now() < end) {
      pump(20ms);
    }
    // Read before the abort, because an end caused by the abort must not count as the task's own.
    const bool by_itself = ended.load();
    task.abort();
    runner.join();
    // Runs what the task sent just before it ended, so the recorder is complete when the caller
    // looks.
    pump(100ms);
    return by_itself;
  }

  // This thread is the application's main thread: runs what the task sent it.
  static void pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      // Handles pending events of the default main context without blocking, until none is left.
      // The short sleep below then keeps the outer loop from spinning.
      while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  std::unique_ptr<test_support::TestApp> app_;
  std::shared_ptr<RecordingNotifications> recorder_ = std::make_shared<RecordingNotifications>();
  httplib::Server server_;
  int port_ = 0;
  std::thread server_thread_;
  // Atomic because the server's threads count while the test thread reads.
  std::atomic<int> requests_{0};
};

TEST_F(FeedTask, RefusalsAndNotificationsOffEndTheTaskAfterOneRequest) {
  for (int status : {404, 401, 403}) {
    requests_ = 0;
    server_.Get("/api/notify/stream",
                [&, status](const httplib::Request& req, httplib::Response& res) {
                  ++requests_;
                  EXPECT_EQ(req.get_param_value("token"), "tok");
                  res.status = status;
                });
    EXPECT_TRUE(run_task(20s)) << status;
    // One request together with an end of its own shows that the task gave up instead of trying
    // again.
    EXPECT_EQ(requests_.load(), 1) << status;
  }
}

TEST_F(FeedTask, OtherStatusesAreRetried) {
  server_.Get("/api/notify/stream", [&](const httplib::Request&, httplib::Response& res) {
    ++requests_;
    res.status = 503;
  });
  // The second attempt follows two seconds after the first.
  EXPECT_FALSE(run_task(3500ms));
  // The window of 3.5 seconds covers the attempts at about 0 and 2 seconds and closes before a
  // third could follow at 4.
  EXPECT_EQ(requests_.load(), 2);
}

TEST_F(FeedTask, EventsOfAStreamBecomeNotificationsInOrder) {
  server_.Get("/api/notify/stream", [&](const httplib::Request&, httplib::Response& res) {
    // The first request gets the stream. Its end makes the task connect again, and the 404 then
    // stops it, which gives the two requests checked below.
    if (++requests_ > 1) {
      res.status = 404;  // ends the task once the first stream is done
      return;
    }
    res.set_content(
        "data: {\"type\":\"turn_end\",\"convo\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
        "\"title\":\"First\",\"outcome\":\"ok\",\"source\":\"user\"}\n\n"
        "data: not json\n\n"
        "data: {\"type\":\"turn_end\",\"convo\":\"11111111-2222-4333-8444-555555555555\","
        "\"title\":\"Second\",\"outcome\":\"error\",\"source\":\"user\"}\n\n",
        "text/event-stream");
  });
  EXPECT_TRUE(run_task(20s));
  const auto shown = recorder_->shown();
  // Three events were sent, but the one that is not JSON is passed over without ending the stream.
  // A turn that ended in an error is shown like one that went well.
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0].extra.at("convo"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(shown[1].extra.at("convo"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(requests_.load(), 2);
}

TEST_F(FeedTask, AnAbortedTaskShowsNothingMoreNotEvenWhatItAlreadyRead) {
  const std::string event =
      "data: {\"type\":\"turn_end\",\"convo\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
      "\"title\":\"Once\",\"outcome\":\"ok\",\"source\":\"user\"}\n\n";
  std::atomic<int> send_event{0};  // how many events the stream is to carry
  std::atomic<int> round{0};       // a stream of an earlier round ends
  server_.Get("/api/notify/stream", [&](const httplib::Request&, httplib::Response& res) {
    ++requests_;
    // Counts what this stream has written: 0 before the greeting, 1 after it, and one more per
    // event. Events sent are therefore *sent - 1; with send_event at 1, a count of 1 sends the
    // event and a count of 2 waits.
    auto sent = std::make_shared<int>(0);
    const int mine = round;
    // The provider is called again and again after the handler has returned, so sent and mine are
    // captured by value.
    res.set_chunked_content_provider(
        "text/event-stream", [&, sent, mine](std::size_t, httplib::DataSink& sink) {
          const auto stop = [&] { return round != mine; };
          if (*sent == 0) {
            *sent = 1;
            // A line that begins with a colon is a comment in an event stream. It puts 13 bytes on
            // the wire without causing a notification.
            return sink.write(": connected\n\n", 13);
          }
          const bool asked =
              zd_test::eventually([&] { return stop() || *sent - 1 < send_event; }, 30s, 5ms);
          // Ends the stream when the round is over or nothing was asked for within 30 seconds, so
          // the server thread is not kept for good.
          if (!asked || stop()) {
            sink.done();
            return true;
          }
          ++*sent;
          return sink.write(event.data(), event.size());
        });
  });
  struct Case {
    std::string name;
    bool abort_before_the_event;  // else after it was read, before the main thread ran
  };
  for (const Case& c : {Case{"read, then aborted", false}, Case{"aborted, then read", true}}) {
    SCOPED_TRACE(c.name);
    requests_ = 0;
    send_event = 0;
    core::WebTarget target;
    target.bind = core::SocketAddr::loopback_v4(static_cast<std::uint16_t>(port_));
    framework::TaskContext task;
    std::thread runner([&] { run_notification_feed(app_->handle(), target, task); });
    zd_test::eventually([&] { return requests_ != 0; }, 5s, 10ms);
    ASSERT_EQ(requests_.load(), 1);
    // The request has arrived; this pause lets the task get the greeting and settle into reading.
    std::this_thread::sleep_for(200ms);
    if (c.abort_before_the_event) {
      task.abort();
      ++send_event;
    } else {
      // The task reads the event and hands it on; the main thread has not
      // run it yet when the abort comes.
      ++send_event;
      // Deliberately no pumping here: the notification has to stay queued for the main loop until
      // the abort has happened.
      std::this_thread::sleep_for(500ms);
      task.abort();
    }
    // Now the queued work gets its chance to run. It has to notice the abort and show nothing.
    pump(1500ms);
    // Has to come before the join: it ends the server's stream, so that a task still reading from
    // it can return.
    ++round;
    runner.join();
    pump(100ms);
    // The recorder is not cleared between the cases, so the second check covers both.
    EXPECT_TRUE(recorder_->shown().empty());
  }
}

}  // namespace
}  // namespace zentrel_desktop
