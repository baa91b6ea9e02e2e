// Web-view windows on GTK and WebKitGTK: built-in page serving, the page
// command bridge, navigation and new-window hooks.

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>

#include "framework/glib_ptr.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/log.hpp"
#include "framework/page_scripts.hpp"

namespace framework {
namespace detail {
namespace {

constexpr const char* kBridgeWorld = "zentrel-bridge";
constexpr const char* kHandlerName = "zentrelDesktop";

std::string reason_phrase(int status) {
  const char* phrase = soup_status_get_phrase(static_cast<guint>(status));
  return phrase != nullptr ? phrase : "";
}

void answer_scheme_request(const std::shared_ptr<AppCore>& app, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse response;
  if (app->settings.assets) {
    response = app->settings.assets(uri != nullptr ? uri : "");
  } else {
    const std::string text = "no built-in pages";
    response.status = 404;
    response.body.assign(text.begin(), text.end());
  }
  const GPtr<GBytes> bytes(g_bytes_new(response.body.data(), response.body.size()));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> answer(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status),
                                        reason_phrase(response.status).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& header : response.headers) {
    if (g_ascii_strcasecmp(header.name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer.get(), header.value.c_str());
    }
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

struct Call {
  long long id = 0;
  std::string command;
  nlohmann::json args;
};

std::string answer_text(long long id, const InvokeAnswer& answer) {
  nlohmann::ordered_json out;
  out["id"] = id;
  if (const auto* resolve = std::get_if<invoke_answer::Resolve>(&answer)) {
    out["ok"] = true;
    out["value"] = resolve->value;
  } else {
    out["ok"] = false;
    out["error"] = std::get<invoke_answer::Reject>(answer).text;
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

InvokeAnswer reject(std::string text) { return invoke_answer::Reject{std::move(text)}; }

// Carries one page call through the access check to its handler.
InvokeAnswer dispatch_call(const std::shared_ptr<AppCore>& app,
                           const std::shared_ptr<WindowCore>& window, const Call& call,
                           const std::string& url) {
  const AppHandle handle(app);
  if (!app->settings.access_check) {
    return reject(fmt::format("Command {} not allowed by ACL", call.command));
  }
  if (auto allowed = app->settings.access_check(call.command, window->label, url); !allowed.ok()) {
    return reject(allowed.error().text);
  }
  const Invoke invoke{
      .command = call.command, .args = call.args, .window = Window(window), .url = url};
  std::optional<InvokeAnswer> answer;
  constexpr std::string_view kPluginPrefix = "plugin:";
  if (call.command.rfind(kPluginPrefix, 0) == 0) {
    const auto bar = call.command.find('|');
    const std::string name = call.command.substr(
        kPluginPrefix.size(),
        bar == std::string::npos ? std::string::npos : bar - kPluginPrefix.size());
    for (auto& plugin : app->plugins) {
      if (plugin->name() == name) {
        answer = plugin->on_command(handle, invoke);
        break;
      }
    }
  } else if (app->invoke_handler) {
    answer = app->invoke_handler(handle, invoke);
  }
  if (!answer) {
    return reject(fmt::format("Command {} not found", call.command));
  }
  return *answer;
}

gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<WindowCore>*>(data);
  auto window = weak->lock();
  JSCContext* context = jsc_value_get_context(value);
  auto send = [&](const std::string& text) {
    const GObjectPtr<JSCValue> answer(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
  };
  auto app = window ? window->app.lock() : nullptr;
  if (!app || window->view == nullptr || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "the window is gone");
    return TRUE;
  }
  const GCharPtr text(jsc_value_to_string(value));
  Call call;
  // The bridge world wraps the page's call with the address of the document
  // it was injected into; the page's own text cannot add to that wrapper.
  std::string document_url;
  try {
    auto envelope = nlohmann::json::parse(text.get());
    document_url = envelope.at("document").get<std::string>();
    auto message = nlohmann::json::parse(envelope.at("call").get<std::string>());
    call.id = message.at("id").get<long long>();
    call.command = message.at("command").get<std::string>();
    call.args = message.value("args", nlohmann::json::object());
  } catch (const nlohmann::json::exception& e) {
    webkit_script_message_reply_return_error_message(reply, "malformed page call");
    return TRUE;
  }
  send(answer_text(call.id, dispatch_call(app, window, call, document_url)));
  return TRUE;
}

// The address a navigation or new-window decision is about.
const char* requested_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// Runs the navigation hook for a load of the main frame and remembers what
// it let through.
bool main_frame_may_load(WindowCore& window, const std::string& uri) {
  auto hook = window.options.on_navigation;
  const bool allowed = !hook || hook(uri);
  if (allowed) {
    window.main_frame_allowed = uri;
  }
  return allowed;
}

// The engine does not say which frame a navigation decision is for. The top
// document, asked in the bridge world, tells whether one of its frames (or
// theirs, as far as it can see) is loading that address or is a srcdoc frame;
// such a load follows the engine's own rules and the hook never sees it.
// Anything else counts as the main frame's and goes to the hook. A main-frame
// load that got through as a frame's is caught by its response decision, before
// anything of it is shown (on_decide_policy).
constexpr const char* kFrameQuery = R"js((function (u) {
  'use strict';
  function look(doc) {
    var frames = doc.querySelectorAll('iframe, frame');
    for (var i = 0; i < frames.length; ++i) {
      var f = frames[i];
      if ((u === 'about:srcdoc' && f.hasAttribute('srcdoc')) || f.src === u) { return true; }
      var inner = null;
      try { inner = f.contentDocument; } catch (e) { inner = null; }
      if (inner && look(inner)) { return true; }
    }
    return false;
  }
  return look(document);
})()js";

struct FrameQuestion {
  std::weak_ptr<WindowCore> window;
  GObjectPtr<WebKitPolicyDecision> decision;  // held until the answer is given
  std::string uri;
};

void on_frame_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FrameQuestion> question(static_cast<FrameQuestion*>(data));
  // A script that fails counts as a main-frame load; its error is not needed.
  GPtr<GError> error;
  const GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, out_arg(error)));
  const bool sub_frame = value != nullptr && jsc_value_is_boolean(value.get()) &&
                         jsc_value_to_boolean(value.get()) != FALSE;
  auto window = question->window.lock();
  if (sub_frame || (window && main_frame_may_load(*window, question->uri))) {
    webkit_policy_decision_use(question->decision.get());
  } else {
    webkit_policy_decision_ignore(question->decision.get());
  }
}

