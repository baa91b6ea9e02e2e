// POSIX only: processes, pipes, signals, files and the readiness probe of
// sys on Linux and other Unix systems.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "core/sys_platform.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared by every libc

namespace zentrel_desktop_core::sys_platform {
namespace {

base::Error errno_error(int code) {
  return io_error(std::error_code(code, std::generic_category()));
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

WaitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) {
    return ExitedWith{.exit_code = WEXITSTATUS(status)};
  }
  return ExitedWith{.exit_code = std::nullopt};
}

// A child of this process. Once it has been waited for, its pid may belong to
// another process, so nothing is sent to it any more.
class PosixProcess final : public OwnedProcess {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  // The process keeps running. A detached thread waits for it so that it does
  // not linger as a zombie once it ends.
  ~PosixProcess() override {
    if (ended_) {
      return;
    }
    try {
      std::thread([pid = pid_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the zombie stays until this program ends.
    }
  }

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }

  base::Result<WaitStatus> try_wait() override {
    if (ended_) {
      return *ended_;
    }
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == 0) {
        return WaitStatus{StillRunning{}};
      }
      if (got == pid_) {
        ended_ = decode_wait_status(status);
        return *ended_;
      }
      if (errno != EINTR) {
        return errno_error(errno);
      }
    }
  }

  void request_stop() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

  bool wait_for(std::chrono::milliseconds limit) override {
    if (ended_) {
      return true;
    }
    // A pidfd becomes readable when the process ends, so the wait ends then
    // and not at the next look.
    // Called through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd.valid()) {
      pollfd waiting{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
      int ready = 0;
      do {
        ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
      } while (ready == -1 && errno == EINTR);
    } else {
      std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(5)));
    }
    auto status = try_wait();
    return status.ok() && std::holds_alternative<ExitedWith>(status.value());
  }

  void wait() override {
    if (ended_) {
      return;
    }
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, 0);
      if (got == pid_) {
        ended_ = decode_wait_status(status);
        return;
      }
      if (got == -1 && errno != EINTR) {
        return;
      }
    }
  }

 private:
  void signal(int number) {
    if (!ended_) {
      ::kill(pid_, number);
    }
  }

  pid_t pid_;
  std::optional<WaitStatus> ended_;
};

class PosixPipe final : public Pipe {
 public:
  explicit PosixPipe(UniqueFd fd) : fd_(std::move(fd)) {}

  std::string read_to_end() override {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    fd_.reset();
    return bytes;
  }

 private:
  UniqueFd fd_;
};

// The value of the last PATH pair of `env`, as the child will see it.
std::optional<std::string> path_of(const EnvVars& env) {
  std::optional<std::string> path;
  for (const EnvVar& var : env) {
    if (var.name == "PATH") {
      path = var.value;
    }
  }
  return path;
}

bool is_executable_file(const std::string& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

// Finds a bare program name on the child's PATH the way execvp would, so that
// the lookup follows the environment the child is given rather than ours.
base::Result<std::string> resolve_program(const std::filesystem::path& program,
                                          const EnvVars& env) {
  const std::string name = program.string();
  if (name.empty()) {
    return errno_error(ENOENT);
  }
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const std::string search = path_of(env).value_or("/bin:/usr/bin");
  bool saw_unexecutable = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    const std::string_view dir = std::string_view(search).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is the current directory.
    const std::string candidate =
        (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    if (::access(candidate.c_str(), F_OK) == 0) {
      saw_unexecutable = true;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return errno_error(saw_unexecutable ? EACCES : ENOENT);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// Starts the child with stdin on /dev/null and the given descriptors as its
// stdout and stderr. Nothing else of ours is inherited: no other descriptor,
// no blocked or ignored signal (a child that inherited a blocked SIGTERM
// could not be asked to stop).
base::Result<pid_t> spawn(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const EnvVars& env, int stdout_fd,
                          int stderr_fd) {
  ZD_TRY_ASSIGN(auto resolved, resolve_program(program, env));

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const EnvVar& var : env) {
    env_text.push_back(var.name + "=" + var.value);
  }
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  SpawnSetup setup;
  int rc =
      ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(setup.actions(), stdout_fd, STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(setup.actions(), stderr_fd, STDERR_FILENO);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  }
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigmask(setup.attributes(), &no_signals);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigdefault(setup.attributes(), &all_signals);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(setup.attributes(),
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) {
    return errno_error(rc);
  }

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, resolved.c_str(), setup.actions(), setup.attributes(), argv.data(),
                     envp.data());
  if (rc != 0) {
    return errno_error(rc);
  }
  return pid;
}

base::Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return errno_error(errno);
  }
  return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void ensure_curl() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

struct HeadState {
  long code = 0;
  bool complete = false;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<HeadState*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      const char* first = line.data() + space + 1;
      std::from_chars(first, line.data() + line.size(), code);
    }
    head->code = code;
  } else if ((line == "\r\n" || line == "\n") && head->code >= 200) {
    // The final head is complete. Stopping here keeps a slow or endless body
    // from holding the probe: the body is never read.
    head->complete = true;
    return 0;
  }
  return length;
}

