// The reference for the side-by-side benchmark: a bare GTK window with one
// web view that loads one URL, with the web process sandbox switched on as in
// the program. It ends when the load has finished, or with --stay keeps
// running until SIGTERM or SIGINT, then closes its window and returns.
//
//   bare_webview [--stay] [--acceleration=auto|default|never] URL
//
// auto decides as the program does: off on a software GL renderer.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "framework/rendering.hpp"

namespace {

struct Options {
  bool stay = false;
  std::string acceleration = "auto";
  std::string url;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stay") {
      options.stay = true;
    } else if (arg.rfind("--acceleration=", 0) == 0) {
      options.acceleration = std::string(arg.substr(15));
    } else if (options.url.empty() && arg.rfind("--", 0) != 0) {
      options.url = std::string(arg);
    } else {
      return false;
    }
  }
  return !options.url.empty() &&
         (options.acceleration == "auto" || options.acceleration == "default" ||
          options.acceleration == "never");
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED && !*static_cast<bool*>(data)) {
    gtk_main_quit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs("usage: bare_webview [--stay] [--acceleration=auto|default|never] URL\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  bool never = options.acceleration == "never";
  if (options.acceleration == "auto") {
    never = framework::web_view_acceleration(framework::probe_gl_renderer()) ==
            framework::WebViewAcceleration::Off;
  }
  if (never) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &options.stay);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
  for (const int signal_number : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  webkit_web_view_load_uri(view, options.url.c_str());
  gtk_widget_show_all(window);
  gtk_main();

  gtk_widget_destroy(window);
  g_object_unref(context);
  return 0;
}
