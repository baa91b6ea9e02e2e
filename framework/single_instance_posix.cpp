// POSIX only: the single-instance guard over a lock file in the application's
// data folder and a Unix socket in the user's runtime folder.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/digest.hpp"
#include "framework/log.hpp"
#include "framework/own_command_line.hpp"
#include "framework/single_instance.hpp"

namespace framework {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) {
    return base::make_error("the single-instance socket path is too long");
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// The socket path the running instance wrote into the lock file; empty
// while it has not written it yet.
std::filesystem::path recorded_socket(int lock_fd) {
  std::array<char, sizeof(sockaddr_un::sun_path)> text{};
  const ssize_t n = ::pread(lock_fd, text.data(), text.size(), 0);
  if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) {
    return {};
  }
  return std::string(text.data(), static_cast<std::size_t>(n));
}

// Hands this start's arguments to the instance that holds the lock, at the
// socket it recorded in the lock file. Retries for a while, since that
// instance may hold the lock before it listens.
bool hand_over(int lock_fd) {
  char cwd[4096] = {};
  const std::string message = nlohmann::json{
      {"args", detail::own_command_line()},
      {"cwd", getcwd(cwd, sizeof(cwd)) != nullptr
                  ? cwd
                  : ""}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto address = socket_address(recorded_socket(lock_fd));
    if (!address.ok() || address->sun_path[0] == '\0') {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) ==
        0) {  // NOLINT
      std::size_t sent = 0;
      while (sent < message.size()) {
        const ssize_t n = write(fd, message.data() + sent, message.size() - sent);
        if (n <= 0) {
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      close(fd);
      return sent == message.size();
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  SingleInstancePlugin(const SingleInstancePlugin&) = delete;
  SingleInstancePlugin& operator=(const SingleInstancePlugin&) = delete;
  ~SingleInstancePlugin() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  base::Result<void> on_build(const AppHandle& app) override {
    // The lock guards the data folder itself, so that two starts over one
    // data folder never both run, whatever their runtime folders are.
    ZD_TRY_ASSIGN(auto data, app.app_data_dir());
    const auto lock_path = data / "instance.lock";
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
      return base::make_error(
          fmt::format("opening {}: {}", lock_path.string(), std::strerror(errno)));
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        return base::make_error(
            fmt::format("locking {}: {}", lock_path.string(), std::strerror(errno)));
      }
      if (hand_over(lock_fd_)) {
        std::exit(0);  // NOLINT(concurrency-mt-unsafe)
      }
      return base::make_error("another instance holds the lock but does not answer");
    }
    // One socket per data folder: instances over other data folders may
    // share the runtime folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
    const std::filesystem::path dir =
        runtime != nullptr && *runtime == '/' ? runtime : g_get_user_runtime_dir();
    const std::string folder_tag = base::hex_lower(base::sha256(data.string())).substr(0, 16);
    socket_path_ = dir / (app.settings().identifier + "-" + folder_tag + ".sock");
    ZD_TRY_ASSIGN(auto address, socket_address(socket_path_));
    // The lock is ours, so a socket file left behind is stale.
    unlink(socket_path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) !=
            0 ||  // NOLINT
        listen(listen_fd_, 8) != 0) {
      return base::make_error(
          fmt::format("listening on {}: {}", socket_path_.string(), std::strerror(errno)));
    }
    chmod(socket_path_.c_str(), 0600);
    // Later starts find the socket through the lock file.
    const std::string& recorded = socket_path_.native();
    if (ftruncate(lock_fd_, 0) != 0 || pwrite(lock_fd_, recorded.data(), recorded.size(), 0) !=
                                           static_cast<ssize_t>(recorded.size())) {
      return base::make_error(
          fmt::format("writing {}: {}", lock_path.string(), std::strerror(errno)));
    }
    listener_ = std::thread([this, app] { serve(app); });
    return base::ok();
  }

  void on_exit(const AppHandle& /*app*/) override { stop(); }

 private:
  void serve(const AppHandle& app) {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Only the same user may hand over a start.
      ucred peer{};
      socklen_t length = sizeof(peer);
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
        close(fd);
        continue;
      }
      std::string message;
      std::array<char, 4096> buffer{};
      for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0 || message.size() + static_cast<std::size_t>(n) > kMaxMessage) {
          break;
        }
        message.append(buffer.data(), static_cast<std::size_t>(n));
      }
      close(fd);
      auto parsed = nlohmann::json::parse(message, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        continue;
      }
      std::vector<std::string> args;
      if (auto a = parsed.find("args"); a != parsed.end() && a->is_array()) {
        for (const auto& item : *a) {
          if (item.is_string()) {
            args.push_back(item.get<std::string>());
          }
        }
      }
      std::string cwd = parsed.value("cwd", std::string());
      if (callback_) {
        app.run_on_main([app, callback = callback_, args = std::move(args), cwd = std::move(cwd)] {
          callback(app, args, cwd);
        });
      }
    }
  }

  void stop() {
    if (listen_fd_ >= 0) {
      shutdown(listen_fd_, SHUT_RDWR);
    }
    if (listener_.joinable()) {
      listener_.join();
    }
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
      unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) {
      close(lock_fd_);
      lock_fd_ = -1;
    }
  }

  SecondInstanceCallback callback_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::thread listener_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace framework