std::size_t discard_body(char* /*data*/, std::size_t /*size*/, std::size_t /*count*/,
                         void* /*user*/) {
  return 0;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The white-space separated fields of one line of /proc/net/tcp.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') {
      ++i;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

// Whether a connection to 127.0.0.1 could reach a socket bound to the
// address as /proc/net/tcp or tcp6 prints it: 32-bit words in host order.
bool reaches_ipv4_loopback(std::string_view hex_address, bool v6) {
  if (!v6) {
    auto word = parse_hex(hex_address);
    if (!word || hex_address.size() != 8) {
      return false;
    }
    in_addr address{};
    address.s_addr = static_cast<std::uint32_t>(*word);
    return address.s_addr == htonl(INADDR_LOOPBACK) || address.s_addr == htonl(INADDR_ANY);
  }
  if (hex_address.size() != 32) {
    return false;
  }
  std::uint32_t words[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    auto word = parse_hex(hex_address.substr(i * 8, 8));
    if (!word) {
      return false;
    }
    words[i] = static_cast<std::uint32_t>(*word);
  }
  in6_addr address{};
  std::memcpy(&address, words, sizeof address);
  // The unspecified address takes IPv4 connections unless the socket is
  // IPv6-only, which the table does not show: such a socket counts.
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) {
    return true;
  }
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, &address.s6_addr[12], sizeof v4);
    return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
  }
  return false;
}

// Adds the inodes of the listening sockets on `port` that 127.0.0.1 reaches.
void collect_listeners(std::string_view table, bool v6, std::uint16_t port,
                       std::vector<std::uint64_t>& inodes) {
  constexpr std::string_view kListen = "0A";
  std::size_t start = table.find('\n');  // the first line is the header
  while (start != std::string_view::npos && start < table.size()) {
    const std::size_t end = table.find('\n', start + 1);
    const std::string_view line = table.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    start = end;
    const auto fields = fields_of(line);
    if (fields.size() < 10 || fields[3] != kListen) {
      continue;
    }
    const std::size_t colon = fields[1].find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    auto local_port = parse_hex(fields[1].substr(colon + 1));
    if (!local_port || *local_port != port ||
        !reaches_ipv4_loopback(fields[1].substr(0, colon), v6)) {
      continue;
    }
    std::uint64_t inode = 0;
    const std::string_view text = fields[9];
    if (std::from_chars(text.data(), text.data() + text.size(), inode).ec == std::errc()) {
      inodes.push_back(inode);
    }
  }
}

