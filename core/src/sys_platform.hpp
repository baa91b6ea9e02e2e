#pragma once

// The operations sys.cpp asks of the operating system. Each platform file
// (sys_posix.cpp, later sys_windows.cpp) implements all of them; nothing here
// names an operating-system type.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "env.hpp"
#include "sys.hpp"
#include "vocabulary.hpp"

namespace zentrel_desktop_core::sys_platform {

// A process we started and may wait for. Like every ChildProcess, destroying
// it never stops the process.
class OwnedProcess : public ChildProcess {
 public:
  // Blocks until the process has ended; failures are ignored.
  virtual void wait() = 0;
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

std::uint32_t current_process_id();

// An I/O error for a failed operating-system or library call: its kind, and
// the system's message with the code.
base::Error io_error(std::error_code code);

// Creates or truncates `path`, writes `contents`, flushes it to the storage
// device and closes it.
base::Result<void> write_file_synced(const std::filesystem::path& path, std::string_view contents);
// Renames `from` over `to`, replacing an existing file.
base::Result<void> rename_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to);
// The file's bytes, or ErrorKind::NotFound when it does not exist.
base::Result<std::string> read_file(const std::filesystem::path& path);
// Deletes the file; ErrorKind::NotFound when it does not exist.
base::Result<void> remove_file(const std::filesystem::path& path);

}  // namespace zentrel_desktop_core::sys_platform
