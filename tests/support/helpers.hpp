// Small helpers the tests of every folder share: files, temporary folders,
// a free loopback port, and waiting for something to happen.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace zd_test {

// The whole file, or empty text when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` as the whole file, creating its folder first.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A new folder under the system's temporary folder, named from `prefix`,
// removed with everything in it (even what a test made read-only).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zd-test") {
#if defined(_WIN32)
    // No mkdtemp: a random name, taken only when the folder is new.
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      std::filesystem::path candidate =
          std::filesystem::temp_directory_path() /
          (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        break;
      }
      if (attempt == 100) {
        throw std::runtime_error("cannot create a temporary folder");
      }
    }
#else
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that was free a moment ago.
inline std::uint16_t free_port() {
#if defined(_WIN32)
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  using Length = int;
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  using Length = socklen_t;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  Length len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
#if defined(_WIN32)
  ::closesocket(fd);
#else
  ::close(fd);
#endif
  return ntohs(addr.sin_port);
}

// Repeats the query until it holds or the limit passes; the limit only keeps
// a broken build from hanging.
inline bool eventually(const std::function<bool()>& query,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (query()) {
      return true;
    }
    std::this_thread::sleep_for(step);
  }
  return query();
}

}  // namespace zd_test
