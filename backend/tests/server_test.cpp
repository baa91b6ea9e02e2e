// Runs the stand-in backend as a child process and talks to it over HTTP.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helpers.hpp"

// Drives the real backend executable from outside. A typical test picks a free port, writes
// config.yaml through configure, calls start, waits in wait_listening, sends requests with http
// and checks that terminate returns 0. Each Backend has its own folder for configuration, cache
// and log, and the log holds both output streams of the child, so it serves as the readiness
// signal and as evidence in assertions. The process id in Backend decides what the destructor
// still has to kill. StreamReader adds a second thread for the one response that stays open while
// the test goes on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using zd_test::free_port;
using zd_test::read_file;
using zd_test::write_file;

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Returning the full byte count tells libcurl that the data was taken; any other number would make
// it abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A status of 0 means that the transfer failed, for instance because the connection or the
// certificate check did, so tests can expect 0 as a result. Anything but "POST" is sent as GET.
// The URL is used as it stands and must already be percent-encoded.
HttpAnswer http(const std::string& method, const std::string& url,
                const std::optional<fs::path>& ca = std::nullopt) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The asterisk turns proxies off for all hosts, so a proxy set in the environment of the test
  // run cannot catch loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (method == "POST") {
    // Setting an empty body is what turns the request into a POST; the parameters travel in the
    // query string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }
  if (ca) {
    // The given PEM file takes the place of the default CA bundle for this request.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_easy_cleanup(curl);
  return answer;
}

