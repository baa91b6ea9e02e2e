#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"
#include "core/env.hpp"
#include "core/vocabulary.hpp"

namespace zentrel_desktop_core {

// What run_command collects from a child that ended. The members are not named
// stdout/stderr: those are macros in some C libraries.
struct CommandOutput {
  // Everything the child wrote to standard output; empty when it was not UTF-8.
  std::string stdout_text{};
  // Everything the child wrote to standard error; empty when it was not UTF-8.
  std::string stderr_text{};
  // Absent when the process ended without a code (on POSIX: by a signal).
  std::optional<std::int32_t> exit_code{};

  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// How spawn_sidecar starts a long-running child.
struct SidecarSpec {
  // The executable; a bare name is looked up on the PATH of the child's
  // environment.
  std::filesystem::path program{};
  std::vector<std::string> args{};
  // Laid over Sys::env, later pairs replacing earlier ones of the same name.
  EnvVars env{};
  // Truncated, then receives both standard output and standard error through
  // one shared file position.
  std::filesystem::path log_path{};
};

namespace probe_result {
// An HTTP answer arrived, with any status.
struct Status {
  std::uint16_t code = 0;
  friend bool operator==(const Status&, const Status&) = default;
};
// A TCP connection to the port could be opened (https is never spoken).
struct Listening {
  friend bool operator==(const Listening&, const Listening&) = default;
};
// No connection, no answer in time, or any other transport failure.
struct Unreachable {
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
}  // namespace probe_result

using ProbeResult =
    std::variant<probe_result::Status, probe_result::Listening, probe_result::Unreachable>;

// Who holds the listening sockets on a port that a connection to 127.0.0.1
// would reach.
enum class PortHolder {
  // Nothing listens there.
  Nobody,
  // The given process holds every such socket.
  Process,
  // Another process holds one, or the system cannot be asked.
  Other,
  // Someone holds one, but the system does not name its owner; none is
  // named as another process's.
  Unnamed,
};

// Whether kill_process asks the process to end or ends it forcibly.
enum class Force { No, Yes };

// The core's one gateway to the operating system: processes, files, the clock
// and the readiness probe. Built once at start-up and then used only on the
// controller thread; every operation blocks the caller until it is done.
struct Sys {
  using Clock = std::chrono::steady_clock;

  // The program's environment at the moment of create(), cleaned by
  // sanitize_env. Every child of run_command and spawn_sidecar starts from
  // this snapshot and nothing else of the program's environment.
  EnvVars env;
  // How long run_command lets a child run before it is ended.
  Clock::duration command_timeout = std::chrono::seconds(60);

  static Sys create();

  Clock::time_point now() const;
  void sleep(Clock::duration duration) const;

  // Runs `program` (a path or a bare name looked up on the child's PATH) with
  // standard input on the null device and both outputs captured, in `env`
  // plus ZENTREL_NO_OPEN=1. Fails with ErrorKind::NotFound when the program
  // does not exist, and with ErrorKind::TimedOut ("sidecar command timed out")
  // when it outlives command_timeout; it is then ended and its output lost.
  //
  // The limit covers the whole call: a process the child leaves behind that
  // keeps the output pipes open does not hold the caller past it (the call
  // then fails as timed out). The wait ends as soon as the child does.
  base::Result<CommandOutput> run_command(const std::filesystem::path& program,
                                          const std::vector<std::string>& args) const;
  // The same, and once `cancel` is set (looked at every 50 ms at most) the
  // child is ended and the call fails with "sidecar command cancelled".
  base::Result<CommandOutput> run_command(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::atomic<bool>& cancel) const;

  // Starts a child whose outputs go to the given log_path and returns as soon as
  // the process exists. The caller owns the returned process.
  base::Result<std::unique_ptr<ChildProcess>> spawn_sidecar(SidecarSpec spec) const;

  // https: only a TCP connect to 127.0.0.1 on the URL's port. Anything else:
  // one HTTP GET of the whole URL, no redirects, no proxies. Either takes at
  // most about 1 s.
  ProbeResult probe(const base::Url& url) const;

  // The process's arguments joined by single spaces; absent when there is no
  // such process or it has no command line.
  std::optional<std::string> process_command_line(std::uint32_t pid) const;

  // The executable file that process `pid` runs, as the system records it
  // for the process (not its command line); absent when there is no such
  // process or the system does not tell.
  std::optional<std::filesystem::path> process_executable(std::uint32_t pid) const;

  // Who listens on `port` where a connection to 127.0.0.1 would arrive.
  // Process 0 names no process, so for it any listener is Other.
  PortHolder listening_holder(std::uint16_t port, std::uint32_t pid) const;

  // Asks the process to end (Force::No) or ends it forcibly; returns once the
  // signal is sent. Failures are ignored.
  void kill_process(std::uint32_t pid, Force force) const;

  // Writes a temporary file beside `path` (".<name>.<our pid>.tmp"), flushes
  // it to the device and renames it over `path`, creating missing parent
  // directories first. Readers see the old or the new contents, never a mix.
  // The temporary file is created new and private to the user: whatever
  // stood at its name, a link included, is removed first, never followed.
  base::Result<void> write_atomic(const std::filesystem::path& path,
                                  std::string_view contents) const;

  // The whole file as text; absent when it does not exist. A file that is not
  // valid UTF-8 is an error.
  base::Result<std::optional<std::string>> read_optional(const std::filesystem::path& path) const;
  // The same for a file that others may have put in place: read only when it
  // is a regular file of at most `limit` bytes (ErrorKind::InvalidData
  // otherwise), and never blocking on a FIFO or a device.
  base::Result<std::optional<std::string>> read_optional(const std::filesystem::path& path,
                                                         std::uint64_t limit) const;

  // Deletes the file; a file that is already missing counts as success.
  base::Result<void> remove_if_exists(const std::filesystem::path& path) const;
};

// Both outputs of a command as one text: standard output, a line feed and
// standard error when both are non-empty, otherwise whichever is. Nothing is
// trimmed.
std::string combined_output(const CommandOutput& output);

}  // namespace zentrel_desktop_core
