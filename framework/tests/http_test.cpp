// The streaming HTTP client and the task run time against a scripted local
// server.

#include "framework/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "framework/async.hpp"
#include "tests/support/helpers.hpp"

namespace framework {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request head and hands the socket to the
// script; the script's end closes the connection.
class ScriptedServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns and waits in the backlog until accept takes it.
  explicit ScriptedServer(std::function<void(int fd)> script) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listen_fd_, 4);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      std::string head;
      char c = 0;
      // Reading one byte at a time stops exactly after the blank line that ends the head. A client
      // that closes early ends the loop too, and the script then runs with an incomplete head.
      while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) {
        head += c;
      }
      request_ = head;
      script(fd);
      close(fd);
    });
  }
  ~ScriptedServer() {
    // The order matters. The shutdown wakes an accept that no client ever answered, and setting
    // the promise wakes a script that waits on released. Joining before either of them could block
    // for good.
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    release.set_value();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url(const std::string& path = "/feed?token=secret-token") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& request() const { return request_; }

  // A script waits on this to hold the connection open until the test ends.
  std::promise<void> release;
  // This must stay below release, because members are initialised in the order of their
  // declaration and the future comes from that promise.
  std::shared_future<void> released = release.get_future().share();

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

void send_text(int fd, const std::string& text) {
  // A fatal assertion returns from this helper only, not from the script that called it, and it
  // needs a function that returns void.
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

struct Seen {
  int status = 0;
  std::string body;
};

// The handlers keep a reference to seen, so it has to outlive the request. They return true to let
// the stream go on, and pieces are appended because one body may arrive in several of them.
StreamHandlers recording(Seen& seen, std::function<void()> on_piece = {}) {
  return StreamHandlers{
      .on_head =
          [&seen](int status) {
            seen.status = status;
            return true;
          },
      .on_body =
          [&seen, on_piece](std::string_view piece) {
            seen.body.append(piece);
            if (on_piece) {
              on_piece();
            }
            return true;
          },
  };
}

HttpClient client(std::chrono::milliseconds read_limit = 30s) {
  HttpClientOptions options;
  options.connect_limit = 5s;
  options.read_limit = read_limit;
  auto built = HttpClient::build(options);
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

TEST(HttpClient, StreamsAChunkedBodyAndReportsTheStatus) {
  ScriptedServer server([](int fd) {
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk is preceded by its length in hexadecimal: 5 for "hello", 6 for " world" with its
    // leading space. The chunk of length 0 ends the body, and the client must hand on the text
    // without any of this framing.
    send_text(fd, "5\r\nhello\r\n");
    send_text(fd, "6\r\n world\r\n0\r\n\r\n");
  });
  Seen seen;
  TaskContext task;
  auto result = client().get(server.url(), task, recording(seen));
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, "hello world");
}

TEST(HttpClient, AHeadHandlerThatDeclinesSkipsTheBody) {
  ScriptedServer server(
      [](int fd) { send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"); });
  Seen seen;
  TaskContext task;
  StreamHandlers handlers{.on_head =
                              [&](int status) {
                                seen.status = status;
                                // Declining the body is not a failure, and neither is the status
                                // 404: the call still reports success, and the four bytes "nope"
                                // never reach on_body.
                                return false;
                              },
                          .on_body =
                              [&](std::string_view piece) {
                                seen.body.append(piece);
                                return true;
                              }};
  EXPECT_TRUE(client().get(server.url(), task, handlers).ok());
  EXPECT_EQ(seen.status, 404);
  EXPECT_EQ(seen.body, "");
}

// The read limit covers the wait for the head and every wait for more body.
TEST(HttpClient, IdleStreamsEndAtTheReadLimit) {
  // A status of 0 means that on_head was never called, which is what silence before the head must
  // leave behind. In the second case the head and "abc" are delivered before the limit strikes.
  struct Case {
    const char* name;
    std::string before_silence;
    int status;
    std::string body;
  };
  for (const Case& c :
       {Case{"silent before the head", "", 0, ""},
        Case{"silent after a piece",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 200, "abc"}}) {
    SCOPED_TRACE(c.name);
    // The lambda refers to the server that is still being constructed. That works because the
    // script runs on the thread started in the constructor's body, when release and released are
    // already initialised.
    ScriptedServer server([&c, &server_ref = server](int fd) {
      if (!c.before_silence.empty()) {
        send_text(fd, c.before_silence);
      }
      server_ref.released.wait();
    });
    Seen seen;
    TaskContext task;
    // The server stays silent until it is destroyed at the end of the round, so the limit of one
    // second is what ends this request.
    auto result = client(1s).get(server.url(), task, recording(seen));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, base::ErrorKind::TimedOut);
    EXPECT_EQ(seen.status, c.status);
    EXPECT_EQ(seen.body, c.body);
  }
}

TEST(HttpClient, AnAbortEndsAWaitingRequest) {
  ScriptedServer server([&server_ref = server](int fd) {
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n");
    server_ref.released.wait();
  });
  Runtime runtime;
  std::promise<base::Result<void>> outcome;
  std::promise<void> got_piece;
  Seen seen;
  // The request runs on the runtime's side and its result travels back through outcome. The
  // promise got_piece can be set only once, which fits a server that sends a single chunk.
  auto task = runtime.spawn([&](TaskContext& context) {
    outcome.set_value(
        client(60s).get(server.url(), context, recording(seen, [&] { got_piece.set_value(); })));
  });
  // Waiting for the first piece makes sure that the abort meets a request in the middle of its
  // body and not one that has yet to start. The read limit of 60 seconds is too long to be what
  // ends it.
  got_piece.get_future().wait();
  task.abort();
  auto result = outcome.get_future().get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "the request was aborted");
  EXPECT_EQ(seen.body, "hi");
}

TEST(HttpClient, ErrorsNeverCarryTheRequestUrl) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    ScriptedServer server([](int) {});
    url = server.url();
  }
  TaskContext task;
  Seen seen;
  auto result = client().get(url, task, recording(seen));
  ASSERT_FALSE(result.ok());
  // The address holds a token in its query and "/feed" in its path, and neither may turn up in an
  // error text that could end up in a log.
  EXPECT_EQ(result.error().text.find("secret-token"), std::string::npos) << result.error().text;
  EXPECT_EQ(result.error().text.find("/feed"), std::string::npos) << result.error().text;
}

