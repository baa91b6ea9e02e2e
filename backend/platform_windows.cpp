// Windows only: console control events as stop requests, and the listening
// socket's options. Zentrel Desktop ends the backend with TerminateProcess,
// which no program can heed; Ctrl+C and Ctrl+Break in a console stop it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <condition_variable>
#include <mutex>

#include "backend/platform.hpp"

namespace zentrel_backend {
namespace {

struct Requests {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> signal;
  bool woken = false;
};

Requests& requests() {
  static Requests r;
  return r;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  Requests& r = requests();
  std::lock_guard lock(r.mutex);
  r.signal = 2;  // reported as SIGINT
  r.changed.notify_all();
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(Terminate terminate) : terminate_(terminate) {
  SetConsoleCtrlHandler(&on_console_event, TRUE);
}

StopSignals::~StopSignals() { SetConsoleCtrlHandler(&on_console_event, FALSE); }

std::optional<int> StopSignals::wait() {
  Requests& r = requests();
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&] { return r.signal.has_value() || r.woken; });
  return r.signal;
}

void StopSignals::wake() {
  Requests& r = requests();
  std::lock_guard lock(r.mutex);
  r.woken = true;
  r.changed.notify_all();
}

void set_listen_options(socket_t sock) {
  // SO_REUSEADDR on Windows lets another socket take the port over; this
  // keeps it ours alone.
  BOOL yes = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof(yes));
}

}  // namespace zentrel_backend
