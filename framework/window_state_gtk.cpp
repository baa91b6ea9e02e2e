// Window geometry kept across runs in a JSON file of the data folder.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "framework/gtk_internal.hpp"
#include "framework/log.hpp"
#include "framework/window_state.hpp"

namespace framework {
namespace {

namespace flags = window_state_flags;

// One window's saved state. from_json fills it by position, so the field order here must match the
// order of its initialisers; swapping two ints would compile and silently mix up values.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

nlohmann::json to_json(const Geometry& g) {
  return {{"x", g.x},
          {"y", g.y},
          {"width", g.width},
          {"height", g.height},
          {"maximized", g.maximized},
          {"visible", g.visible},
          {"decorated", g.decorated},
          {"fullscreen", g.fullscreen}};
}

// An entry counts only as a whole: a missing key, a wrongly typed value or a non-object throws
// inside the try and gives nullopt, so no window gets half a geometry.
std::optional<Geometry> from_json(const nlohmann::json& j) {
  try {
    return Geometry{j.at("x").get<int>(),          j.at("y").get<int>(),
                    j.at("width").get<int>(),      j.at("height").get<int>(),
                    j.at("maximized").get<bool>(), j.at("visible").get<bool>(),
                    j.at("decorated").get<bool>(), j.at("fullscreen").get<bool>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "window-state"; }

  base::Result<void> on_build(const AppHandle& app) override {
    ZD_TRY_ASSIGN(auto dir, app.app_data_dir());
    path_ = dir / options_.file_name;
    std::ifstream in(path_);
    if (in) {
      // With exceptions turned off, broken JSON yields a discarded value, which fails is_object
      // just as a valid array would. Both end in the warning and an empty saved_. A file that
      // can't be opened, as on a first run, skips all this quietly.
      auto parsed = nlohmann::json::parse(in, nullptr, false);
      if (parsed.is_object()) {
        for (const auto& [label, value] : parsed.items()) {
          if (auto g = from_json(value)) {
            saved_[label] = *g;
          }
        }
      } else {
        log_record(LogLevel::Warn, "framework::window_state",
                   fmt::format("ignoring the unreadable window state in {}", path_.string()));
      }
    }
    return base::ok();
  }

  void on_window_created(const AppHandle& /*app*/, const Window& window) override {
    // A denied window gets no event handler and no place in windows_, so it is neither restored
    // nor recorded.
    if (excluded(window.label())) {
      return;
    }
    auto* gtk_window = static_cast<GtkWindow*>(window.native_handle());
    if (auto it = saved_.find(window.label()); it != saved_.end() && gtk_window != nullptr) {
      restore(gtk_window, it->second);
    }
    // A prevented close leaves the window in place; only a destroyed window
    // is recorded at once, the others at exit.
    window.on_window_event([this, window](const WindowEvent& event) {
      // The callback holds this, so the plugin must outlive it. A later record for the same label,
      // at exit for instance, overwrites this one.
      if (std::holds_alternative<window_event::CloseRequested>(event)) {
        record(window);
      }
    });
    windows_.push_back(window);
  }

  void on_exit(const AppHandle& /*app*/) override {
    for (const auto& w : windows_) {
      record(w);
    }
    save();
  }

 private:
  bool excluded(const std::string& label) const {
    return std::find(options_.denylist.begin(), options_.denylist.end(), label) !=
           options_.denylist.end();
  }

  // Flags choose what is applied: with 3 (kSize and kPosition) the window is only resized and
  // moved. Decorations go both ways, while maximized and fullscreen are only ever switched on.
  void restore(GtkWindow* w, const Geometry& g) const {
    if ((options_.flags & flags::kDecorations) != 0) {
      gtk_window_set_decorated(w, g.decorated ? TRUE : FALSE);
    }
    // GTK requires a positive size, so a saved 0 by 0 keeps the size the window was created with.
    if ((options_.flags & flags::kSize) != 0 && g.width > 0 && g.height > 0) {
      gtk_window_resize(w, g.width, g.height);
    }
    if ((options_.flags & flags::kPosition) != 0) {
      gtk_window_move(w, g.x, g.y);
    }
    if ((options_.flags & flags::kMaximized) != 0 && g.maximized) {
      gtk_window_maximize(w);
    }
    if ((options_.flags & flags::kFullscreen) != 0 && g.fullscreen) {
      gtk_window_fullscreen(w);
    }
    // Visibility is restored only towards shown: a window that was hidden into
    // the tray at exit would otherwise start hidden, and the program would
    // look as if it never started. Windows are created shown, so nothing is
    // left to do here.
  }

  void record(const Window& window) {
    auto* w = static_cast<GtkWindow*>(window.native_handle());
    // Without a native window there is nothing to measure, and the label's earlier entry stays as
    // it was.
    if (w == nullptr) {
      return;
    }
    Geometry g;
    gtk_window_get_position(w, &g.x, &g.y);
    gtk_window_get_size(w, &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(w) != 0;
    g.visible = gtk_widget_get_visible(GTK_WIDGET(w)) != 0;
    g.decorated = gtk_window_get_decorated(w) != 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // The GdkWindow is null until the widget is realized; such a window counts as not fullscreen.
    g.fullscreen = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    saved_[window.label()] = g;
  }

  void save() const {
    // Starting from an object makes an empty map come out as {} and not null, which on_build would
    // reject with a warning.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [label, g] : saved_) {
      out[label] = to_json(g);
    }
    std::error_code ec;
    // The error code isn't checked here: if the folder can't be made, opening the temporary file
    // fails and is reported below.
    std::filesystem::create_directories(path_.parent_path(), ec);
    // Written aside and moved over, so a crash never leaves half a file.
    const auto temporary = path_.string() + ".tmp";
    {
      std::ofstream file(temporary, std::ios::trunc);
      file << out.dump(2);
      if (!file) {
        log_record(LogLevel::Warn, "framework::window_state", "saving the window state failed");
        // Returning before the rename keeps the previous state file in place.
        return;
      }
    }
    std::filesystem::rename(temporary, path_, ec);
    if (ec) {
      log_record(LogLevel::Warn, "framework::window_state",
                 fmt::format("saving the window state failed: {}", ec.message()));
    }
  }

  WindowStateOptions options_;
  std::filesystem::path path_;
  // Keyed by window label. Entries loaded for windows not opened in this run stay here and are
  // written back by save.
  std::map<std::string, Geometry> saved_;
  std::vector<Window> windows_;
};

}  // namespace

std::unique_ptr<Plugin> window_state_plugin(WindowStateOptions options) {
  return std::make_unique<WindowStatePlugin>(std::move(options));
}

}  // namespace framework