TEST(HttpClient, ProxySettingsAreIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  ScriptedServer server(
      [](int fd) { send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  Seen seen;
  TaskContext task;
  // A client that followed the proxy variables would connect to port 9 and never reach the
  // scripted server.
  auto result = client().get(server.url(), task, recording(seen));
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(seen.body, "ok");
  // The request line carries the bare path and query. A plain HTTP request sent by way of a proxy
  // would carry the whole address here.
  EXPECT_EQ(server.request().rfind("GET /feed?token=secret-token HTTP/1.1\r\n", 0), 0u)
      << server.request();
}

// A TLS server whose certificate only the extra root vouches for.
class TlsServer {
 public:
  // Makes a root, then a server key and a certificate signed by that root. The address goes into
  // subjectAltName because clients match the host against that entry. The steps are joined with
  // &&, so ok_ is true only if every one of them worked.
  explicit TlsServer(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    const std::string make = "cd " + d +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out "
                             "ca.pem -days 2 -subj /CN=test-ca"
                             " >/dev/null 2>&1"
                             " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out "
                             "server.csr -subj /CN=127.0.0.1"
                             " >/dev/null 2>&1"
                             " && printf 'subjectAltName=IP:127.0.0.1\n' > ext.cnf"
                             " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                             "-CAcreateserial -out server.pem"
                             " -days 2 -extfile ext.cnf >/dev/null 2>&1";
    ok_ = std::system(make.c_str()) == 0;
    // A port that was free a moment ago.
    {
      ScriptedServer probe([](int) {});
      const auto url = probe.url("");
      port_ = url.substr(url.rfind(':') + 1);
    }
    // The child turns into the openssl server. If that fails, _exit leaves at once without running
    // the exit handlers inherited from the test process. The parent learns just that the fork
    // worked, not that the server listens yet.
    pid_ = fork();
    if (pid_ == 0) {
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", port_.c_str(), "-cert",
             (d + "/server.pem").c_str(), "-key", (d + "/server.key").c_str(), "-www", nullptr);
      _exit(127);
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      // The wait after the signal collects the child, so no zombie is left and the port is no
      // longer held when the destructor returns.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  bool ok() const { return ok_ && pid_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + port_ + "/"; }

 private:
  bool ok_ = false;
  std::string port_;
  pid_t pid_ = -1;
};

TEST(HttpClient, ACertificateIsTrustedThroughTheExtraRootOnly) {
  // The process id in the name keeps test processes that run side by side out of each other's
  // keys.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zd-fw-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    TlsServer server(dir);
    ASSERT_TRUE(server.ok());
    std::ifstream in(dir / "ca.pem");
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HttpClientOptions with_root;
    with_root.extra_root_pem = pem;
    auto trusting = HttpClient::build(with_root);
    ASSERT_TRUE(trusting.ok());
    TaskContext task;
    Seen seen;
    // The server needs a moment to listen.
    base::Result<void> result = base::make_error("not tried");
    zd_test::eventually(
        [&] {
          // Each try starts from an empty record, since the handlers append and an earlier partial
          // answer would otherwise remain in the body.
          seen = Seen{};
          result = trusting->get(server.url(), task, recording(seen));
          return result.ok();
        },
        5s, 50ms);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(seen.status, 200);
    Seen refused;
    // The same server has just answered the client with the extra root, so a refusal here comes
    // from the certificate and not from a server that is still starting.
    EXPECT_FALSE(client().get(server.url(), task, recording(refused)).ok());
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, AnExtraRootMustBePem) {
  HttpClientOptions options;
  options.extra_root_pem = "not a certificate";
  EXPECT_FALSE(HttpClient::build(options).ok());
}

TEST(Runtime, AbortStopsASleepingTaskAndBlockOnRunsToTheEnd) {
  Runtime runtime;
  std::promise<bool> slept;
  auto task = runtime.spawn(
      [&](TaskContext& context) { slept.set_value(context.sleep_for(std::chrono::hours(1))); });
  task.abort();
  // sleep_for returns false when the task is aborted and true when the time has passed. The answer
  // is false even if the abort arrives before the sleep begins.
  EXPECT_FALSE(slept.get_future().get());
  EXPECT_EQ(runtime.block_on([](TaskContext& context) { return context.sleep_for(1ms) ? 7 : 0; }),
            7);
}

TEST(Runtime, ShutdownAbortsEveryTask) {
  std::atomic<int> ended{0};
  {
    Runtime runtime;
    for (int i = 0; i < 3; ++i) {
      runtime.spawn([&](TaskContext& context) {
        // The loop can end only through an abort, because a sleep that ran its full hour would
        // start the next one.
        while (context.sleep_for(std::chrono::hours(1))) {
        }
        ++ended;
      });
    }
  }
  // The count is read right after the runtime is destroyed, so its destructor must both abort the
  // tasks and wait until they have finished. They also use the local counter by reference.
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace framework