// Adds the inodes of the listening TCP sockets on `port` that 127.0.0.1
// reaches, asked of the kernel's socket diagnostics. Only listeners are
// dumped, which is cheap; /proc/net/tcp walks every socket slot and costs
// milliseconds even when empty. False when the interface is not there.
bool diag_listeners(std::uint16_t port, std::vector<std::uint64_t>& inodes) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) {
    return false;
  }
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (const int family : {AF_INET, AF_INET6}) {
    struct Request {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1U << 10;  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return false;
    }
    char buffer[16384];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      const auto total = static_cast<std::size_t>(n);
      std::size_t offset = 0;
      while (offset + sizeof(nlmsghdr) <= total) {
        nlmsghdr msg{};
        std::memcpy(&msg, buffer + offset, sizeof msg);
        if (msg.nlmsg_len < sizeof msg || offset + msg.nlmsg_len > total) {
          return false;
        }
        const std::size_t at = offset;
        offset += NLMSG_ALIGN(msg.nlmsg_len);
        if (msg.nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (msg.nlmsg_type == NLMSG_ERROR || msg.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return false;
        }
        inet_diag_msg diag{};
        std::memcpy(&diag, buffer + at + NLMSG_HDRLEN, sizeof diag);
        if (ntohs(diag.id.idiag_sport) != port) {
          continue;
        }
        bool reaches = false;
        if (diag.idiag_family == AF_INET) {
          reaches = diag.id.idiag_src[0] == htonl(INADDR_LOOPBACK) ||
                    diag.id.idiag_src[0] == htonl(INADDR_ANY);
        } else {
          in6_addr address{};
          std::memcpy(&address, diag.id.idiag_src, sizeof address);
          std::uint32_t v4 = 0;
          std::memcpy(&v4, &address.s6_addr[12], sizeof v4);
          reaches = IN6_IS_ADDR_UNSPECIFIED(&address) ||
                    (IN6_IS_ADDR_V4MAPPED(&address) &&
                     (v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY)));
        }
        if (reaches) {
          inodes.push_back(diag.idiag_inode);
        }
      }
    }
  }
  return true;
}

// The inodes of the sockets the process holds open; nothing when its
// descriptors cannot be listed (no such process, or not ours to look at).
std::optional<std::vector<std::uint64_t>> socket_inodes(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return std::nullopt;
  }
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> inodes;
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
      continue;
    }
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with(kSocket) || !text.ends_with(']')) {
      continue;
    }
    std::uint64_t inode = 0;
    const std::string_view digits = text.substr(kSocket.size(), text.size() - kSocket.size() - 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc()) {
      inodes.push_back(inode);
    }
  }
  return inodes;
}

}  // namespace

EnvVars current_environment() {
  EnvVars vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // A leading '=' belongs to the name, as other POSIX runtimes read it.
    const std::size_t equals = text.find('=', 1);
    if (equals == std::string_view::npos) {
      continue;
    }
    vars.push_back(EnvVar{.name = std::string(text.substr(0, equals)),
                          .value = std::string(text.substr(equals + 1))});
  }
  return vars;
}

bool same_env_name(std::string_view a, std::string_view b) { return a == b; }

base::Result<PipedProcess> start_piped(const std::filesystem::path& program,
                                       const std::vector<std::string>& args, const EnvVars& env) {
  ZD_TRY_ASSIGN(auto out, make_pipe());
  ZD_TRY_ASSIGN(auto err, make_pipe());
  ZD_TRY_ASSIGN(auto pid, spawn(program, args, env, out.second.get(), err.second.get()));
  // Our copies of the write ends must go, or the readers would never see the
  // end of the streams.
  out.second.reset();
  err.second.reset();
  return PipedProcess{
      .process = std::make_unique<PosixProcess>(pid),
      .stdout_pipe = std::make_unique<PosixPipe>(std::move(out.first)),
      .stderr_pipe = std::make_unique<PosixPipe>(std::move(err.first)),
  };
}

base::Result<std::unique_ptr<ChildProcess>> start_logged(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const EnvVars& env,
                                                         const std::filesystem::path& log_path) {
  // The backend's output is the user's alone to read.
  UniqueFd log(
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!log.valid()) {
    return errno_error(errno);
  }
  // Two descriptors of one open file: the streams share its position, so
  // their lines interleave in the order they were written.
  UniqueFd duplicate(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) {
    return errno_error(errno);
  }
  ZD_TRY_ASSIGN(auto pid, spawn(program, args, env, duplicate.get(), log.get()));
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixProcess>(pid));
}

ProbeResult probe_http(const std::string& url) {
  ensure_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) {
    return probe_result::Unreachable{};
  }
  CURL* h = handle.get();
  HeadState head;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Neither configured nor environment proxies: the backend is local.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  // The outcome of perform does not matter: stopping at the end of the head
  // fails it on purpose, and a head cut short is no answer.
  (void)curl_easy_perform(h);
  if (head.complete) {
    return probe_result::Status{.code = static_cast<std::uint16_t>(head.code)};
  }
  return probe_result::Unreachable{};
}

