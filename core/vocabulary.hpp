#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"
#include "core/status_records.hpp"
#include "core/web_target.hpp"

namespace zentrel_desktop_core {

// The platform this build runs on; fixed at build time.
enum class Platform { Windows, Other, MacOs };

#if defined(ZD_PLATFORM_WINDOWS)
inline constexpr Platform kBuildPlatform = Platform::Windows;
#elif defined(ZD_PLATFORM_MACOS)
inline constexpr Platform kBuildPlatform = Platform::MacOs;
#else
inline constexpr Platform kBuildPlatform = Platform::Other;
#endif

// Commands of the controller's channel.
struct Boot {};
struct Restart {};
struct Shutdown {
  // Used once: the controller sends on it when it has stopped the backend.
  base::OneShotSender<std::monostate> reply;
};
using ControllerCommand = std::variant<Boot, Restart, Shutdown>;

enum class StartStep {
  CheckingBackend,
  LookingForService,
  StartingBackend,
  WaitingForReady,
  ApproveCertificate,
  RemovingService,
  Stopping,
};

namespace fail {
struct BackendMissing {
  std::filesystem::path path;
  friend bool operator==(const BackendMissing&, const BackendMissing&) = default;
};
struct FailedToRun {
  friend bool operator==(const FailedToRun&, const FailedToRun&) = default;
};
struct StoppedUnexpectedly {
  std::string log_tail;
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const StoppedUnexpectedly&, const StoppedUnexpectedly&) = default;
};
struct StartTimeout {
  std::uint64_t seconds = 0;
  friend bool operator==(const StartTimeout&, const StartTimeout&) = default;
};
struct TokenRejected {
  friend bool operator==(const TokenRejected&, const TokenRejected&) = default;
};
struct OldServiceInstalled {
  friend bool operator==(const OldServiceInstalled&, const OldServiceInstalled&) = default;
};
struct ServiceCommandFailed {
  std::string command;
  std::string output;
  friend bool operator==(const ServiceCommandFailed&, const ServiceCommandFailed&) = default;
};
struct CertificateNotTrusted {
  std::string detail;
  friend bool operator==(const CertificateNotTrusted&, const CertificateNotTrusted&) = default;
};
// Another program listens on the backend's port, so the access token is not
// sent there.
struct PortInUse {
  std::uint16_t port = 0;
  friend bool operator==(const PortInUse&, const PortInUse&) = default;
};
}  // namespace fail

using FailReason =
    std::variant<fail::BackendMissing, fail::FailedToRun, fail::StoppedUnexpectedly,
                 fail::StartTimeout, fail::TokenRejected, fail::OldServiceInstalled,
                 fail::ServiceCommandFailed, fail::CertificateNotTrusted, fail::PortInUse>;

namespace phase {
struct Starting {
  StartStep step = StartStep::CheckingBackend;
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Ready {
  WebTarget target;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  FailReason reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace phase

using Phase = std::variant<phase::Starting, phase::Ready, phase::Failed>;

namespace ready {
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Exited {
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct TimedOut {
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
struct Unauthorized {
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// Another process listens on the port that is probed.
struct PortInUse {
  friend bool operator==(const PortInUse&, const PortInUse&) = default;
};
}  // namespace ready

using ReadyOutcome = std::variant<ready::Ready, ready::Exited, ready::TimedOut, ready::Unauthorized,
                                  ready::Cancelled, ready::PortInUse>;

// How the core reports to the user. The shell's Bridge implements it.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // Called on the controller thread after every phase change.
  virtual void publish(const Phase& phase, const std::optional<base::SemVer>& backend_version) = 0;
  // Blocks the controller thread until the user answers; true for OK.
  virtual bool confirm(const DialogText& text) = 0;
};

// The answer of ChildProcess::try_wait.
struct StillRunning {
  friend bool operator==(const StillRunning&, const StillRunning&) = default;
};
struct ExitedWith {
  std::optional<std::int32_t> exit_code;  // absent when ended by a signal
  friend bool operator==(const ExitedWith&, const ExitedWith&) = default;
};
using WaitStatus = std::variant<StillRunning, ExitedWith>;

// A running operating-system process. Destroying it releases its handles and
// never stops the process.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t id() const = 0;
  virtual base::Result<WaitStatus> try_wait() = 0;
  // Asks the process to end; errors are swallowed.
  virtual void request_stop() = 0;
  // Ends the process forcibly; errors are swallowed.
  virtual void kill() = 0;
};

}  // namespace zentrel_desktop_core
