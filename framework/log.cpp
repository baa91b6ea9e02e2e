// The logging facility on spdlog: one logger per target name, all sharing
// the configured sinks in their order.

#include "framework/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/overloaded.hpp"

namespace framework {
namespace {

// The mutex guards the other fields. Loggers are made on first use and each copies the sink list
// of that moment, so whoever replaces the sinks must also clear the loggers.
struct LogState {
  std::mutex mutex;
  bool configured = false;
  std::vector<spdlog::sink_ptr> sinks;
  // std::less<> lets find() take a string_view without building a std::string for every record.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// A function-local static is built on first use, so a record written during static initialisation
// already finds it.
LogState& state() {
  static LogState s;
  return s;
}

// Atomic because log_enabled() reads it without the state's mutex.
std::atomic<int> g_level{static_cast<int>(LogLevel::Warn)};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return spdlog::level::info;
}

// %n is the logger's name, which log_record() sets to the target; %l is spdlog's level name, so
// Warn prints as "warning".
constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%^%l%$] %v";

// Log files are the user's alone (0600): each file is made, or tightened,
// before the sink opens it, so that no other user can open it even for a
// moment. The sink then appends to it; a rotated file keeps its mode.
spdlog::file_event_handlers private_files() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& name) {
    // The mode given to open() counts only when the file is created; fchmod() also covers one that
    // exists. A failure here is left for the sink's own open to report.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
  };
  return handlers;
}

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "log"; }

  // The sinks are gathered in locals and installed at the end, so an early error return leaves the
  // shared state as it was.
  base::Result<void> on_build(const AppHandle& app) override {
    std::vector<spdlog::sink_ptr> sinks;
    std::map<std::string, spdlog::sink_ptr> files;
    for (const auto& target : options_.targets) {
      spdlog::sink_ptr sink;
      if (std::holds_alternative<log_target::Stdout>(target)) {
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      } else {
        ZD_TRY_ASSIGN(auto dir, app.app_log_dir());
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
          return base::make_error(fmt::format("creating the log folder: {}", ec.message()));
        }
        const auto& name = std::get<log_target::LogDir>(target).file_name;
        const std::string& fallback = app.settings().product_name.empty()
                                          ? app.settings().identifier
                                          : app.settings().product_name;
        const std::string file = (name.empty() ? fallback : name) + ".log";
        // Two targets naming the same file share one sink, so the file is
        // rotated by one writer only.
        auto& shared = files[file];
        if (!shared) {
          try {
            // The 1 keeps one rotated file beside the current one, and false means that an
            // existing file is appended to at start rather than rotated.
            shared = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (dir / file).string(), options_.max_file_size, 1, false, private_files());
          } catch (const spdlog::spdlog_ex& e) {
            return base::make_error(fmt::format("opening the log file {}: {}", file, e.what()));
          }
        }
        sink = shared;
      }
      sink->set_pattern(kPattern);
      sinks.push_back(sink);
    }
    auto& s = state();
    std::scoped_lock lock(s.mutex);
    // Cached loggers still hold the old sinks; clearing them makes the next record of each target
    // build a new one.
    s.sinks = std::move(sinks);
    s.loggers.clear();
    s.configured = true;
    g_level.store(static_cast<int>(options_.level));
    return base::ok();
  }

  void on_exit(const AppHandle& /*app*/) override {
    auto& s = state();
    std::scoped_lock lock(s.mutex);
    for (auto& [name, logger] : s.loggers) {
      logger->flush();
    }
  }

 private:
  LogOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> log_plugin(LogOptions options) {
  return std::make_unique<LogPlugin>(std::move(options));
}

// Compares by the enumerators' order: at Warn (3), Error (4) passes and Info (2) does not.
bool log_enabled(LogLevel level) { return static_cast<int>(level) >= g_level.load(); }

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) {
    return;
  }
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::scoped_lock lock(s.mutex);
    if (!s.configured) {
      // A string_view need not end in a null byte, so the precision bounds what is printed.
      std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(target.size()),
                   target.data(),  // NOLINT
                   static_cast<int>(message.size()), message.data());
      return;
    }
    auto it = s.loggers.find(target);
    if (it == s.loggers.end()) {
      auto created =
          std::make_shared<spdlog::logger>(std::string(target), s.sinks.begin(), s.sinks.end());
      // spdlog loggers start at info, which would drop debug and trace records that g_level has
      // let through. Flushing from trace up writes out each record at once.
      created->set_level(spdlog::level::trace);
      created->flush_on(spdlog::level::trace);
      it = s.loggers.emplace(std::string(target), created).first;
    }
    // The copied pointer keeps the logger alive if on_build() clears the map meanwhile, so the
    // write can happen outside the lock.
    logger = it->second;
  }
  // The message is passed as an argument, so braces in it are not read as a format.
  logger->log(to_spdlog(level), "{}", message);
}

}  // namespace framework