void ask_frame_of(const std::shared_ptr<WindowCore>& window, WebKitPolicyDecision* decision,
                  const std::string& uri) {
  // The question travels through the script's callback, which takes it over.
  auto* question = new FrameQuestion{window, new_ref(decision), uri};
  const std::string script = std::string(kFrameQuery) + nlohmann::json(uri).dump() + ")";
  compat::evaluate_in_world(window->view, script.c_str(), kBridgeWorld, on_frame_answer, question);
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!window) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const char* uri = requested_uri(decision);
    auto hook = window->options.on_new_window;
    webkit_policy_decision_ignore(decision);
    if (hook && uri != nullptr) {
      hook(uri);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const char* uri = requested_uri(decision);
    if (!window->options.on_navigation || uri == nullptr) {
      return FALSE;
    }
    if (window->application_load == uri) {
      // The application's own load is the main frame's.
      window->application_load.clear();
      if (main_frame_may_load(*window, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    ask_frame_of(window, decision, uri);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A load taken for a frame's that turns out to be the main frame's gets
    // the hook's verdict now, before anything of it is shown.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!window->options.on_navigation || uri == nullptr ||
        !compat::is_main_frame_main_resource(response) || window->main_frame_allowed == uri) {
      return FALSE;
    }
    if (main_frame_may_load(*window, uri)) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (window && window->options.on_new_window && uri != nullptr) {
    auto hook = window->options.on_new_window;
    hook(uri);
  }
  return nullptr;
}

// The presented chain as PEM texts, the server's own certificate first.
std::vector<std::string> chain_pem(GTlsCertificate* certificate) {
  std::vector<std::string> out;
  for (GTlsCertificate* c = certificate; c != nullptr && out.size() < 16;
       c = g_tls_certificate_get_issuer(c)) {
    gchar* raw_pem = nullptr;
    g_object_get(c, "certificate-pem", &raw_pem, nullptr);
    if (const GCharPtr pem(raw_pem); pem != nullptr) {
      out.emplace_back(pem.get());
    }
  }
  return out;
}

// Loads the URL again once the engine has had a moment to take a
// certificate it was told to accept.
void reload_later(const std::shared_ptr<WindowCore>& window, std::string uri, guint delay_ms) {
  struct Reload {
    std::weak_ptr<WindowCore> window;
    std::string uri;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) -> gboolean {
        auto* reload = static_cast<Reload*>(data);
        if (auto w = reload->window.lock(); w && w->view != nullptr) {
          webkit_web_view_load_uri(w->view, reload->uri.c_str());
        }
        return G_SOURCE_REMOVE;
      },
      new Reload{window, std::move(uri)}, [](gpointer data) { delete static_cast<Reload*>(data); });
}

// Only the main frame's loads fail this way. The engine takes an accepted
// certificate for the URL's host asynchronously, so the first load after it
// may fail once more; a certificate that keeps failing gets the engine's own
// error page instead of endless reloads.
gboolean on_tls_errors(WebKitWebView* /*view*/, gchar* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags /*errors*/, gpointer data) {
  constexpr int kMaxReloads = 3;
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  auto app = window ? window->app.lock() : nullptr;
  if (!window || !app || !window->options.on_tls_error || failing_uri == nullptr ||
      certificate == nullptr) {
    return FALSE;
  }
  auto hook = window->options.on_tls_error;
  const std::vector<std::string> chain = chain_pem(certificate);
  if (hook(failing_uri, chain) == TlsVerdict::Refuse) {
    return TRUE;
  }
  int& reloads = window->accepted_certificates[chain.empty() ? std::string() : chain.front()];
  const GPtr<GUri> uri(g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr));
  const char* host = uri != nullptr ? g_uri_get_host(uri.get()) : nullptr;
  const bool reload = host != nullptr && reloads < kMaxReloads;
  if (reload) {
    ++reloads;
    webkit_web_context_allow_tls_certificate_for_host(app->web_context.get(), certificate, host);
    reload_later(window, failing_uri, static_cast<guint>(100 * reloads));
  }
  return reload ? TRUE : FALSE;
}

