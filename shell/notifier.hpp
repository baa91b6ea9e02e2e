#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/feed.hpp"
#include "core/web_target.hpp"
#include "framework/app.hpp"
#include "framework/async.hpp"
#include "framework/http.hpp"
#include "framework/notification.hpp"
#include "shell/locked.hpp"

namespace zentrel_desktop {

inline constexpr const char* kNotifierTarget = "zentrel_desktop::notifier";

// Keeps at most one running notification feed task.
class Notifier {
 public:
  explicit Notifier(framework::AppHandle app);

  // Aborts the running feed task, if any, and starts a new one for the target.
  void restart(const std::optional<zentrel_desktop_core::WebTarget>& target);

 private:
  framework::AppHandle app_;
  Locked<std::optional<framework::TaskHandle>> task_;
};

// The feed's HTTP client (the error's text is what the log shows): no proxies,
// 5 s to connect, 45 s per read, and the
// backend's CA as an extra root when it serves HTTPS.
base::Result<framework::HttpClient> build_feed_client(
    const zentrel_desktop_core::WebTarget& target);

// The backend's CA certificate file is read only when it is a regular file
// of at most this many bytes.
inline constexpr std::uint64_t kCaFileLimit = std::uint64_t{4} << 20;

// The bytes of the CA certificate file. Never blocks on opening (a FIFO or a
// device at the path) and refuses what is not a regular file or is larger
// than kCaFileLimit; the error's text is the reason.
base::Result<std::string> read_ca_file(const std::filesystem::path& path);

// The feed task: follows the backend's notification stream until it is told
// to stop, the backend refuses it, or the task is aborted.
void run_notification_feed(const framework::AppHandle& app,
                           const zentrel_desktop_core::WebTarget& target,
                           framework::TaskContext& task);

// Raises the notifications of finished tasks, in order, unless the main
// window is in front of the user; asks the window once for all of them. On
// the main thread.
void show_feed_notifications(const framework::AppHandle& app,
                             const std::vector<zentrel_desktop_core::TurnEnd>& turns);

// The feed's limit on the desktop: three notifications at once, then one a
// second; what comes faster is folded into one summary of the count.
framework::FloodLimit feed_flood_limit();

// The conversation a notification click is about, when it is a plain click on
// one of ours.
std::optional<zentrel_desktop_core::Uuid> convo_from_action(
    const framework::NotificationAction& action);

void on_notification_tap(const framework::AppHandle& app,
                         const framework::NotificationAction& action);

// "503 Service Unavailable"; "<unknown status code>" as the phrase when the
// code has none.
std::string status_with_reason(int status);

}  // namespace zentrel_desktop
