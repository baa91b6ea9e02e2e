#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "framework/app.hpp"

namespace framework {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

namespace log_target {
struct Stdout {};
// A file "<file_name>.log" in the application's log folder; an empty name
// means the facility's default, the application's product name.
struct LogDir {
  std::string file_name;
};
}  // namespace log_target
using LogTarget = std::variant<log_target::Stdout, log_target::LogDir>;

struct LogOptions {
  // Records below this level are dropped.
  LogLevel level = LogLevel::Info;
  // Every record goes to each target, in this order.
  std::vector<LogTarget> targets = default_targets();
  // A file that reaches this size is rotated to "<name>.1.log".
  std::uint64_t max_file_size = 40'000;

  static std::vector<LogTarget> default_targets() {
    return {log_target::Stdout{}, log_target::LogDir{}};
  }
};

// The logging facility. Until it is built, records at warn and above go to
// standard error and the others are dropped.
std::unique_ptr<Plugin> log_plugin(LogOptions options = {});

bool log_enabled(LogLevel level);
// Writes one record; the target names its source, as "crate::module".
void log_record(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
  if (log_enabled(level)) {
    log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
  }
}

}  // namespace framework
