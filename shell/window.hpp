#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "shell/nav_cell.hpp"

namespace zentrel_desktop {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kShellInitScript =
    "Object.defineProperty(window,'zentrelShell',{value:'desktop'});";

// The one window, on the built-in status page, with its URL and close hooks.
base::Result<void> create_main_window(const framework::AppHandle& app,
                                      std::shared_ptr<NavCell> nav);

// Whether the window may load the URL; acts on external and restart links.
bool on_navigation(const framework::AppHandle& app, NavCell& nav, const std::string& url);
// A page asked for a new window: never opens one.
void on_new_window(const framework::AppHandle& app, NavCell& nav, const std::string& url);

// Whether the main window may take a certificate the engine refused: only
// for the backend's own https origin while it is ready (`base`), and only
// when the presented chain leads to the backend's CA (`ca_pem`) and names
// the backend's host. Nothing when it may; otherwise why not.
base::Result<void> check_backend_certificate(const std::string& url,
                                             const std::optional<std::string>& base,
                                             const std::vector<std::string>& chain_pem,
                                             const std::optional<std::string>& ca_pem);
// The engine refused a certificate for the main window's page: takes it when
// check_backend_certificate allows, otherwise shows the status page with the
// certificate failure.
framework::TlsVerdict on_tls_error(const framework::AppHandle& app, NavCell& nav,
                                   const std::string& url,
                                   const std::vector<std::string>& chain_pem);

void on_main_window_event(const framework::AppHandle& app, const framework::Window& window,
                          const framework::WindowEvent& event);
void on_close_confirmed(const framework::AppHandle& app, bool ok);

// Shows, un-minimizes and focuses the main window; safe from any thread.
void show_main_window(const framework::AppHandle& app);
void on_second_instance(const framework::AppHandle& app);

}  // namespace zentrel_desktop
