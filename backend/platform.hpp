#pragma once

// What the backend asks of the operating system beyond files: the stop
// requests it heeds and the options of its listening socket. One source per
// platform (platform_posix.cpp, platform_windows.cpp).

#include <httplib.h>

#include <optional>

namespace zentrel_backend {

// Whether a termination request (SIGTERM) stops the server or is ignored.
enum class Terminate { Stop, Ignore };

// The stop requests of the process, taken by one waiting thread. Built on the
// main thread before any other thread starts, so that every later thread
// leaves the requests to it.
class StopSignals {
 public:
  explicit StopSignals(Terminate terminate);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // Blocks until a stop request arrives (its signal number) or wake() is
  // called (nothing).
  std::optional<int> wait();
  // Ends a wait that is running or about to run.
  void wake();

 private:
  Terminate terminate_;
};

// Lets a restart bind over connections still closing, without letting a
// second server share the port.
void set_listen_options(socket_t sock);

}  // namespace zentrel_backend
