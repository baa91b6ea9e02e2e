// Which certificate the main window may take for the backend: made here with
// the openssl command, two CAs and a server certificate from each.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shell/window.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop {
namespace {

namespace fs = std::filesystem;

// The certificates are made once for the suite and shared through static members, since the set-up
// that makes them is static.
class BackendCertificate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("zd-tls-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // Each pass makes a self-signed root and a server certificate signed by it. For ca1 that gives
    // ca1.pem and ca1-leaf.pem, with the keys beside them.
    for (const std::string ca : {"ca1", "ca2"}) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
          "/CN=" +
          ca +
          " -addext basicConstraints=critical,CA:TRUE -addext "
          "keyUsage=critical,keyCertSign -keyout " +
          path(ca + "-key.pem") + " -out " + path(ca + ".pem"));
      const std::string leaf = ca + "-leaf";
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
          "-keyout " +
          path(leaf + "-key.pem") + " -out " + path(leaf + ".csr"));
      zd_test::write_file(dir_ / (leaf + ".ext"),
                          "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                          "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n");
      run("openssl x509 -req -days 2 -in " + path(leaf + ".csr") + " -CA " + path(ca + ".pem") +
          " -CAkey " + path(ca + "-key.pem") + " -CAcreateserial -extfile " + path(leaf + ".ext") +
          " -out " + path(leaf + ".pem"));
    }
  }
  // The error code overload keeps a failed clean-up from throwing.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string path(const std::string& name) { return (dir_ / name).string(); }
  // The command's output is thrown away, so a failure reports the command itself. The assertion
  // leaves only this helper, and the set-up carries on with the next step.
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  static std::string pem(const std::string& name) { return zd_test::read_file(dir_ / name); }

  static inline fs::path dir_;
};

TEST_F(BackendCertificate, OnlyTheBackendsOwnOriginWithAChainToItsCa) {
  const std::optional<std::string> base = "https://127.0.0.1:7823";
  const std::string page = "https://127.0.0.1:7823/?token=abc";
  const std::vector<std::string> ours = {pem("ca1-leaf.pem")};
  // A server may send its root along with its own certificate; that must not spoil an otherwise
  // good chain.
  const std::vector<std::string> ours_with_root = {pem("ca1-leaf.pem"), pem("ca1.pem")};
  const std::vector<std::string> foreign = {pem("ca2-leaf.pem")};
  const std::optional<std::string> ca = pem("ca1.pem");
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> base;
    std::vector<std::string> chain;
    std::optional<std::string> ca;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the backend's own page", page, base, ours, ca, true},
      {"any path of it", "https://127.0.0.1:7823/chat/1", base, ours_with_root, ca, true},
      {"a chain from another CA", page, base, foreign, ca, false},
      {"our chain against another CA", page, base, ours, pem("ca2.pem"), false},
      {"the CA file holds the server certificate only", page, base, ours, pem("ca1-leaf.pem"),
       false},
      {"a CA file without certificates", page, base, ours, std::string("no pem here"), false},
      {"no CA file", page, base, ours, std::nullopt, false},
      {"another port", "https://127.0.0.1:7824/", base, ours, ca, false},
      {"another host name for the same server", "https://localhost:7823/", base, ours, ca, false},
      {"a backend over http", "https://127.0.0.1:7823/", "http://127.0.0.1:7823", ours, ca, false},
      {"no backend ready", page, std::nullopt, ours, ca, false},
      {"a host the certificate does not name", "https://10.1.2.3:7823/", "https://10.1.2.3:7823",
       ours, ca, false},
      {"no certificate presented", page, base, {}, ca, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_backend_certificate(c.url, c.base, c.chain, c.ca).ok(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace zentrel_desktop
