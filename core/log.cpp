/*
 * Hands each log record to one process-wide sink, or to standard error while none is set.
 * set_log_sink and log_record share that sink under a mutex. Both live in function-local statics,
 * so they are ready at first use, even during static initialisation.
 */
#include "core/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace zentrel_desktop_core {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Shared so that a record being written keeps its sink alive while another
// thread replaces it.
std::shared_ptr<const LogSink>& current_sink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  return "info";
}

void set_log_sink(LogSink sink) {
  std::shared_ptr<const LogSink> fresh;
  if (sink) {
    fresh = std::make_shared<const LogSink>(std::move(sink));
  }
  std::lock_guard lock(sink_mutex());
  current_sink() = std::move(fresh);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    // Only the pointer is copied under the lock; the sink runs after its release, so it can call
    // set_log_sink itself without deadlock.
    sink = current_sink();
  }
  if (sink) {
    (*sink)(level, target, message);
    return;
  }
  std::string line = fmt::format("{} {}: {}\n", to_string(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zentrel_desktop_core
