#include "core/sys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "core/sys_platform.hpp"

namespace zentrel_desktop_core {
namespace {

using namespace std::chrono_literals;

constexpr auto kCommandPoll = 50ms;

// The child's environment: `base` and then `overlay`, a later pair replacing
// an earlier one that the platform considers the same variable.
EnvVars layered_env(const EnvVars& base, const EnvVars& overlay) {
  EnvVars out;
  out.reserve(base.size() + overlay.size());
  auto set = [&out](const EnvVar& var) {
    for (EnvVar& existing : out) {
      if (sys_platform::same_env_name(existing.name, var.name)) {
        existing.value = var.value;
        return;
      }
    }
    out.push_back(var);
  };
  for (const EnvVar& var : base) {
    set(var);
  }
  for (const EnvVar& var : overlay) {
    set(var);
  }
  return out;
}

// Output that is not UTF-8 is dropped whole rather than patched: a caller that
// parses it (the version banner, the service answer) must not act on a guess.
std::string strict_text(std::string bytes) {
  if (!base::is_valid_utf8(bytes)) {
    return {};
  }
  return bytes;
}

// Drains one pipe on a thread of its own. The thread owns the pipe, so it may
// outlive the call that started it; its result is then simply never read.
std::future<std::string> read_in_background(std::unique_ptr<sys_platform::Pipe> pipe) {
  std::packaged_task<std::string()> task([pipe = std::move(pipe)] {
    return strict_text(sys_platform::console_text(pipe->read_to_end()));
  });
  std::future<std::string> text = task.get_future();
  std::thread(std::move(task)).detach();
  return text;
}

base::Error timed_out() {
  return base::make_error("sidecar command timed out", base::ErrorKind::TimedOut);
}

base::Error cancelled() { return base::make_error("sidecar command cancelled"); }

std::string collect(std::future<std::string>& text) {
  try {
    return text.get();
  } catch (const std::exception&) {
    return {};
  }
}

// read_optional's answer for the bytes of a file, or the failure to read it.
base::Result<std::optional<std::string>> text_or_absent(base::Result<std::string> bytes) {
  if (!bytes.ok()) {
    if (bytes.error().kind == base::ErrorKind::NotFound) {
      return std::optional<std::string>{};
    }
    return std::move(bytes).error();
  }
  if (!base::is_valid_utf8(bytes.value())) {
    return base::make_error("stream did not contain valid UTF-8", base::ErrorKind::InvalidData);
  }
  return std::optional<std::string>{std::move(bytes).value()};
}

// The name of write_atomic's temporary file for `path`.
std::string temporary_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) {
    name = "file";
  }
  return fmt::format(".{}.{}.tmp", name, sys_platform::current_process_id());
}

}  // namespace

namespace sys_platform {

base::Error io_error(std::error_code code) {
  return base::make_error(fmt::format("{} (os error {})", code.message(), code.value()),
                          base::error_kind(code));
}

}  // namespace sys_platform

Sys Sys::create() {
  Sys sys;
  sys.env = sanitize_env(sys_platform::current_environment());
  return sys;
}

Sys::Clock::time_point Sys::now() const { return Clock::now(); }

void Sys::sleep(Clock::duration duration) const { std::this_thread::sleep_for(duration); }

base::Result<CommandOutput> Sys::run_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) const {
  static const std::atomic<bool> kNeverCancelled{false};
  return run_command(program, args, kNeverCancelled);
}

