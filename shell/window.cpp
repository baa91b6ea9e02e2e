/*
 * Creates the main window and decides what its pages may load, which certificates it takes and
 * what closing means. Addresses are sorted by classify against the backend address in the NavCell,
 * which is empty while there is no backend to show; on_navigation and on_new_window then act on
 * the class. For a refused certificate, on_tls_error gathers that address and the CA file, lets
 * check_backend_certificate judge, and on failure sends the window to the status page. Closing
 * hides the window or asks first, and an OK there exits the program.
 */
#include "shell/window.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include "base/overloaded.hpp"
#include "core/paths.hpp"
#include "core/status_text.hpp"
#include "core/web_target.hpp"
#include "framework/dialogs.hpp"
#include "framework/log.hpp"
#include "framework/opener.hpp"
#include "framework/tls_chain.hpp"
#include "shell/bridge.hpp"
#include "shell/services.hpp"
#include "shell/tray.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;
using framework::LogLevel;

namespace {

constexpr const char* kTarget = "zentrel_desktop::window";

core::UrlClass classify(const std::string& url, const std::optional<std::string>& base) {
  // A name before :: is looked up among namespaces and types only, so the parameter called base
  // does not hide the namespace.
  auto parsed = base::Url::parse(url);
  if (!parsed) {
    // Text that does not parse as a URL is refused and never reaches the opener.
    return core::UrlClass::Refuse;
  }
  return core::classify_url(*parsed, base);
}

void send_restart(const framework::AppHandle& app) {
  (void)services(app).controller.send(core::Restart{});
}

}  // namespace

base::Result<void> create_main_window(const framework::AppHandle& app,
                                      std::shared_ptr<NavCell> nav) {
  // The hooks capture the app handle and the shared pointer by value, so the NavCell lives as long
  // as the window can call them.
  framework::WindowOptions options{
      .label = kMainWindowLabel,
      .initial_page = "index.html",
      .title = "Zentrel",
      .inner_size = {1200, 800},
      .min_inner_size = framework::Size{480, 400},
      .init_scripts = {kShellInitScript},
      .on_navigation = [app, nav](const std::string& url) { return on_navigation(app, *nav, url); },
      .on_new_window = [app, nav](const std::string& url) { on_new_window(app, *nav, url); },
      .on_tls_error =
          [app, nav](const std::string& url, const std::vector<std::string>& chain) {
            return on_tls_error(app, *nav, url, chain);
          },
  };
  ZD_TRY_ASSIGN(auto window, app.create_window(std::move(options)));
  // Attached after creation because the handler needs the window itself, to hide it or to make it
  // the parent of a dialog.
  window.on_window_event([app, window](const framework::WindowEvent& event) {
    on_main_window_event(app, window, event);
  });
  return base::ok();
}

bool on_navigation(const framework::AppHandle& app, NavCell& nav, const std::string& url) {
  return nav.read([&](const std::optional<std::string>& base) {
    switch (classify(url, base)) {
      case core::UrlClass::InApp:
        return true;
      case core::UrlClass::External:
        // The link is handed to the system browser and the load is cancelled; when the opener
        // fails, the window still stays where it is.
        if (auto opened = services(app).opener->open_url(url); !opened) {
          framework::log_at(LogLevel::Warn, kTarget,
                            "failed to open URL in system browser (on_navigation) err={}",
                            opened.error().text);
        }
        return false;
      case core::UrlClass::Restart:
        send_restart(app);
        return false;
      case core::UrlClass::Refuse:
        return false;
    }
    // Reached only by a value outside the enumerators, which is refused as well.
    return false;
  });
}

void on_new_window(const framework::AppHandle& app, NavCell& nav, const std::string& url) {
  nav.read([&](const std::optional<std::string>& base) {
    switch (classify(url, base)) {
      // Unlike in on_navigation, an in-app address also goes to the system browser, as no second
      // window is ever opened.
      case core::UrlClass::InApp:
      case core::UrlClass::External:
        if (auto opened = services(app).opener->open_url(url); !opened) {
          framework::log_at(LogLevel::Error, kTarget,
                            "failed to open URL in system browser (on_new_window) err={}",
                            opened.error().text);
        }
        break;
      case core::UrlClass::Restart:
        send_restart(app);
        break;
      case core::UrlClass::Refuse:
        break;
    }
    // The value is not used.
    return 0;
  });
}

base::Result<void> check_backend_certificate(const std::string& url,
                                             const std::optional<std::string>& base,
                                             const std::vector<std::string>& chain_pem,
                                             const std::optional<std::string>& ca_pem) {
  auto parsed = base::Url::parse(url);
  auto backend = base ? base::Url::parse(*base) : std::nullopt;
  // Without a base address there is no backend, so everything is refused. Both addresses must be
  // https, and the page must also count as in-app for that base.
  if (!parsed || !backend || backend->scheme() != "https" || parsed->scheme() != "https" ||
      classify(url, base) != core::UrlClass::InApp) {
    return base::make_error("the page is not the backend's own https address",
                            base::ErrorKind::PermissionDenied);
  }
  if (!ca_pem) {
    return base::make_error("the CA certificate cannot be read", base::ErrorKind::NotFound);
  }
  std::string host = backend->hostname();
  // Strips the brackets of an IPv6 host, so "[::1]" becomes "::1" for the comparison with the
  // certificate. The size test leaves a bare "[]" alone.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return framework::verify_server_chain(chain_pem, *ca_pem, host);
}

