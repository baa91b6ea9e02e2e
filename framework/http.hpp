#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/async.hpp"

namespace framework {

struct HttpClientOptions {
  // PEM text of a root certificate trusted besides the system's roots.
  std::optional<std::string> extra_root_pem;
  // Time allowed to connect, TLS handshake included.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  // Longest wait for the response head after sending the request, and for
  // each further piece of the body. There is no limit on the whole request.
  std::chrono::milliseconds read_limit{std::chrono::seconds(30)};
};

struct StreamHandlers {
  // Receives the status once the head is in; false ends the request without
  // reading the body.
  std::function<bool(int status)> on_head;
  // Receives each piece of the body as it arrives; false ends the request.
  std::function<bool(std::string_view piece)> on_body;
};

namespace detail {
struct HttpClientState;
}

// A GET client for streamed responses. Proxies are never used, whatever the
// environment or the system settings say. Error texts never contain the
// request URL. Thread-compatible: one request at a time per client.
class HttpClient {
 public:
  static base::Result<HttpClient> build(HttpClientOptions options);

  // Sends GET and streams the response into the handlers. Ends with an error
  // when the request fails, a limit passes (kind TimedOut) or the task is
  // aborted (checked at least once a second while waiting).
  // `headers` are extra request header lines ("Accept: application/json").
  base::Result<void> get(const std::string& url, TaskContext& task, const StreamHandlers& handlers,
                         const std::vector<std::string>& headers = {}) const;

 private:
  explicit HttpClient(std::shared_ptr<detail::HttpClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::HttpClientState> state_;
};

}  // namespace framework
