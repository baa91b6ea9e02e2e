// The application on GTK: event loop, main-thread queue, exit and restart.

#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "framework/app.hpp"
#include "framework/app_context.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/log.hpp"
#include "framework/own_command_line.hpp"
#include "framework/tray.hpp"

namespace framework {
namespace detail {

base::Error ended_error() { return base::make_error("the application's event loop has ended"); }

bool AppCore::post(std::function<void()> work) {
  {
    std::scoped_lock lock(mutex);
    if (loop_ended) {
      return false;
    }
    queue.push_back(std::move(work));
  }
  // The weak reference keeps a late wake-up from touching a destroyed core.
  auto* weak = new std::weak_ptr<AppCore>(weak_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto app = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) {
          app->drain_queue();
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
  return true;
}

void AppCore::drain_queue() {
  std::deque<std::function<void()>> work;
  {
    std::scoped_lock lock(mutex);
    work.swap(queue);
  }
  for (auto& w : work) {
    w();
  }
}

void AppCore::request_exit(int code, bool restart) {
  {
    std::scoped_lock lock(mutex);
    if (exit_requested) {
      return;
    }
    exit_requested = true;
    exit_code = code;
    restart_requested = restart;
  }
  // g_main_loop_quit may be called from any thread; a loop that has not
  // started yet sees exit_requested when it does.
  GPtr<GMainLoop> running;
  {
    std::scoped_lock lock(mutex);
    if (loop != nullptr) {
      running.reset(g_main_loop_ref(loop));
    }
  }
  if (running) {
    g_main_loop_quit(running.get());
  }
}

namespace {

[[noreturn]] void restart_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr,
               "restarting the application failed\n");  // NOLINT(cppcoreguidelines-pro-type-vararg)
  std::_Exit(1);
}

base::Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable);
      v != nullptr && *v == '/') {  // NOLINT(concurrency-mt-unsafe)
    return std::filesystem::path(v);
  }
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || *home != '/') {
    return base::make_error("could not resolve the user's home directory",
                            base::ErrorKind::NotFound);
  }
  return std::filesystem::path(home) / fallback;
}

// The folder's own error text: which folder, and why.
base::Error folder_error(const char* what, const std::filesystem::path& folder, int code) {
  return base::make_error(
      fmt::format("could not {} the folder {}: {}", what, folder.string(), std::strerror(code)),
      base::error_kind(std::error_code(code, std::generic_category())));
}

// Creates the folder and every missing parent with mode 0700, or takes away
// the permissions of group and others from one that exists.
base::Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      break;
    }
    if (errno != ENOENT) {
      return folder_error("create", folder, errno);
    }
    missing.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The umask may take more away than group and others; the folder gets
    // exactly its owner's permissions.
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) {
        return folder_error("create", folder, errno);
      }
    } else if (::chmod(it->c_str(), 0700) != 0) {
      return folder_error("make private", folder, errno);
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return folder_error("create", folder, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return folder_error("create", folder, ENOTDIR);
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return folder_error("make private", folder, errno);
  }
  return base::ok();
}

// A web context whose website data and cache live in the application's own
// private folders, not in the engine's defaults named after the program. The
// engine's network process writes those files with the umask it started
// with; asking it for anything starts it at once, so it is started here
// under umask 077 and its files are the user's alone. The umask is the
// process's: only this short call runs with it, before the controller or any
// other thread that starts programs exists. A network process that the
// engine starts again after a crash writes with the user's umask, still
// inside the private folders.
GObjectPtr<WebKitWebContext> new_private_web_context(const UserFolders& folders) {
  const std::filesystem::path data = folders.data / "webview";
  const std::filesystem::path cache = folders.cache / "webview";
  const GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(compat::new_web_context(manager.get()));
  const mode_t previous = ::umask(077);
  webkit_web_context_prefetch_dns(context.get(), "localhost");
  ::umask(previous);
  return context;
}

}  // namespace

}  // namespace detail

base::Result<UserFolders> user_folders(const std::string& identifier) {
  ZD_TRY_ASSIGN(auto data, detail::xdg_dir("XDG_DATA_HOME", ".local/share"));
  ZD_TRY_ASSIGN(auto cache, detail::xdg_dir("XDG_CACHE_HOME", ".cache"));
  const std::filesystem::path dir = data / identifier;
  return UserFolders{.data = dir, .logs = dir / "logs", .cache = cache / identifier};
}

