// The main window's web view against the embedded stand-in backend: who may
// call page commands while the shell navigates, and which pages count as the
// shell's own.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/status_text.hpp"
#include "tests/e2e/shell_harness.hpp"

namespace zentrel_desktop::e2e {
namespace {

constexpr const char* kToken = "e2e-token-5f3a9c";
constexpr const char* kBackendRoot = "http://127.0.0.1:7823/";
constexpr const char* kLocalRoot = "zentrel-app://localhost";

class WebViewE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a display: run under scripts/with-session.sh";
    }
  }
};

// Calls that carry a "flood" marker and passed the access check.
class AdmittedFloods {
 public:
  void record(const framework::Invoke& call) {
    if (!call.args.is_object() || !call.args.contains("flood")) {
      return;
    }
    std::scoped_lock lock(mutex_);
    seen_.push_back(call.command + " from " + call.args["flood"].dump() + " as " + call.url);
  }
  std::vector<std::string> seen() const {
    std::scoped_lock lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Calls the commands as fast as the page can, for as long as it lives.
std::string flood(const std::string& marker, const std::vector<std::string>& commands) {
  std::string list;
  for (const auto& c : commands) {
    list += (list.empty() ? "'" : ",'") + c + "'";
  }
  return "(()=>{const cs=[" + list +
         "];setInterval(()=>{for(let i=0;i<10;++i){for(const c of cs){"
         "window.zentrelDesktop.core.invoke(c,{flood:'" +
         marker + "',theme:'dark'}).catch(()=>{});}}},0);return 1;})()";
}

bool backend_page_loaded(Shell& s) {
  return s.wait_for_url_prefix(kBackendRoot) && eventually([&] {
           auto loaded = s.eval(
               "document.readyState === 'complete' && document.getElementById('shell') !== null");
           return loaded["ok"] == true && loaded["v"] == true;
         });
}

// Each way the shell itself loads a page while the old one still runs: the
// restart link, the backend dying, Retry. The old page floods the commands
// that only the page it is being replaced by may call; none may pass.
TEST_F(WebViewE2e, CallsDuringShellNavigationsAreJudgedByTheirOwnDocument) {
  auto floods = std::make_shared<AdmittedFloods>();
  Options options;
  options.on_admitted_call = [floods](const framework::Invoke& call) { floods->record(call); };
  Shell shell(std::move(options));
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(backend_page_loaded(s));
    ASSERT_TRUE(s.wait_for_kind("ready"));
    const std::vector<std::string> local_only = {"status", "theme_get", "act"};
    const std::vector<std::string> backend_only = {"theme_set", "update_status"};

    // The restart link: the bridge sends the window to the status page and,
    // once the new backend is ready, back to the backend UI.
    const auto first_backend = s.backend_pid();
    ASSERT_EQ(s.eval(flood("backend-before-restart", local_only))["v"], 1);
    s.fire("location.href='zentrel-desktop:restart';");
    ASSERT_TRUE(eventually([&] {
      auto now = s.backend_pid();
      return now && first_backend && *now != *first_backend;
    }));
    ASSERT_TRUE(s.wait_for_kind("ready"));
    ASSERT_TRUE(backend_page_loaded(s));

    // The backend dying: the bridge sends the window to the status page.
    ASSERT_EQ(s.eval(flood("backend-before-death", local_only))["v"], 1);
    const auto pid = s.backend_pid();
    ASSERT_TRUE(pid.has_value());
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(s.wait_for_kind("failed"));
    ASSERT_TRUE(s.wait_for_url_prefix(kLocalRoot));

    // Retry from the status page: the bridge loads the backend UI while the
    // status page still runs.
    ASSERT_EQ(s.eval(flood("status-page-before-retry", backend_only))["v"], 1);
    s.fire("window.zentrelDesktop.core.invoke('act',{action:'retry'});");
    ASSERT_TRUE(s.wait_for_kind("ready"));
    ASSERT_TRUE(backend_page_loaded(s));
    // The backend page's own calls still pass.
    EXPECT_EQ(s.eval("window.zentrelDesktop.core.invoke('update_status')")["ok"], true);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(floods->seen(), std::vector<std::string>{});
}

// Answers every connection with a small page and counts them.
class OtherLocalServer {
 public:
  OtherLocalServer() : port_(zd_test::free_port()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "the other local server cannot listen on " << port_;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherLocalServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  OtherLocalServer(const OtherLocalServer&) = delete;
  OtherLocalServer& operator=(const OtherLocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      ++connections_;
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      const std::string body = "<!doctype html><title>other</title><p id=other>other server</p>";
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// An http host under .localhost reaches whatever listens on loopback; only
// zentrel-app://localhost is the shell's own origin.
TEST_F(WebViewE2e, ALinkToAnotherLocalServerIsNoLocalPage) {
  OtherLocalServer other;
  Shell shell(Options{});
  const std::string target =
      "http://zentrel-app.localhost:" + std::to_string(other.port()) + "/index.html";
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(backend_page_loaded(s));
    ASSERT_TRUE(s.wait_for_kind("ready"));
    s.fire("location.href='" + target + "';");
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : s.opener_lines()) {
        if (line == "url " + target) {
          return true;
        }
      }
      return false;
    }));
    // The window stays on the backend UI.
    std::this_thread::sleep_for(1s);
    auto here = s.eval("location.href");
    EXPECT_EQ(here["v"], std::string(kBackendRoot) + "?token=" + kToken) << here.dump();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(other.connections(), 0);
}

std::string tls_config(const std::string& test_keys = "") {
  std::string yaml = std::string("general:\n  web:\n    bind: 127.0.0.1:7823\n    tls: true\n") +
                     "    token: " + kToken + "\n";
  if (!test_keys.empty()) {
    yaml += "test:\n" + test_keys;
  }
  return yaml;
}

// With TLS on, the window shows the backend UI over https: it takes the
// backend's certificate because it leads to the backend's own CA file, and
// the page keeps its grants.
TEST_F(WebViewE2e, TheBackendUiShowsOverHttpsWithItsOwnCa) {
  Shell shell(Options{.config = tls_config()});
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_kind("ready"));
    ASSERT_TRUE(s.wait_for_url_prefix("https://127.0.0.1:7823/"))
        << s.url() << "\n"
        << read_file(s.log_dir() / "desktop.log");
    ASSERT_TRUE(eventually([&] {
      auto loaded = s.eval("document.getElementById('shell') !== null && location.protocol");
      return loaded["ok"] == true && loaded["v"] == "https:";
    }));
    EXPECT_EQ(s.eval("window.zentrelDesktop.core.invoke('update_status')")["ok"], true);
    EXPECT_EQ(s.eval("window.zentrelDesktop.core.invoke('status')")["e"],
              "Command status not allowed by ACL");
  });
  EXPECT_EQ(code, 0);
}