// A main-frame load that the engine cancels without starting another one
// (seen when a load is started while the first page of a new view is still
// being set up) would leave the engine's bare "Operation was cancelled" page;
// the load is started again instead, a few times at most.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent /*event*/, gchar* failing_uri,
                        GError* error, gpointer data) {
  constexpr int kMaxRestarts = 3;
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  const bool cancelled =
      error != nullptr &&
      (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
       g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
  if (!window || !cancelled || failing_uri == nullptr) {
    return FALSE;
  }
  const char* current = webkit_web_view_get_uri(view);
  if (webkit_web_view_is_loading(view) && current != nullptr &&
      std::strcmp(current, failing_uri) != 0) {
    return TRUE;  // another load took its place
  }
  if (window->cancelled_restarts >= kMaxRestarts) {
    return TRUE;
  }
  ++window->cancelled_restarts;
  reload_later(window, failing_uri, static_cast<guint>(100 * window->cancelled_restarts));
  return TRUE;
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!window) {
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    window->cancelled_restarts = 0;
  }
}

void emit(const std::shared_ptr<WindowCore>& window, const WindowEvent& event) {
  // Hooks may add hooks; run over a copy.
  auto hooks = window->hooks;
  for (auto& hook : hooks) {
    hook(event);
  }
}

void destroy_window(const std::shared_ptr<WindowCore>& window) {
  if (window->gtk_window == nullptr) {
    return;
  }
  GtkWindow* gtk_window = std::exchange(window->gtk_window, nullptr);
  // The web process would otherwise linger past the window for a while.
  webkit_web_view_terminate_web_process(std::exchange(window->view, nullptr));
  emit(window, window_event::Destroyed{});
  gtk_widget_destroy(GTK_WIDGET(gtk_window));
}

// A close request: hooks may prevent it; otherwise the window goes, and the
// application ends with the last window.
void request_close(const std::shared_ptr<WindowCore>& window) {
  window_event::CloseRequested request;
  emit(window, request);
  if (*request.prevented) {
    return;
  }
  auto app = window->app.lock();
  destroy_window(window);
  if (!app) {
    return;
  }
  bool last = false;
  {
    std::scoped_lock lock(app->mutex);
    app->windows.erase(window->label);
    last = app->windows.empty();
  }
  if (last) {
    app->request_exit(0, false);
  }
}

gboolean on_delete_event(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  if (auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock()) {
    request_close(window);
  }
  return TRUE;
}

