/*
 * Serves the UI page, the command list, the notification feed and two test endpoints, behind one
 * shared token check. A POST to /test/finish-task builds an event and publishes it to the hub; the
 * open /api/notify/stream responses wait on that hub and pass the event on. Around this, a
 * pre-routing handler raises answering and the logger lowers it, so that a stop can tell when no
 * request is being answered. The handlers keep references to config, hub and answering, which must
 * outlive the serving.
 */
#include "backend/routes.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "backend/log.hpp"
#include "backend/ui_page.hpp"

namespace zentrel_backend {
namespace {

// A stream writes a comment at least this often, well inside the desktop
// feed client's 45 s read limit.
constexpr std::chrono::milliseconds kKeepAlive{10000};

// Added to the UI page under test.log_load_clock: tells the server when the
// page's load event has fired.
constexpr std::string_view kLoadReportScript = R"html(<script>
addEventListener("load", () => {
  fetch("/test/loaded" + location.search, { method: "POST" }).catch(() => {});
});
</script>
)html";

// The token travels as a parameter, as in /commands?token=abc; with none configured every request
// passes.
bool token_accepted(const Config& config, const httplib::Request& req) {
  if (!config.token) {
    return true;
  }
  return req.has_param("token") && req.get_param_value("token") == *config.token;
}

std::string random_uuid() {
  // A pretend conversation id: it needs to be unique, not secret.
  std::random_device random;
  std::array<unsigned char, 16> b{};
  for (unsigned char& byte : b) {
    byte = static_cast<unsigned char>(random());
  }
  // Sets the version 4 and variant bits of a random UUID: 0xab in byte 6 becomes 0x4b, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      hex += '-';
    }
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// A parameter that is present but empty wins over the fallback, so an empty outcome is refused
// with 400 below.
std::string param_or(const httplib::Request& req, const char* key, std::string fallback) {
  return req.has_param(key) ? req.get_param_value(key) : std::move(fallback);
}

void finish_task(const httplib::Request& req, httplib::Response& res, FeedHub& hub) {
  std::string outcome = param_or(req, "outcome", "ok");
  std::string source = param_or(req, "source", "user");
  if ((outcome != "ok" && outcome != "error" && outcome != "stopped") ||
      (source != "user" && source != "background")) {
    res.status = 400;
    res.set_content("outcome must be ok, error or stopped; source user or background\n",
                    "text/plain");
    return;
  }
  nlohmann::json event = {{"type", "turn_end"},
                          {"convo", param_or(req, "convo", random_uuid())},
                          {"title", param_or(req, "title", "Pretend task")},
                          {"outcome", outcome},
                          {"source", source}};
  // dump() without an indent gives one line, with newlines in a title escaped; the feed relies on
  // this, as it writes a single data: line per event.
  std::string text = event.dump();
  log_line(fmt::format("task finished: {}", text));
  hub.publish(text);
  res.set_content(text, "application/json");
}

void open_stream(httplib::Response& res, FeedHub& hub) {
  // Starts at the present end of the list, so a stream gets only what is published from now on.
  // Both values are shared pointers because the provider runs after this function has returned and
  // keeps its state between calls.
  auto next = std::make_shared<std::size_t>(hub.size());
  auto greeted = std::make_shared<bool>(false);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream",
                                   [&hub, next, greeted](std::size_t, httplib::DataSink& sink) {
                                     // The greeting goes out on the first call, so the client need
                                     // not wait up to 10 s for its first bytes.
                                     if (!*greeted) {
                                       *greeted = true;
                                       const std::string hello = ": connected\n\n";
                                       return sink.write(hello.data(), hello.size());
                                     }
                                     auto events = hub.wait_from(*next, kKeepAlive);
                                     if (!events) {
                                       // The hub is closed: done() ends the chunked body properly,
                                       // and true says that this is no error.
                                       sink.done();
                                       return true;
                                     }
                                     std::string out;
                                     for (const auto& event : *events) {
                                       out += "data: " + event + "\n\n";
                                     }
                                     *next += events->size();
                                     // Nothing came within kKeepAlive; a line starting with a
                                     // colon is a comment to an event-stream reader, so it
                                     // delivers no event.
                                     if (out.empty()) {
                                       out = ": keep-alive\n\n";
                                     }
                                     return sink.write(out.data(), out.size());
                                   });
}

}  // namespace

void install_routes(httplib::Server& server, const Config& config, FeedHub& hub,
                    std::atomic<int>& answering) {
  // A connection's requests follow one another on one server thread. A
  // request refused before routing is logged without having been counted.
  static thread_local bool counted = false;
  server.set_pre_routing_handler([&answering](const httplib::Request&, httplib::Response&) {
    counted = true;
    ++answering;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/", [&config](const httplib::Request& req, httplib::Response& res) {
    if (!token_accepted(config, req)) {
      res.status = 401;
      return;
    }
    if (!config.test.log_load_clock) {
      res.set_content(kUiPage, "text/html; charset=utf-8");
      return;
    }
    std::string page = kUiPage;
    // The page must contain a closing body tag: without one rfind gives npos and insert throws.
    page.insert(page.rfind("</body>"), kLoadReportScript);
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Post("/test/loaded", [&config](const httplib::Request& req, httplib::Response& res) {
    // Checked before the token, so without the test key the route answers 404 whatever the token.
    if (!config.test.log_load_clock) {
      res.status = 404;
      return;
    }
    if (!token_accepted(config, req)) {
      res.status = 401;
      return;
    }
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    log_line(fmt::format("ui loaded since monotonic {} ns",
                         std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
  });
  server.Get("/commands", [&config](const httplib::Request& req, httplib::Response& res) {
    if (!token_accepted(config, req)) {
      res.status = 401;
      return;
    }
    res.status = config.test.commands_status.value_or(200);
    res.set_content("[]", "application/json");
  });
  server.Get("/api/notify/stream",
             [&config, &hub](const httplib::Request& req, httplib::Response& res) {
               if (!token_accepted(config, req)) {
                 res.status = 401;
                 return;
               }
               if (config.test.stream_status) {
                 res.status = *config.test.stream_status;
                 return;
               }
               open_stream(res, hub);
             });
  server.Post("/test/finish-task",
              [&config, &hub](const httplib::Request& req, httplib::Response& res) {
                if (!token_accepted(config, req)) {
                  res.status = 401;
                  return;
                }
                finish_task(req, res, hub);
              });
  server.set_logger([&answering](const httplib::Request& req, const httplib::Response& res) {
    // req.path leaves out the query string, so a token sent there stays out of the log.
    log_line(fmt::format("{} {} {}", req.method, req.path, res.status));
    // Only a request counted before routing is taken off again; otherwise a refused one would push
    // answering below zero.
    if (counted) {
      counted = false;
      --answering;
    }
  });
}

}  // namespace zentrel_backend