// A certificate that does not lead to the CA file is refused: the window
// shows the status page with the certificate failure and its buttons, never
// the engine's error page.
TEST_F(WebViewE2e, ACertificateFromAnotherCaIsRefusedOnTheStatusPage) {
  // The backend makes a CA of its own in memory and leaves this file alone.
  Shell shell(Options{.config = tls_config("  write_ca: false\n")});
  const fs::path tls = shell.home() / "cache" / "zentrel" / "tls";
  fs::create_directories(tls);
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=Another -addext basicConstraints=critical,CA:TRUE -keyout '" +
      (shell.home() / "other-key.pem").string() + "' -out '" + (tls / "ca-cert.pem").string() +
      "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto expected = zentrel_desktop_core::status_view(
      zentrel_desktop_core::phase::Failed{zentrel_desktop_core::fail::CertificateNotTrusted{}});
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_kind("failed"))
        << s.url() << "\n"
        << read_file(s.log_dir() / "desktop.log") << "\n"
        << read_file(s.log_dir() / "zentrel-session.log") << "\n"
        << s.eval("document.documentElement.outerHTML.slice(0, 400)", 3s).dump();
    ASSERT_TRUE(s.wait_for_url_prefix(kLocalRoot));
    auto rendered = s.eval(
        "new Promise(r=>setTimeout(()=>r([document.getElementById('title').textContent,"
        "document.getElementById('detail').textContent,"
        "Array.from(document.querySelectorAll('#actions button')).map(b=>b.textContent)]),700))");
    ASSERT_TRUE(rendered["ok"].get<bool>()) << rendered.dump();
    EXPECT_EQ(rendered["v"][0], expected.title);
    const std::string detail = rendered["v"][1].get<std::string>();
    EXPECT_NE(detail.find("https://127.0.0.1:7823"), std::string::npos) << detail;
    EXPECT_EQ(detail.find(kToken), std::string::npos) << detail;
    EXPECT_EQ(rendered["v"][2], (nlohmann::json{"Retry", "Quit"}));
  });
  EXPECT_EQ(code, 0);
  const std::string log = read_file(shell.log_dir() / "desktop.log");
  EXPECT_NE(log.find("certificate refused"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

// Frames in the backend UI follow the engine's own rules: a cross-origin
// frame loads in place and a srcdoc frame shows its content; neither goes to
// the system browser, and a link of the main frame still does.
TEST_F(WebViewE2e, EmbeddedFramesLoadInPlace) {
  OtherLocalServer other;
  Shell shell(Options{});
  const std::string embed = "http://127.0.0.1:" + std::to_string(other.port()) + "/embed";
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(backend_page_loaded(s));
    ASSERT_TRUE(s.wait_for_kind("ready"));
    s.fire("(()=>{const a=document.createElement('iframe');a.src='" + embed +
           "';document.body.appendChild(a);const b=document.createElement('iframe');"
           "b.id='sd';b.srcdoc='<p>srcdoc content</p>';document.body.appendChild(b);})();");
    EXPECT_TRUE(eventually([&] { return other.connections() > 0; }, 20s));
    EXPECT_TRUE(eventually(
        [&] {
          auto text = s.eval(
              "(()=>{const d=document.getElementById('sd');"
              "return d&&d.contentDocument?d.contentDocument.body.textContent:'';})()");
          return text["v"] == "srcdoc content";
        },
        20s));
    // A link of the main frame to the same address still leaves the window.
    s.fire("location.href='" + embed + "?main';");
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : s.opener_lines()) {
        if (line == "url " + embed + "?main") {
          return true;
        }
      }
      return false;
    }));
    auto here = s.eval("location.href");
    EXPECT_EQ(here["v"], std::string(kBackendRoot) + "?token=" + kToken) << here.dump();
  });
  EXPECT_EQ(code, 0);
  for (const auto& line : shell.opener_lines()) {
    EXPECT_NE(line, "url " + embed) << line;
    EXPECT_EQ(line.find("srcdoc"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zentrel_desktop::e2e
