// POSIX only: threads with a chosen stack size, thread names.
#include <pthread.h>

#include <cstring>
#include <memory>

#include "shell/big_stack_thread.hpp"

namespace zentrel_desktop {

namespace {

// Name and body share one heap object because a thread entry receives just a single void pointer.
struct Start {
  std::string name;
  std::function<void()> body;
};

// Takes ownership before anything else, so the Start is freed when this returns.
void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

base::Result<void> run_on_big_stack_thread(const std::string& name, std::size_t stack_bytes,
                                           std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return base::make_error(std::strerror(rc));
  }
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return base::make_error(std::strerror(rc));
  }
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  pthread_t thread{};
  // Passes get() rather than release(), so after a failed create the unique_ptr still owns the
  // Start and frees it.
  const int rc = pthread_create(&thread, &attr, thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return base::make_error(std::strerror(rc));
  }
  // The thread owns it now and frees it when its body has run.
  static_cast<void>(start.release());
  // Blocks until the body has ended, so the body may refer to the caller's locals.
  pthread_join(thread, nullptr);
  return base::ok();
}

void set_current_thread_name(const std::string& name) {
  // Linux limits a name to 16 bytes with its terminator and rejects a longer one outright, hence
  // the cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace zentrel_desktop
