// The streaming GET client on libcurl.

#include <curl/curl.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

#include "framework/http.hpp"

namespace framework {
namespace detail {

struct HttpClientState {
  HttpClientOptions options;
  // The system's roots followed by the extra root, when one is given: a
  // CA blob replaces libcurl's default bundle instead of adding to it.
  std::string roots;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Clients may be built on several threads, but libcurl's global set-up has to run once, before any
// handle is made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one get() call. It lives on that call's stack and reaches the callbacks as their
// user pointer; they run inside curl_easy_perform on the same thread, so it needs no lock.
struct Transfer {
  const StreamHandlers* handlers = nullptr;
  TaskContext* task = nullptr;
  std::chrono::milliseconds read_limit{};
  // Set once the connection stands; from then on the read limit runs.
  std::optional<Clock::time_point> last_activity;
  bool head_done = false;
  // Marks an end that a handler asked for, which get() reports as success although libcurl returns
  // an error.
  bool stopped_by_handler = false;
  // Tells a passed read limit from an abort of the task, since libcurl returns the same code for
  // both.
  bool idle = false;
  long status = 0;
  CURL* curl = nullptr;
};

// Hands the status to on_head at most once, whichever caller comes first: the end of the head, the
// first piece of body, or get() after a transfer that delivered neither.
bool deliver_head(Transfer& t) {
  if (t.head_done) {
    return true;
  }
  t.head_done = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.handlers->on_head && !t.handlers->on_head(static_cast<int>(t.status))) {
    t.stopped_by_handler = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_activity = Clock::now();
  const std::string_view line(data, size * count);
  // The blank line ends a head; an interim 1xx head is followed by another.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // With a 100 head before a 200 one, the first blank line reads status 100 and is passed over;
    // the second reads 200 and calls on_head.
    if (status >= 200 && !deliver_head(t)) {
      // Any count other than the one received makes libcurl end the transfer.
      return 0;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_activity = Clock::now();
  // Makes sure that on_head has seen and accepted the status before on_body gets any data.
  if (!deliver_head(t)) {
    return 0;
  }
  if (t.handlers->on_body && !t.handlers->on_body(std::string_view(data, size * count))) {
    t.stopped_by_handler = true;
    return 0;
  }
  return size * count;
}

// Called when the connection is ready and the request not yet sent, so time spent connecting
// counts against connect_limit and not against the read limit.
int on_prerequest(void* user, char* /*ip*/, char* /*local*/, int /*remote_port*/,
                  int /*local_port*/) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this about once a second even when nothing arrives, which is how an abort or a
// silent server gets noticed. A nonzero return ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.task->aborted()) {
    return 1;
  }
  // Each header line or piece of body restarts the count: with a limit of 30 s and the last piece
  // at 12 s, the first call after 42 s ends the request.
  if (t.last_activity && Clock::now() - *t.last_activity > t.read_limit) {
    t.idle = true;
    return 1;
  }
  return 0;
}

// libcurl's messages name hosts at most, never the path or query, but the
// URL is cut out anyway in case a version starts quoting it.
std::string without_url(std::string text, const std::string& url) {
  // An empty URL would be found at position 0 every time and the loop would not end, hence the
  // check.
  for (auto at = text.find(url); !url.empty() && at != std::string::npos; at = text.find(url)) {
    text.replace(at, url.size(), "<url>");
  }
  return text;
}

}  // namespace

base::Result<HttpClient> HttpClient::build(HttpClientOptions options) {
  global_init();
  // Only the marker is looked for; the certificate itself is not parsed here.
  if (options.extra_root_pem &&
      options.extra_root_pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return base::make_error("the extra root certificate is not PEM text",
                            base::ErrorKind::InvalidData);
  }
  auto state = std::make_shared<detail::HttpClientState>();
  if (options.extra_root_pem) {
    // A throwaway handle, used only to ask where libcurl's default bundle lies.
    if (CURL* probe = curl_easy_init()) {
      char* bundle = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) {
        std::ifstream in(bundle, std::ios::binary);
        state->roots.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      curl_easy_cleanup(probe);
    }
    // Keeps the BEGIN line of the extra root on a line of its own when the bundle does not end
    // with a newline.
    state->roots += "\n";
    state->roots += *options.extra_root_pem;
  }
  // Moved last, because the steps above still read extra_root_pem.
  state->options = std::move(options);
  return HttpClient(state);
}

base::Result<void> HttpClient::get(const std::string& url, TaskContext& task,
                                   const StreamHandlers& handlers,
                                   const std::vector<std::string>& headers) const {
  const auto& o = state_->options;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return base::make_error("the HTTP client cannot be created");
  }
  Transfer t;
  t.handlers = &handlers;
  t.task = &task;
  t.read_limit = o.read_limit;
  t.curl = curl;
  char errors[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status goes to on_head like any other.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy of any kind: neither configured nor taken from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_limit.count()));
  // Zero means no limit on the whole transfer, so a long stream may run on; on_progress() watches
  // for silence instead.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_prerequest);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
  // Progress calls are off by default, and without them neither the abort nor the read limit would
  // take effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_blob blob{};
  // Empty when no extra root was given; libcurl then keeps its default roots.
  if (!state_->roots.empty()) {
    blob.data =
        const_cast<char*>(state_->roots.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    blob.len = state_->roots.size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_slist* header_list = nullptr;
  for (const auto& line : headers) {
    header_list = curl_slist_append(header_list, line.c_str());
  }
  if (header_list != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // The handle refers to this list without copying it, so the list is freed only after the handle.
  curl_slist_free_all(header_list);
  if (code == CURLE_OK || t.stopped_by_handler) {
    if (code == CURLE_OK && !t.head_done) {
      (void)deliver_head(t);
    }
    return base::ok();
  }
  // Asked before the other causes, so a request that fails while its task is being aborted is
  // reported as aborted.
  if (task.aborted()) {
    return base::make_error("the request was aborted");
  }
  if (t.idle) {
    return base::make_error(
        fmt::format("no data for {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(o.read_limit).count()),
        base::ErrorKind::TimedOut);
  }
  // The error buffer holds the more exact text, but libcurl may leave it empty; the general text
  // for the code then stands in.
  std::string text = errors[0] != '\0' ? errors : curl_easy_strerror(code);
  // A passed connect limit arrives here as libcurl's own timeout code; the read limit was dealt
  // with above.
  const auto kind =
      code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::TimedOut : base::ErrorKind::Other;
  return base::make_error(without_url(text, url), kind);
}

}  // namespace framework
