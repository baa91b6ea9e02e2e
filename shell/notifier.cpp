/*
 * Follows the backend's notification stream and turns finished tasks into desktop notifications.
 * Notifier owns the one feed task; run_notification_feed connects, parses and reconnects inside it
 * and passes batches to a FeedDelivery, which hops to the main thread where
 * show_feed_notifications raises them. Clicks come back through on_notification_tap, which
 * recognises a notification by the extra data attached when it was raised. Showing needs the
 * registered Services record, so setup must have stored it before the first batch is drained.
 */
#include "shell/notifier.hpp"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>

#include "base/http_reason.hpp"
#include "core/paths.hpp"
#include "framework/log.hpp"
#include "shell/services.hpp"
#include "shell/window.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;
using framework::LogLevel;

namespace {

constexpr std::chrono::seconds kConnectLimit{5};
// The stream is long-lived, so this bounds the silence between reads rather than the whole
// response; after a timeout the loop reconnects.
constexpr std::chrono::seconds kReadLimit{45};
// The extra data of the summary notification: how many it stands for.
constexpr const char* kHeldBackKey = "held_back";

// Stops at 4294967295 instead of wrapping to 0, which would make a long outage look like no
// failure at all to the reconnect delay.
void add_failure(std::uint32_t& failures) {
  if (failures < std::numeric_limits<std::uint32_t>::max()) {
    ++failures;
  }
}

// Carries one task's events to the main thread: events that arrive while a
// hop is on its way join it, so a burst costs one hop and one look at the
// window, and the task never waits for the main thread.
class FeedDelivery : public std::enable_shared_from_this<FeedDelivery> {
 public:
  FeedDelivery(framework::AppHandle app, std::shared_ptr<const std::atomic<bool>> aborted)
      : app_(std::move(app)), aborted_(std::move(aborted)) {}

