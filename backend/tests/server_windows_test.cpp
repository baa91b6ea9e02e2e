// Runs the Windows build of the stand-in backend as a child process (under
// Wine in CI) and talks to it over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sys.hpp"
#include "tests/support/helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zd_test::eventually;
using zd_test::free_port;
using zd_test::read_file;
using zd_test::TempDir;
using zd_test::write_file;
using zentrel_desktop_core::ChildProcess;
using zentrel_desktop_core::ExitedWith;
using zentrel_desktop_core::Sys;

const fs::path kBackend = ZENTREL_EXE;

// One backend with a configuration folder of its own, found through APPDATA
// as on Windows.
class Backend {
 public:
  Backend() { sys_.env = {{.name = "APPDATA", .value = (dir_.path() / "roaming").string()}}; }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend() {
    for (auto& child : children_) {
      child->kill();
    }
  }

  fs::path config_dir() const { return dir_.path() / "roaming" / "zentrel" / "zentrel" / "config"; }
  void configure(const std::string& yaml) { write_file(config_dir() / "config.yaml", yaml); }

  std::pair<int, std::string> run(const std::vector<std::string>& args) {
    auto output = sys_.run_command(kBackend, args);
    if (!output.ok()) {
      return {-1, output.error().text};
    }
    return {output->exit_code.value_or(-1), output->stdout_text + output->stderr_text};
  }

  // Starts the server; its output goes to a log of its own.
  ChildProcess& start() {
    const fs::path log = dir_.path() / ("server" + std::to_string(children_.size()) + ".log");
    logs_.push_back(log);
    auto child = sys_.spawn_sidecar({.program = kBackend, .log_path = log});
    EXPECT_TRUE(child.ok()) << child.error().text;
    children_.push_back(std::move(child).value());
    return *children_.back();
  }

  std::string log(std::size_t i = 0) const { return read_file(logs_.at(i)); }

  // Waits until the server's log says it listens (or the child ended).
  bool wait_listening(std::size_t i = 0) {
    return eventually([&] {
             auto status = children_.at(i)->try_wait();
             return log(i).find("listening on") != std::string::npos ||
                    (status.ok() && std::holds_alternative<ExitedWith>(status.value()));
           }) &&
           log(i).find("listening on") != std::string::npos;
  }

  // Waits for the server's end and returns its exit code.
  int wait_exit(std::size_t i = 0) {
    std::optional<std::int32_t> code;
    eventually([&] {
      auto status = children_.at(i)->try_wait();
      if (status.ok()) {
        if (const auto* exited = std::get_if<ExitedWith>(&status.value())) {
          code = exited->exit_code;
          return true;
        }
      }
      return false;
    });
    return code.value_or(-1);
  }

 private:
  TempDir dir_{"zentrel-backend-test"};
  Sys sys_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
  std::vector<fs::path> logs_;
};

std::string web_config(int port, const std::string& extra = "") {
  return "general:\n  web:\n    bind: \"127.0.0.1:" + std::to_string(port) + "\"\n" + extra;
}

int status_of(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto answer = client.Get(path);
  return answer ? answer->status : 0;
}

TEST(WindowsBackendCommandLine, AnswersVersionAndServiceQueries) {
  // Standard output is in text mode: lines end in a carriage return and a
  // line feed, as those of other Windows tools do.
  Backend backend;
  EXPECT_EQ(backend.run({"--version"}), std::make_pair(0, std::string("zentrel 0.30.0\r\n")));
  EXPECT_EQ(backend.run({"service", "status"}),
            std::make_pair(0, std::string("Installed: false\r\n")));
  write_file(backend.config_dir() / "service.state", "installed\n");
  EXPECT_EQ(backend.run({"service", "status"}),
            std::make_pair(0, std::string("Installed: true\r\n")));
  EXPECT_EQ(backend.run({"service", "uninstall"}).first, 0);
  EXPECT_FALSE(fs::exists(backend.config_dir() / "service.state"));
  EXPECT_EQ(backend.run({"serve", "now"}).first, 2);
}

TEST(WindowsBackendServer, CommandsChecksTheToken) {
  struct Case {
    const char* configured;  // nullptr: no token in config.yaml
    const char* query;       // nullptr: no token in the request
    int status;
  };
  const Case cases[] = {
      {nullptr, nullptr, 200},
      {"s3cret", "s3cret", 200},
      {"s3cret", nullptr, 401},
      {"s3cret", "S3CRET", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured ? c.configured : "-") + "/" + (c.query ? c.query : "-"));
    Backend backend;
    const int port = free_port();
    backend.configure(
        web_config(port, c.configured ? std::string("    token: ") + c.configured + "\n" : ""));
    backend.start();
    ASSERT_TRUE(backend.wait_listening()) << backend.log();
    EXPECT_EQ(status_of(port, std::string("/commands") + (c.query ? "?token=" : "") +
                                  (c.query ? c.query : "")),
              c.status);
  }
}

// On Windows only SO_EXCLUSIVEADDRUSE keeps a second listener off the port
// (SO_REUSEADDR would let it take the port over); Wine refuses the second
// one either way, so under Wine this checks the outcome, not the option.
TEST(WindowsBackendServer, ASecondServerCannotShareItsPort) {
  Backend backend;
  const int port = free_port();
  backend.configure(web_config(port));
  backend.start();
  ASSERT_TRUE(backend.wait_listening(0)) << backend.log(0);
  backend.start();
  EXPECT_EQ(backend.wait_exit(1), 1);
  EXPECT_NE(backend.log(1).find("cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << backend.log(1);
  EXPECT_EQ(status_of(port, "/commands"), 200);
}

TEST(WindowsBackendServer, HasNoTls) {
  Backend backend;
  backend.configure(web_config(free_port(), "    tls: true\n"));
  backend.start();
  EXPECT_EQ(backend.wait_exit(), 1);
  EXPECT_NE(backend.log().find("error: this build of zentrel has no TLS"), std::string::npos)
      << backend.log();
}

TEST(WindowsBackendFixture, AddTokenRewritesConfigAndRequiresIt) {
  Backend backend;
  const int port = free_port();
  backend.configure(web_config(port, "") + "test:\n  add_token: fresh\n");
  backend.start();
  ASSERT_TRUE(backend.wait_listening()) << backend.log();
  EXPECT_NE(read_file(backend.config_dir() / "config.yaml").find("token: fresh"),
            std::string::npos);
  EXPECT_EQ(status_of(port, "/commands"), 401);
  EXPECT_EQ(status_of(port, "/commands?token=fresh"), 200);
  // No temporary file stays beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(backend.config_dir())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1U);
}

}  // namespace