base::Result<void> prepare_private_folders(const UserFolders& folders) {
  for (const auto* folder : {&folders.data, &folders.logs, &folders.cache}) {
    ZD_TRY(detail::make_private_folder(*folder));
  }
  return base::ok();
}

void AppHandle::exit(int code) const { core_->request_exit(code, false); }
void AppHandle::restart() const { core_->request_exit(0, true); }
StateStore& AppHandle::state() const { return core_->state; }
const AppSettings& AppHandle::settings() const { return core_->settings; }
Runtime& AppHandle::runtime() const { return core_->runtime; }
bool AppHandle::on_main_thread() const { return core_->on_main(); }

void AppHandle::run_on_main(std::function<void()> work) const {
  if (core_->on_main()) {
    work();
  } else {
    (void)core_->post(std::move(work));
  }
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  std::scoped_lock lock(core_->mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) {
    return std::nullopt;
  }
  return Window(it->second);
}

base::Result<Window> AppHandle::create_window(WindowOptions options) const {
  auto core = core_;
  return detail::call_on_main<Window>(core, [core, options = std::move(options)]() mutable {
    return detail::create_window_on_main(core, std::move(options));
  });
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::scoped_lock lock(core_->mutex);
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) {
    return std::nullopt;
  }
  return TrayIcon(it->second);
}

base::Result<std::filesystem::path> AppHandle::app_data_dir() const {
  ZD_TRY_ASSIGN(auto folders, user_folders(core_->settings.identifier));
  return folders.data;
}

base::Result<std::filesystem::path> AppHandle::app_local_data_dir() const {
  // The XDG layout has one data folder; roaming and local data share it.
  return app_data_dir();
}

base::Result<std::filesystem::path> AppHandle::app_log_dir() const {
  ZD_TRY_ASSIGN(auto folders, user_folders(core_->settings.identifier));
  return folders.logs;
}

base::Result<std::filesystem::path> AppHandle::app_cache_dir() const {
  ZD_TRY_ASSIGN(auto folders, user_folders(core_->settings.identifier));
  return folders.cache;
}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

base::Result<Application> AppBuilder::build(AppSettings settings) {
  if (settings.identifier.empty()) {
    return base::make_error("the application identifier is empty", base::ErrorKind::InvalidData);
  }
  ZD_TRY_ASSIGN(auto folders, user_folders(settings.identifier));
  ZD_TRY(prepare_private_folders(folders));
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return base::make_error("cannot open the display");
  }
  auto core = std::make_shared<detail::AppCore>();
  core->settings = std::move(settings);
  core->invoke_handler = std::move(invoke_handler_);
  core->setup = std::move(setup_);
  core->main_thread = std::this_thread::get_id();
  core->argv = detail::own_command_line();
  core->plugins = std::move(plugins_);
  AppHandle handle(core);
  for (auto& plugin : core->plugins) {
    auto built = plugin->on_build(handle);
    if (!built.ok()) {
      return base::make_error(
          fmt::format("building the plug-in {} failed: {}", plugin->name(), built.error().text),
          built.error().kind);
    }
  }
  core->acceleration = web_view_acceleration(probe_gl_renderer());
  core->web_context = detail::new_private_web_context(folders);
  detail::register_local_scheme(core);
  return Application(core);
}

base::Result<Application> AppBuilder::build(AppContext context) {
  return build(settings_from_context(std::move(context)));
}

Application::~Application() {
  if (core_) {
    core_->runtime.shutdown();
    core_->state.clear();
    // Handles may keep the core alive past the application; the web context
    // goes with the application.
    core_->web_context.reset();
  }
}

