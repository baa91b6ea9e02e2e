#pragma once

// The operations sys.cpp asks of the operating system. Each platform file
// (sys_posix.cpp, later sys_windows.cpp) implements all of them; nothing here
// names an operating-system type.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "core/env.hpp"
#include "core/sys.hpp"
#include "core/vocabulary.hpp"

namespace zentrel_desktop_core::sys_platform {

// A process we started and may wait for. Like every ChildProcess, destroying
// it never stops the process.
class OwnedProcess : public ChildProcess {
 public:
  // Blocks until the process has ended; failures are ignored.
  virtual void wait() = 0;
  // Waits at most `limit` for the process to end and tells whether it has.
  // Returns as soon as the process ends (an event, not a poll); afterwards
  // try_wait reports its exit status.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
};

// The reading end of a child's output pipe.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Reads until the end of the stream or the first failure and returns the
  // bytes read before it.
  virtual std::string read_to_end() = 0;
};

struct PipedProcess {
  std::unique_ptr<OwnedProcess> process;
  std::unique_ptr<Pipe> stdout_pipe;
  std::unique_ptr<Pipe> stderr_pipe;
};

// The program's environment as the operating system lists it right now.
EnvVars current_environment();

// Whether two environment names denote the same variable on this platform.
bool same_env_name(std::string_view a, std::string_view b);

// Starts `program` with stdin on the null device and stdout/stderr on two new
// pipes; the environment is exactly `env`.
base::Result<PipedProcess> start_piped(const std::filesystem::path& program,
                                       const std::vector<std::string>& args, const EnvVars& env);

// Opens `log_path` (created when missing, truncated when present) and starts
// `program` with stdin on the null device and both outputs on that one open
// file. The log's directory exists already.
base::Result<std::unique_ptr<ChildProcess>> start_logged(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const EnvVars& env,
                                                         const std::filesystem::path& log_path);

ProbeResult probe_http(const std::string& url);
ProbeResult probe_tcp_loopback(std::uint16_t port);

std::optional<std::string> process_command_line(std::uint32_t pid);
void kill_process(std::uint32_t pid, Force force);

// The executable file that process `pid` runs, as the system records it for
// the process itself (not its command line); absent when there is no such
// process or the system does not tell.
std::optional<std::filesystem::path> process_executable(std::uint32_t pid);

// Who holds a listening TCP socket on `port` that a connection to
// 127.0.0.1:port would reach (bound to 127.0.0.1, to any IPv4 address, or
// dual-stack to any IPv6 address).
enum class PortHolder {
  // Nothing listens there yet.
  Nobody,
  // Process `pid` holds every such socket.
  Process,
  // Another process holds one, or the system cannot be asked.
  Other,
  // Someone holds one, but the system does not name its owner (Wine's TCP
  // table gives every socket the owner 0); none is named as another's.
  Unnamed,
};
PortHolder listening_holder(std::uint16_t port, std::uint32_t pid);

std::uint32_t current_process_id();

// An I/O error for a failed operating-system or library call: its kind, and
// the system's message with the code.
base::Error io_error(std::error_code code);

// Creates `path` as a new file readable and writable by the user alone
// (an entry already at `path`, a link included, is removed first and never
// followed), writes `contents`, flushes it to the storage device and closes
// it.
base::Result<void> write_file_synced(const std::filesystem::path& path, std::string_view contents);
// Renames `from` over `to`, replacing an existing file.
base::Result<void> rename_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to);
// The file's bytes, or ErrorKind::NotFound when it does not exist.
base::Result<std::string> read_file(const std::filesystem::path& path);
// The same for files that others may have put in place: never blocks on
// opening (a FIFO, a device), and fails with ErrorKind::InvalidData when
// `path` is not a regular file or holds more than `limit` bytes.
base::Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit);
// Deletes the file; ErrorKind::NotFound when it does not exist.
base::Result<void> remove_file(const std::filesystem::path& path);

// A console program's output as text: on Windows, output that is not UTF-8
// is read in the OEM code page that console tools write to pipes; elsewhere
// the bytes are returned unchanged.
std::string console_text(std::string bytes);

}  // namespace zentrel_desktop_core::sys_platform