void on_view_close(WebKitWebView* /*view*/, gpointer data) {
  if (auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock()) {
    request_close(window);
  }
}

gboolean on_focus_change(GtkWidget* /*widget*/, GdkEventFocus* event, gpointer data) {
  if (auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock()) {
    emit(window, window_event::Focused{event->in != 0});
  }
  return FALSE;
}

void free_weak(gpointer data, GClosure* /*closure*/) {
  delete static_cast<std::weak_ptr<WindowCore>*>(data);
}

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler,
             const std::shared_ptr<WindowCore>& window) {
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler),  // NOLINT
                        new std::weak_ptr<WindowCore>(window), free_weak,
                        static_cast<GConnectFlags>(0));
}

GObjectPtr<WebKitUserContentManager> build_content_manager(const AppCore& app,
                                                           const WindowOptions& options) {
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  auto add = [&](const std::string& source) {
    const GPtr<WebKitUserScript> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager.get(), script.get());
  };
  const GPtr<WebKitUserScript> bridge(webkit_user_script_new_for_world(
      bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager.get(), bridge.get());
  for (const auto& script : app.settings.global_api_scripts) {
    add(script);
  }
  for (const auto& script : options.init_scripts) {
    add(script);
  }
  compat::register_reply_handler(manager.get(), kHandlerName, kBridgeWorld);
  return manager;
}

}  // namespace

GObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  // The pixbuf takes the copy over and frees it when it goes.
  auto* copy = static_cast<guchar*>(g_memdup2(image.rgba.data(), image.rgba.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(
      copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4),
      [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr));
}

void register_local_scheme(const std::shared_ptr<AppCore>& app) {
  auto* weak = new std::weak_ptr<AppCore>(app);
  webkit_web_context_register_uri_scheme(
      app->web_context.get(), kLocalScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        if (auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) {
          answer_scheme_request(core, request);
        } else {
          const GPtr<GError> error(
              g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "application ended"));
          webkit_uri_scheme_request_finish_error(request, error.get());
        }
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);
}