namespace {

// What the first turn of the event loop needs, and the setup error it leaves.
struct Start {
  std::shared_ptr<detail::AppCore> core;
  RunEventCallback* on_event;
  std::optional<std::string> setup_error;
};

// Other threads quit the loop through request_exit, which reads it under the
// lock.
void make_loop(detail::AppCore& core) {
  std::scoped_lock lock(core.mutex);
  core.loop = g_main_loop_new(nullptr, FALSE);
}

// The first turn of the loop runs the setup hooks and then sends Ready; a
// setup hook that fails ends the program with status 1 instead.
void queue_setup(Start& start) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        AppHandle app(s->core);
        if (s->core->settings.on_setup) {
          s->core->settings.on_setup();
        }
        if (s->core->setup) {
          auto result = s->core->setup(app);
          if (!result.ok()) {
            s->setup_error = result.error().text;
            s->core->request_exit(1, false);
            return G_SOURCE_REMOVE;
          }
        }
        if (*s->on_event) {
          (*s->on_event)(app, run_event::Ready{});
        }
        return G_SOURCE_REMOVE;
      },
      &start);
}

// Logout, shutdown and a terminal's Ctrl+C end the program the ordinary
// way, so that the exit event still runs and stops what the program started.
std::vector<guint> add_quit_signals(const std::shared_ptr<detail::AppCore>& core) {
  std::vector<guint> sources;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal_number,
        [](gpointer data) -> gboolean {
          if (auto app = static_cast<std::weak_ptr<detail::AppCore>*>(data)->lock()) {
            app->request_exit(0, false);
          }
          return G_SOURCE_CONTINUE;
        },
        new std::weak_ptr<detail::AppCore>(core),
        [](gpointer data) { delete static_cast<std::weak_ptr<detail::AppCore>*>(data); }));
  }
  return sources;
}

void remove_quit_signals(const std::vector<guint>& sources) {
  for (const guint source : sources) {
    g_source_remove(source);
  }
}

// Runs the loop until an exit is requested. An exit requested before the loop
// runs would not quit it, so the loop does not run at all then.
void run_loop(detail::AppCore& core) {
  bool quit_at_once = false;
  {
    std::scoped_lock lock(core.mutex);
    quit_at_once = core.exit_requested;
  }
  if (!quit_at_once) {
    g_main_loop_run(core.loop);
  }
}

struct Ending {
  int code = 0;
  bool restart = false;
};

// Ends the main-thread queue: later posts fail, and the work still queued is
// dropped, so its waiting callers get an error. The loop ends only after an
// exit was requested, so how the program ends is settled and is read in the
// same step. The dropped work is destroyed once the lock is released, as what
// it holds may take the lock as it goes.
Ending end_queue(detail::AppCore& core) {
  std::deque<std::function<void()>> dropped;
  std::scoped_lock lock(core.mutex);
  core.loop_ended = true;
  dropped.swap(core.queue);
  return {.code = core.exit_code, .restart = core.restart_requested};
}

void report_setup_error(const std::string& text) {
  log_record(LogLevel::Error, "framework::app", fmt::format("setup failed: {}", text));
  std::fprintf(stderr, "setup failed: %s\n",
               text.c_str());  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

// The exit event and the plug-ins' exit run first, while trays and windows
// still exist. The loop goes last: request_exit may be called until then.
void tear_down(detail::AppCore& core, const AppHandle& handle, const RunEventCallback& on_event,
               int code) {
  if (on_event) {
    on_event(handle, run_event::Exit{code});
  }
  for (auto& plugin : core.plugins) {
    plugin->on_exit(handle);
  }
  core.runtime.shutdown();
  detail::destroy_all_trays(core);
  detail::destroy_all_windows(core);
  GMainLoop* loop = nullptr;
  {
    std::scoped_lock lock(core.mutex);
    loop = std::exchange(core.loop, nullptr);
  }
  g_main_loop_unref(loop);
}

}  // namespace

int Application::run(RunEventCallback on_event) {
  auto core = core_;
  AppHandle handle(core);
  make_loop(*core);
  Start start{core, &on_event, std::nullopt};
  queue_setup(start);
  const std::vector<guint> signal_sources = add_quit_signals(core);
  run_loop(*core);
  remove_quit_signals(signal_sources);
  const Ending ending = end_queue(*core);
  if (start.setup_error) {
    report_setup_error(*start.setup_error);
  }
  tear_down(*core, handle, on_event, ending.code);
  if (ending.restart) {
    detail::restart_process(core->argv);
  }
  return ending.code;
}

}  // namespace framework
