#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

// The core's logging seam. The core writes records here; the shell routes
// them to its logger with set_log_sink. Until it does, records go to
// standard error.
namespace zentrel_desktop_core {

enum class LogLevel { Error, Warn, Info, Debug };

// Receives every record: its level, its target ("zentrel_desktop_core::<module>")
// and its message. Called on the thread that logs, possibly several at once.
using LogSink =
    std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function restores the standard-error default.
void set_log_sink(LogSink sink);

void log_record(LogLevel level, std::string_view target, std::string_view message);

std::string_view to_string(LogLevel level);

template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_record(LogLevel::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zentrel_desktop_core