base::Result<Window> create_window_on_main(const std::shared_ptr<AppCore>& app,
                                           WindowOptions options) {
  if (options.label.empty()) {
    return base::make_error("a window needs a label", base::ErrorKind::InvalidData);
  }
  {
    std::scoped_lock lock(app->mutex);
    if (app->windows.count(options.label) != 0) {
      return base::make_error(fmt::format("a window labelled {} exists already", options.label),
                              base::ErrorKind::AlreadyExists);
    }
  }
  auto window = std::make_shared<WindowCore>();
  window->app = app;
  window->label = options.label;
  window->options = std::move(options);
  const WindowOptions& o = window->options;

  const GObjectPtr<WebKitUserContentManager> manager = build_content_manager(*app, o);
  // A floating reference, which the window takes once the view is added.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context.get(),
                                   "user-content-manager", manager.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Every window.open must reach the new-window hook, gesture or not; the
  // hook never opens a window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (app->acceleration == WebViewAcceleration::Off) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(gtk_window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), o.inner_size.width, o.inner_size.height);
  if (o.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = o.min_inner_size->width;
    geometry.min_height = o.min_inner_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (app->settings.default_window_icon) {
    if (const auto icon = pixbuf_from_image(*app->settings.default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(gtk_window), icon.get());
    }
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  window->gtk_window = GTK_WINDOW(gtk_window);
  window->view = view;

  connect(webkit_web_view_get_user_content_manager(view),
          "script-message-with-reply-received::zentrelDesktop", on_script_message, window);
  connect(view, "decide-policy", on_decide_policy, window);
  connect(view, "create", on_create, window);
  connect(view, "close", on_view_close, window);
  connect(view, "load-failed-with-tls-errors", on_tls_errors, window);
  connect(view, "load-failed", on_load_failed, window);
  connect(view, "load-changed", on_load_changed, window);
  connect(gtk_window, "delete-event", on_delete_event, window);
  connect(gtk_window, "focus-in-event", on_focus_change, window);
  connect(gtk_window, "focus-out-event", on_focus_change, window);

  {
    std::scoped_lock lock(app->mutex);
    app->windows.emplace(window->label, window);
  }
  std::string page = o.initial_page;
  while (!page.empty() && page.front() == '/') {
    page.erase(page.begin());
  }
  window->application_load = std::string(kLocalOrigin) + "/" + page;
  webkit_web_view_load_uri(view, window->application_load.c_str());
  gtk_widget_show_all(gtk_window);
  Window handle(window);
  AppHandle app_handle(app);
  for (auto& plugin : app->plugins) {
    plugin->on_window_created(app_handle, handle);
  }
  return handle;
}

void destroy_all_windows(AppCore& app) {
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  {
    std::scoped_lock lock(app.mutex);
    windows.swap(app.windows);
  }
  for (auto& [label, window] : windows) {
    destroy_window(window);
  }
}

}  // namespace detail

namespace {

using detail::WindowCore;

// Runs a change on the main thread: directly there, otherwise queued without
// waiting, so that a thread holding a lock never waits on the main thread.
base::Result<void> change(const std::shared_ptr<WindowCore>& window,
                          std::function<void(WindowCore&)> work) {
  auto app = window->app.lock();
  if (!app) {
    return detail::ended_error();
  }
  if (app->on_main()) {
    if (window->gtk_window == nullptr) {
      return base::make_error(fmt::format("the window {} is destroyed", window->label));
    }
    work(*window);
    return base::ok();
  }
  if (!app->post([window, work = std::move(work)] {
        if (window->gtk_window != nullptr) {
          work(*window);
        }
      })) {
    return detail::ended_error();
  }
  return base::ok();
}

template <class T>
base::Result<T> query(const std::shared_ptr<WindowCore>& window,
                      std::function<T(WindowCore&)> ask) {
  return detail::call_on_main<T>(
      window->app.lock(), [window, ask = std::move(ask)]() -> base::Result<T> {
        if (window->gtk_window == nullptr) {
          return base::make_error(fmt::format("the window {} is destroyed", window->label));
        }
        return ask(*window);
      });
}

}  // namespace

const std::string& Window::label() const { return core_->label; }

base::Result<void> Window::navigate(const std::string& url) const {
  if (g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr) == FALSE) {
    return base::make_error(fmt::format("not a valid URL: {}", url), base::ErrorKind::InvalidData);
  }
  return change(core_, [url](WindowCore& w) {
    w.application_load = url;
    webkit_web_view_load_uri(w.view, url.c_str());
  });
}

base::Result<std::string> Window::url() const {
  const auto shown_uri = [](WindowCore& w) -> std::optional<std::string> {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (uri == nullptr) {
      return std::nullopt;
    }
    return std::string(uri);
  };
  ZD_TRY_ASSIGN(auto answer, query<std::optional<std::string>>(core_, shown_uri));
  if (!answer) {
    return base::make_error("the window shows no page yet", base::ErrorKind::NotFound);
  }
  return *answer;
}

base::Result<void> Window::show() const {
  return change(core_, [](WindowCore& w) { gtk_widget_show(GTK_WIDGET(w.gtk_window)); });
}

base::Result<void> Window::unminimize() const {
  return change(core_, [](WindowCore& w) { gtk_window_deiconify(w.gtk_window); });
}

base::Result<void> Window::set_focus() const {
  return change(core_, [](WindowCore& w) { gtk_window_present(w.gtk_window); });
}

base::Result<void> Window::hide() const {
  return change(core_, [](WindowCore& w) { gtk_widget_hide(GTK_WIDGET(w.gtk_window)); });
}

base::Result<bool> Window::is_visible() const {
  return query<bool>(
      core_, [](WindowCore& w) { return gtk_widget_get_visible(GTK_WIDGET(w.gtk_window)) != 0; });
}

base::Result<bool> Window::is_focused() const {
  return query<bool>(core_, [](WindowCore& w) { return gtk_window_is_active(w.gtk_window) != 0; });
}

base::Result<void> Window::eval(const std::string& script) const {
  return change(core_,
                [script](WindowCore& w) { compat::evaluate_script(w.view, script.c_str()); });
}

void* Window::native_handle() const { return core_->gtk_window; }

void Window::on_window_event(WindowEventHook hook) const {
  auto window = core_;
  auto app = window->app.lock();
  auto add = [window, hook = std::move(hook)]() mutable {
    window->hooks.push_back(std::move(hook));
  };
  if (!app || app->on_main()) {
    add();
  } else {
    (void)app->post(std::move(add));
  }
}

}  // namespace framework