// One backend child with its own configuration and cache folders. The
// destructor kills it, so a failing test leaves nothing behind.
class Backend {
 public:
  // The process id keeps test programs that run side by side apart, and the removal clears what an
  // earlier run with the same id left. Two objects alive in one process need different names, or
  // they would share and delete one folder.
  explicit Backend(const std::string& name) {
    root_ = fs::temp_directory_path() /
            ("zentrel-backend-test-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(config_dir());
  }
  ~Backend() {
    // The check matters because kill with -1 would signal every process that the user may signal.
    // Reaping the child before the folder is removed means it can no longer write there.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  fs::path config_dir() const { return root_ / "config" / "zentrel"; }
  fs::path ca_path() const { return root_ / "cache" / "zentrel" / "tls" / "ca-cert.pem"; }
  fs::path log_path() const { return root_ / "out.log"; }

  void configure(const std::string& yaml) { write_file(config_dir() / "config.yaml", yaml); }

  // Runs the backend with the arguments to its end: exit status and output.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    // The wait below has no time limit, so this suits arguments or configurations that make the
    // child end by itself. A child that a signal ended gives -1 as its status.
    start(std::move(args));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log_path())};
  }

  // The child gets these three variables as its whole environment, so it finds its files under
  // root_ and not in the home of whoever runs the tests. One object tracks one child: before
  // another start, the previous child must have been reaped, as terminate does.
  void start(std::vector<std::string> args = {}) {
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                    "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                    "HOME=" + root_.string()};
    // By convention the first argument is the program itself. The pointers collected below point
    // into args and env, so neither may change until posix_spawn has returned.
    args.insert(args.begin(), ZENTREL_EXE);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they are added, so the log must be open as
    // descriptor 1 before it is copied to 2. O_TRUNC empties the log at each start, which keeps
    // wait_listening from matching the line of a previous run.
    posix_spawn_file_actions_addopen(&actions, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, ZENTREL_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Waits until the log says the server listens (or the child ended).
  bool wait_listening() {
    // Polls every 20 ms for up to 10 seconds. False means that the child ended or that the time
    // ran out, so a test that expects false should also look at the log.
    bool listening = false;
    zd_test::eventually(
        [&] {
          listening = read_file(log_path()).find("listening on") != std::string::npos;
          // WNOHANG returns 0 while the child runs and its id once it has ended. That call also
          // reaps it, so pid_ is reset to keep the destructor from signalling an id that may since
          // belong to another process.
          if (!listening && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
          }
          return listening || pid_ == -1;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    return listening;
  }

  // Sends SIGTERM and returns the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A death by signal is reported as shells do it: a child killed by SIGTERM, number 15, gives
    // 128 + 15 = 143. An expected 0 therefore proves that the backend handled the signal and
    // exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
};

// The indentation of extra decides where it lands. Lines with four spaces, such as "    token:
// tk", continue the web section, while a line at column zero, such as "test:", opens a new
// top-level section. Web settings must therefore come first.
std::string web_config(int port, const std::string& extra = "") {
  return "general:\n  web:\n    bind: \"127.0.0.1:" + std::to_string(port) + "\"\n" + extra;
}

TEST(BackendCommandLine, AnswersVersionAndServiceQueries) {
  Backend backend("cli");
  // The comparison is exact and covers standard error too, so a stray warning would fail it.
  EXPECT_EQ(backend.run({"--version"}), std::make_pair(0, std::string("zentrel 0.30.0\n")));
  EXPECT_EQ(backend.run({"service", "status"}),
            std::make_pair(0, std::string("Installed: false\n")));
  // Writing this file by hand is enough to make the status true, and uninstall has to delete it
  // again.
  write_file(backend.config_dir() / "service.state", "installed\n");
  EXPECT_EQ(backend.run({"service", "status"}),
            std::make_pair(0, std::string("Installed: true\n")));
  EXPECT_EQ(backend.run({"service", "uninstall"}).first, 0);
  EXPECT_FALSE(fs::exists(backend.config_dir() / "service.state"));
  EXPECT_EQ(backend.run({"service", "status"}),
            std::make_pair(0, std::string("Installed: false\n")));
  EXPECT_EQ(backend.run({"serve", "now"}).first, 2);
}

// Covers a token that is sent though none is configured, which is accepted, and one that differs
// in case alone, which is refused.
TEST(BackendServer, CommandsChecksTheToken) {
  struct Case {
    const char* configured;  // nullptr: no token in config.yaml
    const char* query;       // nullptr: no token in the request
    long status;
  };
  const Case cases[] = {
      {nullptr, nullptr, 200},  {nullptr, "any", 200},    {"s3cret", "s3cret", 200},
      {"s3cret", nullptr, 401}, {"s3cret", "other", 401}, {"s3cret", "S3CRET", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured ? c.configured : "-") + "/" + (c.query ? c.query : "-"));
    // The name can be reused because the object of the previous round is destroyed, with its
    // folder, before this one is made.
    Backend backend("token");
    int port = free_port();
    backend.configure(
        web_config(port, c.configured ? std::string("    token: ") + c.configured + "\n" : ""));
    backend.start();
    ASSERT_TRUE(backend.wait_listening());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/commands";
    if (c.query) {
      url += std::string("?token=") + c.query;
    }
    EXPECT_EQ(http("GET", url).status, c.status);
    EXPECT_EQ(backend.terminate(), 0);
  }
}

TEST(BackendServer, ASecondServerCannotShareItsPort) {
  // Different names give the two servers separate folders and logs, so the port is all they
  // contend for.
  Backend first("port-first");
  Backend second("port-second");
  int port = free_port();
  first.configure(web_config(port));
  second.configure(web_config(port));
  first.start();
  ASSERT_TRUE(first.wait_listening());
  second.start();
  // The second one gives up instead of listening beside the first.
  EXPECT_FALSE(second.wait_listening());
  // Tells a refusal because of the port from a mere timeout, for which wait_listening returns
  // false as well.
  EXPECT_NE(read_file(second.log_path()).find("cannot listen"), std::string::npos);
  EXPECT_EQ(first.terminate(), 0);
}

TEST(BackendServer, ServesItsUiAndTestStatuses) {
  Backend backend("ui");
  int port = free_port();
  // The test section replaces the normal answers of these two routes, while the page itself still
  // answers 200.
  backend.configure(web_config(port, "test:\n  commands_status: 503\n  stream_status: 404\n"));
  backend.start();
  ASSERT_TRUE(backend.wait_listening());
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpAnswer page = http("GET", base + "/");
  EXPECT_EQ(page.status, 200);
  for (const char* needle : {"zentrelShell", "theme_set", "update_status", "update_install",
                             "zentrelOpenConvo", "/test/finish-task"}) {
    EXPECT_NE(page.body.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(http("GET", base + "/commands").status, 503);
  EXPECT_EQ(http("GET", base + "/api/notify/stream").status, 404);
  EXPECT_EQ(http("POST", base + "/test/finish-task?outcome=fine").status, 400);
  // Without log_load_clock the page must not carry the reporting script, and its route must not
  // exist either.
  EXPECT_EQ(page.body.find("/test/loaded"), std::string::npos);
  EXPECT_EQ(http("POST", base + "/test/loaded").status, 404);
  EXPECT_EQ(backend.terminate(), 0);
}

TEST(BackendServer, UiPageReportsItsLoadWhenAsked) {
  Backend backend("load");
  int port = free_port();
  backend.configure(web_config(port, "    token: tk\ntest:\n  log_load_clock: true\n"));
  backend.start();
  ASSERT_TRUE(backend.wait_listening());
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpAnswer page = http("GET", base + "/?token=tk");
  // The script appends the query of the page to its own request, so the token that opened the page
  // also authorises the report. Without it the route answers 401, as checked below.
  EXPECT_NE(page.body.find("fetch(\"/test/loaded\" + location.search"), std::string::npos);
  EXPECT_LT(page.body.find("/test/loaded"), page.body.rfind("</body>"));
  EXPECT_EQ(http("POST", base + "/test/loaded").status, 401);
  EXPECT_EQ(http("POST", base + "/test/loaded?token=tk").status, 200);
  // The log is read without waiting, so the line has to be written before the 200 goes out.
  EXPECT_NE(read_file(backend.log_path()).find("ui loaded since monotonic "), std::string::npos);
  EXPECT_EQ(backend.terminate(), 0);
}

// A web view keeps its connection open between requests. Asked to stop, the
// server must not wait for such a connection's keep-alive time (longer than
// the grace the desktop program gives it before it kills the backend).
TEST(BackendServer, StopsAtOnceDespiteAnIdleKeptAliveConnection) {
  Backend backend("idle");
  int port = free_port();
  backend.configure(web_config(port));
  backend.start();
  ASSERT_TRUE(backend.wait_listening());
  // A raw socket is used because http closes its connection in curl_easy_cleanup, and this test
  // needs one that stays open and idle.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // HTTP/1.1 keeps a connection open unless one side says otherwise, so no Connection header is
  // needed.
  const std::string request = "GET /commands HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  std::array<char, 512> buffer{};
  // One read may return just part of the answer, so the loop goes on until the blank line after
  // the headers and the body, an empty list, have arrived.
  while (answer.find("\r\n\r\n[]") == std::string::npos) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ASSERT_GT(n, 0) << answer;
    answer.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // If the server closed the connection itself, the timing below would prove nothing about idle
  // ones.
  ASSERT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(backend.terminate(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  ::close(fd);
}

// Collects a feed stream on its own thread until told to stop.
class StreamReader {
 public:
  explicit StreamReader(std::string url) : thread_([this, url] { read(url); }) {}
  ~StreamReader() {
    {
      // The reading thread sees the flag at its next progress callback and aborts the transfer.
      // While the stream is silent libcurl makes that call about once a second, so the join can
      // take that long.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mutex_);
    // The text is tested before the first wait and is never cleared, so a needle that came before
    // the call counts too.
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  static size_t on_data(char* data, size_t size, size_t count, void* self) {
    auto* reader = static_cast<StreamReader*>(self);
    {
      std::lock_guard lock(reader->mutex_);
      reader->text_.append(data, size * count);
    }
    // Notifying after the lock is released lets the woken thread take the mutex at once.
    reader->changed_.notify_all();
    return size * count;
  }
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* reader = static_cast<StreamReader*>(self);
    std::lock_guard lock(reader->mutex_);
    // A result other than 0 makes libcurl abort, which is how a stream that the server holds open
    // gets ended from this side.
    return reader->stop_ ? 1 : 0;
  }
  void read(const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // Progress callbacks are off by default; without this line on_progress would not run and the
    // destructor could hang in join. No timeout is set, since the stream is meant to stay open.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool stop_ = false;
  // Members are initialised in the order of declaration, so the thread must stay last: it uses the
  // mutex, the text and the flag as soon as it starts.
  std::thread thread_;
};

TEST(BackendServer, FeedCarriesAFinishedTaskAndEndsOnStop) {
  Backend backend("feed");
  int port = free_port();
  // The plus sign checks the decoding of the query. It is sent as %2B, since a bare plus in a
  // query is commonly read as a space.
  backend.configure(web_config(port, "    token: \"t+k\"\n"));
  backend.start();
  ASSERT_TRUE(backend.wait_listening());
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(http("GET", base + "/api/notify/stream").status, 401);
  StreamReader reader(base + "/api/notify/stream?token=t%2Bk");
  // Posting waits until the stream is open, so the event cannot be sent before there is a reader
  // for it.
  ASSERT_TRUE(reader.wait_for(": connected"));
  HttpAnswer finished =
      http("POST", base +
                       "/test/finish-task?token=t%2Bk&convo=0b4c7a52-6f0e-4b7a-9d3e-2a1f5c6d7e8f"
                       "&title=Report&outcome=stopped&source=background");
  ASSERT_EQ(finished.status, 200);
  ASSERT_TRUE(reader.wait_for("Report"));
  std::string text = reader.text();
  auto data = text.find("data: {");
  ASSERT_NE(data, std::string::npos);
  // Cutting out a single line ensures that all the fields below belong to the same event.
  std::string line = text.substr(data, text.find('\n', data) - data);
  for (const char* needle :
       {"\"type\":\"turn_end\"", "\"convo\":\"0b4c7a52-6f0e-4b7a-9d3e-2a1f5c6d7e8f\"",
        "\"title\":\"Report\"", "\"outcome\":\"stopped\"", "\"source\":\"background\""}) {
    EXPECT_NE(line.find(needle), std::string::npos) << needle;
  }
  // An open stream must not keep the server from ending.
  EXPECT_EQ(backend.terminate(), 0);
}

TEST(BackendServer, TlsServesWithACertificateOfItsOwnCa) {
  Backend backend("tls");
  int port = free_port();
  backend.configure(web_config(port, "    tls: true\n"));
  backend.start();
  ASSERT_TRUE(backend.wait_listening());
  ASSERT_TRUE(fs::exists(backend.ca_path()));
  std::string ca_before = read_file(backend.ca_path());
  EXPECT_EQ(ca_before.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/commands";
  EXPECT_EQ(http("GET", url, backend.ca_path()).status, 200);
  // The certificate has to match the host name as well as the address.
  EXPECT_EQ(
      http("GET", "https://localhost:" + std::to_string(port) + "/", backend.ca_path()).status,
      200);
  // Verification fails before any HTTP answer arrives, which leaves the status at 0.
  EXPECT_EQ(http("GET", url).status, 0) << "the system store must not know this CA";
  EXPECT_EQ(backend.terminate(), 0);

  // A second start keeps the CA that the user may already trust.
  backend.start();
  ASSERT_TRUE(backend.wait_listening());
  EXPECT_EQ(read_file(backend.ca_path()), ca_before);
  EXPECT_EQ(http("GET", url, backend.ca_path()).status, 200);
  EXPECT_EQ(backend.terminate(), 0);
}

// A quoted "true" is a string in YAML, so TLS stays off: plain HTTP answers and no CA file
// appears.
TEST(BackendServer, QuotedTlsIsNotABoolean) {
  Backend backend("tlsquoted");
  int port = free_port();
  backend.configure(web_config(port, "    tls: \"true\"\n"));
  backend.start();
  ASSERT_TRUE(backend.wait_listening());
  EXPECT_EQ(http("GET", "http://127.0.0.1:" + std::to_string(port) + "/commands").status, 200);
  EXPECT_FALSE(fs::exists(backend.ca_path()));
  EXPECT_EQ(backend.terminate(), 0);
}

TEST(BackendFixture, ExitsAtOnceWithTheGivenCodeAfterItsLogLines) {
  Backend backend("exit");
  backend.configure("test:\n  exit_code: 3\n  log_lines: 2\n");
  // No arguments are needed to end this child, because the configured exit code makes it stop by
  // itself.
  auto [code, out] = backend.run({});
  EXPECT_EQ(code, 3);
  EXPECT_NE(out.find("log line 1\nlog line 2\nexiting with code 3\n"), std::string::npos) << out;
}

TEST(BackendFixture, AddTokenRewritesConfigAndRequiresIt) {
  Backend backend("addtoken");
  int port = free_port();
  backend.configure(web_config(port, "test:\n  add_token: fresh\n"));
  backend.start();
  ASSERT_TRUE(backend.wait_listening());
  // The configuration had no token at the start, so finding one here, and the 401 below, shows
  // that the backend both saved and applied it.
  std::string config = read_file(backend.config_dir() / "config.yaml");
  EXPECT_NE(config.find("token: fresh"), std::string::npos) << config;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/commands";
  EXPECT_EQ(http("GET", url).status, 401);
  EXPECT_EQ(http("GET", url + "?token=fresh").status, 200);
  EXPECT_EQ(backend.terminate(), 0);
}

}  // namespace
