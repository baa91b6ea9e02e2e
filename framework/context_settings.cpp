// Turns the build-time application context into the application's settings.

#include <memory>

#include "base/url.hpp"
#include "framework/app.hpp"
#include "framework/app_context.hpp"

namespace framework {

// A port, user name or password makes the page foreign even when scheme and host match, and so
// does text that does not parse as a URL.
bool is_local_page(std::string_view url) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->scheme() == kLocalScheme && parsed->hostname() == "localhost" &&
         !parsed->port_number() && parsed->username().empty() && parsed->password().empty();
}

AppSettings settings_from_context(AppContext context) {
  // The callbacks below outlive this call, so they share one context that lives as long as any of
  // them.
  auto shared = std::make_shared<AppContext>(std::move(context));
  AppSettings settings;
  settings.identifier = shared->config.identifier;
  settings.product_name = shared->config.product_name;
  settings.default_window_icon = shared->default_window_icon;
  if (shared->config.global_api) {
    for (auto script : shared->global_api_scripts) {
      settings.global_api_scripts.emplace_back(script);
    }
  }
  settings.assets = [shared](const std::string& url) {
    ServeOptions options;
    options.origin = kLocalOrigin;
    // An empty policy counts as none: options.csp then keeps its initial value.
    if (!shared->config.csp.empty()) {
      options.csp = shared->config.csp;
    }
    return serve_asset(*shared->assets, url, options);
  };
  settings.on_setup = [shared] { shared->assets->on_setup(); };
  settings.access_check = [shared](const std::string& command, const std::string& label,
                                   const std::string& url) -> base::Result<void> {
    // A local page is checked as LocalPage, any other as its parsed URL. A URL that does not parse
    // has no origin to check, so it is refused before the access list is asked.
    PageOrigin origin = LocalPage{};
    if (!is_local_page(url)) {
      auto parsed = base::Url::parse(url);
      if (!parsed) {
        return base::make_error(refusal_text(command), base::ErrorKind::PermissionDenied);
      }
      origin = *parsed;
    }
    // The one label names both the window and its webview.
    ZD_TRY(shared->acl.check(
        PageCall{.command = command, .window = label, .webview = label, .origin = origin}));
    return base::ok();
  };
  return settings;
}

}  // namespace framework