ProbeResult probe_tcp_loopback(std::uint16_t port) {
  using Clock = std::chrono::steady_clock;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    return probe_result::Unreachable{};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return probe_result::Listening{};
  }
  if (errno != EINPROGRESS) {
    return probe_result::Unreachable{};
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return probe_result::Unreachable{};
    }
    pollfd waiting{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready > 0) {
      break;
    }
    if (ready == 0 || errno != EINTR) {
      return probe_result::Unreachable{};
    }
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return probe_result::Unreachable{};
  }
  return probe_result::Listening{};
}

std::optional<std::string> process_command_line(std::uint32_t pid) {
  if (pid == 0) {
    return std::nullopt;
  }
  auto bytes = read_file(fmt::format("/proc/{}/cmdline", pid));
  if (!bytes.ok()) {
    return std::nullopt;
  }
  std::string text = std::move(bytes).value();
  // Arguments end with a NUL each; a process that rewrote its title may have
  // left trailing NULs of its own.
  while (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  if (text.empty()) {
    return std::nullopt;
  }
  for (char& c : text) {
    if (c == '\0') {
      c = ' ';
    }
  }
  return base::utf8_lossy(text);
}

std::optional<std::filesystem::path> process_executable(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return std::nullopt;
  }
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(n));
  // The kernel marks an executable whose file was removed (an old version's
  // folder deleted under a running backend) with this suffix. A file that
  // really has such a name is told apart by being the same file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(target).ends_with(kDeleted)) {
    struct stat running {};
    struct stat named {};
    const bool same = ::stat(link.c_str(), &running) == 0 && ::stat(target.c_str(), &named) == 0 &&
                      running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!same) {
      target.resize(target.size() - kDeleted.size());
    }
  }
  return std::filesystem::path(target);
}

PortHolder listening_holder(std::uint16_t port, std::uint32_t pid) {
  // The kernel's table is read before the process's descriptors: a socket
  // that the process opens in between then only shows up in the second look,
  // never as a listener we cannot place.
  std::vector<std::uint64_t> listeners;
  if (!diag_listeners(port, listeners)) {
    listeners.clear();
    for (const bool v6 : {false, true}) {
      auto table = read_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
      if (!table.ok()) {
        if (v6 && table.error().kind == base::ErrorKind::NotFound) {
          continue;  // no IPv6 in this kernel
        }
        return PortHolder::Other;
      }
      collect_listeners(table.value(), v6, port, listeners);
    }
  }
  if (listeners.empty()) {
    return PortHolder::Nobody;
  }
  auto sockets = socket_inodes(pid);
  if (!sockets) {
    return PortHolder::Other;
  }
  for (const std::uint64_t inode : listeners) {
    if (std::find(sockets->begin(), sockets->end(), inode) == sockets->end()) {
      return PortHolder::Other;
    }
  }
  return PortHolder::Process;
}

void kill_process(std::uint32_t pid, Force force) {
  // 0 and values that read as negative pid_t would signal whole process
  // groups (or every process we may signal), never one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return;
  }
  ::kill(static_cast<pid_t>(pid), force == Force::Yes ? SIGKILL : SIGTERM);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

base::Result<void> write_file_synced(const std::filesystem::path& path, std::string_view contents) {
  // Whatever stands at the name goes first, so that the file is created new:
  // a link planted there is removed, never written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errno_error(errno);
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR));
  if (!fd.valid()) {
    return errno_error(errno);
  }
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return errno_error(errno);
  }
  // close is not retried: the descriptor is gone whatever it answers.
  if (::close(fd.release()) != 0) {
    return errno_error(errno);
  }
  return base::ok();
}

base::Result<void> rename_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errno_error(errno);
  }
  return base::ok();
}

base::Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return errno_error(errno);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return errno_error(errno);
    }
  }
}

base::Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer or a
  // device; the kind is judged on the opened file, so it cannot change
  // between the look and the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    return errno_error(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return errno_error(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return base::make_error("not a regular file", base::ErrorKind::InvalidData);
  }
  const auto too_large = [limit] {
    return base::make_error(fmt::format("larger than {} bytes", limit),
                            base::ErrorKind::InvalidData);
  };
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return too_large();
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      // The file may have grown since fstat.
      if (bytes.size() + static_cast<std::size_t>(n) > limit) {
        return too_large();
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return errno_error(errno);
    }
  }
}

base::Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    return errno_error(errno);
  }
  return base::ok();
}

std::string console_text(std::string bytes) { return bytes; }

}  // namespace zentrel_desktop_core::sys_platform