base::Result<CommandOutput> Sys::run_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const std::atomic<bool>& cancel) const {
  const EnvVars child_env = layered_env(env, {{.name = "ZENTREL_NO_OPEN", .value = "1"}});
  ZD_TRY_ASSIGN(sys_platform::PipedProcess child,
                sys_platform::start_piped(program, args, child_env));

  std::future<std::string> stdout_text;
  std::future<std::string> stderr_text;
  try {
    stdout_text = read_in_background(std::move(child.stdout_pipe));
    stderr_text = read_in_background(std::move(child.stderr_pipe));
  } catch (const std::system_error& e) {
    // Without its readers the child could block on a full pipe forever.
    child.process->kill();
    child.process->wait();
    return sys_platform::io_error(e.code());
  }

  const Clock::time_point deadline = now() + command_timeout;
  // The longest single wait: how late a cancel is seen.
  auto next_wait = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
    return std::clamp(left, std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(kCommandPoll));
  };
  auto end_child = [&](base::Error error) {
    child.process->kill();
    child.process->wait();
    return error;
  };
  for (;;) {
    ZD_TRY_ASSIGN(auto status, child.process->try_wait());
    if (std::holds_alternative<ExitedWith>(status)) {
      break;
    }
    if (now() >= deadline) {
      return end_child(timed_out());
    }
    if (cancel.load()) {
      return end_child(cancelled());
    }
    // Returns as soon as the child ends.
    (void)child.process->wait_for(next_wait());
  }
  const auto exit_code = std::get<ExitedWith>(child.process->try_wait().value()).exit_code;

  // A process the child left behind may still hold the pipes open; the
  // limit covers waiting for them too. Its output is then taken as lost, as
  // with any command that outlives the limit.
  for (std::future<std::string>* text : {&stdout_text, &stderr_text}) {
    while (text->wait_for(next_wait()) != std::future_status::ready) {
      if (now() >= deadline) {
        return timed_out();
      }
      if (cancel.load()) {
        return cancelled();
      }
    }
  }
  CommandOutput output;
  output.stdout_text = collect(stdout_text);
  output.stderr_text = collect(stderr_text);
  output.exit_code = exit_code;
  return output;
}

base::Result<std::unique_ptr<ChildProcess>> Sys::spawn_sidecar(SidecarSpec spec) const {
  const std::filesystem::path dir = spec.log_path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return sys_platform::io_error(ec);
    }
  }
  return sys_platform::start_logged(spec.program, spec.args, layered_env(env, spec.env),
                                    spec.log_path);
}

ProbeResult Sys::probe(const base::Url& url) const {
  if (url.scheme() == "https") {
    return sys_platform::probe_tcp_loopback(url.port_or_default().value_or(443));
  }
  return sys_platform::probe_http(url.href());
}

std::optional<std::string> Sys::process_command_line(std::uint32_t pid) const {
  return sys_platform::process_command_line(pid);
}

void Sys::kill_process(std::uint32_t pid, Force force) const {
  sys_platform::kill_process(pid, force);
}

base::Result<void> Sys::write_atomic(const std::filesystem::path& path,
                                     std::string_view contents) const {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return sys_platform::io_error(ec);
    }
  }
  // A failed attempt leaves its temporary file behind; the next write of the
  // same process removes it and creates it anew.
  const std::filesystem::path temporary = dir / temporary_name(path);
  ZD_TRY(sys_platform::write_file_synced(temporary, contents));
  return sys_platform::rename_replacing(temporary, path);
}

base::Result<std::optional<std::string>> Sys::read_optional(
    const std::filesystem::path& path) const {
  return text_or_absent(sys_platform::read_file(path));
}

base::Result<std::optional<std::string>> Sys::read_optional(const std::filesystem::path& path,
                                                            std::uint64_t limit) const {
  return text_or_absent(sys_platform::read_file(path, limit));
}

std::optional<std::filesystem::path> Sys::process_executable(std::uint32_t pid) const {
  return sys_platform::process_executable(pid);
}

PortHolder Sys::listening_holder(std::uint16_t port, std::uint32_t pid) const {
  switch (sys_platform::listening_holder(port, pid)) {
    case sys_platform::PortHolder::Nobody:
      return PortHolder::Nobody;
    case sys_platform::PortHolder::Process:
      return PortHolder::Process;
    case sys_platform::PortHolder::Other:
      return PortHolder::Other;
    case sys_platform::PortHolder::Unnamed:
      return PortHolder::Unnamed;
  }
  return PortHolder::Other;
}

base::Result<void> Sys::remove_if_exists(const std::filesystem::path& path) const {
  auto removed = sys_platform::remove_file(path);
  if (!removed.ok() && removed.error().kind == base::ErrorKind::NotFound) {
    return base::ok();
  }
  return removed;
}

std::string combined_output(const CommandOutput& output) {
  if (!output.stdout_text.empty() && !output.stderr_text.empty()) {
    return output.stdout_text + "\n" + output.stderr_text;
  }
  if (output.stderr_text.empty()) {
    return output.stdout_text;
  }
  return output.stderr_text;
}

}  // namespace zentrel_desktop_core
