#pragma once

// Pictures of the screen for the window tests: the whole X screen captured
// with ImageMagick's `import` into a file that people can look at, read back
// with GdkPixbuf, and the part of it that a window covers.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace framework::test_support {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// A rectangle of the screen, in screen pixels.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where the window's contents lie on the screen; nothing when it is not shown.
inline std::optional<ScreenArea> screen_area(const AppHandle& app, const Window& window) {
  auto answer = std::make_shared<std::promise<std::optional<ScreenArea>>>();
  auto area = answer->get_future();
  app.run_on_main([window, answer] {
    auto* widget = static_cast<GtkWidget*>(window.native_handle());
    GdkWindow* shown = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
    if (shown == nullptr || !gtk_widget_get_mapped(widget)) {
      answer->set_value(std::nullopt);
      return;
    }
    ScreenArea out;
    gdk_window_get_origin(shown, &out.x, &out.y);
    out.width = gtk_widget_get_allocated_width(widget);
    out.height = gtk_widget_get_allocated_height(widget);
    answer->set_value(out);
  });
  return area.get();
}

// One capture of the whole screen, kept as a PNG file at `path`.
class ScreenPicture {
 public:
  explicit ScreenPicture(const std::string& path) {
    if (std::system(("import -window root '" + path + "'").c_str()) == 0) {
      pixbuf_ = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    }
  }
  ~ScreenPicture() {
    if (pixbuf_ != nullptr) {
      g_object_unref(pixbuf_);
    }
  }
  ScreenPicture(const ScreenPicture&) = delete;
  ScreenPicture& operator=(const ScreenPicture&) = delete;

  bool ok() const { return pixbuf_ != nullptr; }

  std::optional<Rgb> at(int x, int y) const {
    if (pixbuf_ == nullptr || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf_) ||
        y >= gdk_pixbuf_get_height(pixbuf_)) {
      return std::nullopt;
    }
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return Rgb{p[0], p[1], p[2]};
  }

  // How many pixels of the area have the colour, give or take `tolerance`
  // on each channel.
  int count(const ScreenArea& area, Rgb colour, int tolerance = 3) const {
    int n = 0;
    for (int y = area.y; y < area.y + area.height; ++y) {
      for (int x = area.x; x < area.x + area.width; ++x) {
        if (auto p = at(x, y); p && near(*p, colour, tolerance)) {
          ++n;
        }
      }
    }
    return n;
  }

  static bool near(Rgb a, Rgb b, int tolerance = 3) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
  }

 private:
  GdkPixbuf* pixbuf_ = nullptr;
};

}  // namespace framework::test_support