namespace {

// The CA file as the notification feed reads it; a CA file is small.
std::optional<std::string> read_ca_pem(std::string& where) {
  // 4 shifted left by 20 bits is 4,194,304 bytes; a file of exactly that size is still read.
  constexpr std::uintmax_t kMaxCaFile = 4U << 20U;
  auto path = core::ca_cert_path();
  if (!path) {
    return std::nullopt;
  }
  where = path->string();
  std::error_code ec;
  // The error_code overloads report failure without throwing. A failed file_size also returns the
  // largest value of its type, which is over the limit.
  if (!std::filesystem::is_regular_file(*path, ec) ||
      std::filesystem::file_size(*path, ec) > kMaxCaFile || ec) {
    return std::nullopt;
  }
  std::ifstream file(*path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  // Catches a file that could not be opened or read. An empty file passes and gives an empty
  // string, which is not the same as no CA.
  if (!file) {
    return std::nullopt;
  }
  return bytes.str();
}

// The backend answered with a certificate the window may not take: the
// status page says so and offers what the failure offers.
void show_certificate_failure(const framework::AppHandle& app, const std::string& detail) {
  const Services& registered = services(app);
  if (registered.shutting_down()) {
    return;
  }
  // The snapshot is set before the navigation, so the status page finds the failure when it loads
  // and asks for the status.
  registered.ui->snapshot.set(
      core::status_view(core::phase::Failed{core::fail::CertificateNotTrusted{.detail = detail}}));
  if (auto window = app.window(kMainWindowLabel)) {
    (void)window->navigate(local_page_root().href());
  }
}

}  // namespace

framework::TlsVerdict on_tls_error(const framework::AppHandle& app, NavCell& nav,
                                   const std::string& url,
                                   const std::vector<std::string>& chain_pem) {
  std::optional<std::string> base;
  // Copies the address out, so that reading the CA file and checking the chain happen after the
  // read has returned.
  nav.read([&](const std::optional<std::string>& value) {
    base = value;
    return 0;
  });
  std::string ca_path;
  // Fills ca_path as soon as the path is known, even if the file cannot be read, so the message
  // below can name it.
  const auto ca_pem = read_ca_pem(ca_path);
  auto checked = check_backend_certificate(url, base, chain_pem, ca_pem);
  if (checked) {
    return framework::TlsVerdict::Accept;
  }
  // The page's address carries the token; name only its origin.
  auto parsed = base::Url::parse(url);
  const std::string origin = parsed ? parsed->origin() : std::string("the page");
  const std::string detail =
      fmt::format("The certificate of {} was refused: {} (CA file {}).", origin,
                  checked.error().text, ca_path.empty() ? "unknown" : ca_path);
  framework::log_at(LogLevel::Warn, kTarget, "certificate refused: {}", detail);
  show_certificate_failure(app, detail);
  return framework::TlsVerdict::Refuse;
}

void on_main_window_event(const framework::AppHandle& app, const framework::Window& window,
                          const framework::WindowEvent& event) {
  const auto* close = std::get_if<framework::window_event::CloseRequested>(&event);
  if (close == nullptr) {
    return;
  }
  // Comes first on every path: the window never closes by itself here, and quitting goes through
  // on_close_confirmed.
  close->prevent();
  // Hiding is only a way back when the icon is on the screen: a tray icon
  // that no tray host shows would leave the window hidden for good.
  if (auto tray = app.tray_by_id(kTrayId); tray && tray->shown_by_host()) {
    (void)window.hide();
    return;
  }
  framework::MessageDialog dialog = build_confirm_dialog(core::close_confirm_text());
  // The dialog gets a parent only when the window has a native handle to attach it to.
  if (window.native_handle() != nullptr) {
    dialog.parent = window;
  }
  // The answer arrives later through the callback, which therefore holds its own copy of the app
  // handle.
  services(app).dialogs->show(std::move(dialog), [app](bool ok) { on_close_confirmed(app, ok); });
}

void on_close_confirmed(const framework::AppHandle& app, bool ok) {
  if (ok) {
    app.exit(0);
  }
}

void show_main_window(const framework::AppHandle& app) {
  // Does nothing when the window does not exist. The three calls below ignore their results, so a
  // failed one does not keep the next from being tried.
  auto window = app.window(kMainWindowLabel);
  if (!window) {
    return;
  }
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_second_instance(const framework::AppHandle& app) { show_main_window(app); }

}  // namespace zentrel_desktop