  // The first batch sets hop_pending_ and posts a drain; a second one arriving before that drain
  // runs is only appended, so the drain shows both. The lock is released before posting, and the
  // captured shared pointer keeps this object alive until the drain has run, even if the task has
  // ended.
  void deliver(std::vector<core::TurnEnd> turns) {
    {
      std::scoped_lock lock(mutex_);
      queued_.insert(queued_.end(), std::make_move_iterator(turns.begin()),
                     std::make_move_iterator(turns.end()));
      if (hop_pending_) {
        return;
      }
      hop_pending_ = true;
    }
    app_.run_on_main([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    std::vector<core::TurnEnd> turns;
    {
      std::scoped_lock lock(mutex_);
      // Taking the queue and clearing the flag happen under one lock: a batch arriving later finds
      // the flag down and posts its own hop, so no events are left waiting in the queue.
      turns.swap(queued_);
      hop_pending_ = false;
    }
    // A task aborted meanwhile shows nothing more: its successor may be
    // reading the same events again.
    if (aborted_->load()) {
      return;
    }
    show_feed_notifications(app_, turns);
  }

  framework::AppHandle app_;
  // Shared with the task, because a drain may run after the task is gone.
  std::shared_ptr<const std::atomic<bool>> aborted_;
  std::mutex mutex_;
  std::vector<core::TurnEnd> queued_;
  bool hop_pending_ = false;
};

}  // namespace

Notifier::Notifier(framework::AppHandle app)
    : app_(std::move(app)), task_("notifier task lock", std::nullopt) {}

// Without a target this only stops the feed. The old task is told to abort before its successor is
// spawned, and both happen under the lock, so concurrent restarts cannot leave two tasks in
// charge. The new task gets copies of the handle and target because it outlives this call.
void Notifier::restart(const std::optional<core::WebTarget>& target) {
  task_.with([&](std::optional<framework::TaskHandle>& slot) {
    if (slot) {
      slot->abort();
      slot.reset();
    }
    if (target) {
      slot = app_.runtime().spawn([app = app_, target = *target](framework::TaskContext& task) {
        run_notification_feed(app, target, task);
      });
    }
  });
}

// The code is padded to three digits, so 7 would print as 007.
std::string status_with_reason(int status) {
  return fmt::format("{:03} {}", status,
                     base::http_reason_phrase(status).value_or("<unknown status code>"));
}

base::Result<framework::HttpClient> build_feed_client(const core::WebTarget& target) {
  framework::HttpClientOptions options{
      .extra_root_pem = std::nullopt,
      .connect_limit = kConnectLimit,
      .read_limit = kReadLimit,
  };
  // The CA file is read for HTTPS targets only. If its path or bytes are unavailable the build
  // fails, rather than going on without the extra root.
  if (target.tls) {
    auto path = core::ca_cert_path();
    if (!path) {
      return base::make_error("no CA certificate path");
    }
    auto bytes = read_ca_file(*path);
    if (!bytes) {
      return base::make_error(fmt::format("reading the CA certificate: {}", bytes.error().text));
    }
    options.extra_root_pem = std::move(bytes).value();
  }
  auto client = framework::HttpClient::build(std::move(options));
  if (!client) {
    return base::make_error(fmt::format("building the feed client: {}", client.error().text));
  }
  return std::move(client).value();
}

void run_notification_feed(const framework::AppHandle& app, const core::WebTarget& target,
                           framework::TaskContext& task) {
  auto client = build_feed_client(target);
  if (!client) {
    framework::log_at(LogLevel::Warn, kNotifierTarget, "notifications unavailable: {}",
                      client.error().text);
    return;
  }
  const std::string url = core::notify_stream_url(target).href();
  std::uint32_t failures = 0;
  auto delivery = std::make_shared<FeedDelivery>(app, task.abort_flag());

  while (!task.aborted()) {
    int status = 0;
    // A new parser for each connection, so half a frame from a dropped stream is not joined to the
    // next stream's bytes.
    core::SseParser parser;
    framework::StreamHandlers handlers{
        .on_head =
            [&](int head_status) {
              // Kept outside the handler because the code after the request decides by it; it
              // stays 0 when no response head arrived.
              status = head_status;
              return head_status == 200;
            },
        .on_body =
            [&](std::string_view piece) {
              std::vector<core::TurnEnd> turns;
              for (const std::string& data : parser.push(piece)) {
                auto event = core::parse_feed_event(data);
                if (!event) {
                  framework::log_at(LogLevel::Debug, kNotifierTarget, "skipped a feed frame");
                  continue;
                }
                turns.push_back(std::get<core::TurnEnd>(*std::move(event)));
              }
              // Parsing may have taken a while, so the abort is checked again before anything is
              // queued.
              if (task.aborted()) {
                return false;
              }
              if (!turns.empty()) {
                delivery->deliver(std::move(turns));
              }
              return true;
            },
    };
    auto result = client->get(url, task, handlers);
    // An aborted request is not a feed failure, so this comes before the logging and counting
    // below.
    if (task.aborted()) {
      return;
    }
    if (status == 0) {
      framework::log_at(LogLevel::Warn, kNotifierTarget, "notification feed unreachable: {}",
                        result ? std::string("no response") : result.error().text);
      add_failure(failures);
    } else if (status == 200) {
      if (!result) {
        framework::log_at(LogLevel::Warn, kNotifierTarget, "the notification feed stream ended: {}",
                          result.error().text);
      }
      // A stream that was accepted clears the count even if it ended in an error: after failures
      // 1, 2, 3 and then a 200, the next delay is computed from 0.
      failures = 0;
    } else if (status == 401 || status == 403) {
      framework::log_at(LogLevel::Warn, kNotifierTarget, "the notification feed refused the token");
      // A refused token, like the 404 below, ends the task without a retry; the feed resumes when
      // Notifier::restart spawns another.
      return;
    } else if (status == 404) {
      framework::log_at(LogLevel::Info, kNotifierTarget, "notifications are off on this Zentrel");
      return;
    } else {
      framework::log_at(LogLevel::Warn, kNotifierTarget, "the notification feed answered {}",
                        status_with_reason(status));
      add_failure(failures);
    }
    if (!task.sleep_for(core::reconnect_delay(failures))) {
      return;
    }
  }
}

void show_feed_notifications(const framework::AppHandle& app,
                             const std::vector<core::TurnEnd>& turns) {
  if (turns.empty()) {
    return;
  }
  // Stays false when the window is missing, hidden or cannot be queried, so in doubt the
  // notification is not suppressed on the window's account.
  bool in_front = false;
  if (auto window = app.window(kMainWindowLabel)) {
    auto visible = window->is_visible();
    if (visible && *visible) {
      auto focused = window->is_focused();
      in_front = focused && *focused;
    }
  }
  const auto& facility = services(app).notifications;
  const auto log_failure = [](const std::string& error) {
    framework::log_at(LogLevel::Warn, kNotifierTarget, "showing the notification failed: {}",
                      error);
  };
  for (const core::TurnEnd& turn : turns) {
    auto text = core::notification_text(turn, in_front ? core::Suppress::Yes : core::Suppress::No);
    if (!text) {
      continue;
    }
    framework::Notification notification{
        .title = std::move(text->title),
        .body = std::move(text->body),
        .extra = {{"convo", turn.convo.to_string()}},
    };
    // A failure reported at once and one reported later go to the same logger, and the remaining
    // turns are still tried.
    if (auto shown = facility->show(notification, log_failure); !shown) {
      log_failure(shown.error().text);
    }
  }
}

framework::FloodLimit feed_flood_limit() {
  return framework::FloodLimit{
      .burst = 3,
      .interval = std::chrono::seconds(1),
      .summary =
          [](std::size_t held_back) {
            auto text = core::held_back_notification_text(held_back);
            // Carries the count but no "convo" entry; on_notification_tap tells the summary from a
            // single task's notification by this key.
            return framework::Notification{
                .title = std::move(text.title),
                .body = std::move(text.body),
                .extra = {{kHeldBackKey, held_back}},
            };
          },
  };
}

// Gives nothing for another kind of action, a missing notification, or a "convo" that is absent,
// not a string or not a UUID. The type is checked first because get<std::string>() throws on other
// JSON types.
std::optional<core::Uuid> convo_from_action(const framework::NotificationAction& action) {
  if (action.kind != "tap" || !action.notification) {
    return std::nullopt;
  }
  const auto& extra = action.notification->extra;
  auto it = extra.find("convo");
  if (it == extra.end() || !it->second.is_string()) {
    return std::nullopt;
  }
  return core::Uuid::parse(it->second.get<std::string>());
}

void on_notification_tap(const framework::AppHandle& app,
                         const framework::NotificationAction& action) {
  // The summary of held-back notifications names no conversation: a click
  // on it brings the window forward.
  if (action.kind == "tap" && action.notification &&
      action.notification->extra.count(kHeldBackKey) != 0) {
    show_main_window(app);
    return;
  }
  auto convo = convo_from_action(action);
  if (!convo) {
    return;
  }
  // The window is brought forward before the page is told to open the conversation, so a failed
  // script still leaves the user at the window.
  show_main_window(app);
  auto window = app.window(kMainWindowLabel);
  if (!window) {
    return;
  }
  if (auto evaluated = window->eval(core::open_convo_script(*convo)); !evaluated) {
    framework::log_at(LogLevel::Warn, kNotifierTarget,
                      "notification click: the page eval failed: {}", evaluated.error().text);
  }
}

}  // namespace zentrel_desktop
