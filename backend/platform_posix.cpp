// POSIX only: stop signals taken with sigwait, and the listening socket's
// options.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backend/platform.hpp"

namespace zentrel_backend {
namespace {

sigset_t stop_set(Terminate terminate) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);  // the waiter's own wake-up
  if (terminate == Terminate::Stop) {
    sigaddset(&set, SIGTERM);
  }
  return set;
}

}  // namespace

StopSignals::StopSignals(Terminate terminate) : terminate_(terminate) {
  signal(SIGTERM, terminate == Terminate::Ignore ? SIG_IGN : SIG_DFL);
  // Every thread started later (the server's pool included) inherits the
  // blocked mask, so the signals wait for sigwait.
  sigset_t set = stop_set(terminate);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() = default;

std::optional<int> StopSignals::wait() {
  sigset_t set = stop_set(terminate_);
  int received = 0;
  sigwait(&set, &received);
  if (received == SIGUSR1) {
    return std::nullopt;
  }
  return received;
}

void StopSignals::wake() {
  // Blocked in every thread, the signal stays pending until sigwait takes it.
  ::kill(::getpid(), SIGUSR1);
}

void set_listen_options(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace zentrel_backend
