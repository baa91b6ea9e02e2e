#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/asset_source.hpp"
#include "framework/image.hpp"
#include "framework/state.hpp"
#include "framework/window.hpp"

namespace framework {

class AppHandle;
class Runtime;

// One call from a page: the command, its JSON arguments, and where it came
// from. The page URL is what the engine reports for the calling window's
// top-level document, never what the page sent.
struct Invoke {
  std::string command;
  nlohmann::json args;
  Window window;
  std::string url;
};

namespace invoke_answer {
struct Resolve {
  // Ordered, so that an answer's keys reach the page in the order the
  // handler wrote them.
  nlohmann::ordered_json value;
};
struct Reject {
  std::string text;
};
}  // namespace invoke_answer
using InvokeAnswer = std::variant<invoke_answer::Resolve, invoke_answer::Reject>;

// Answers an admitted call, or gives nullopt when it does not know the
// command (the page then gets "Command {} not found"). Runs on the main thread.
using InvokeHandler = std::function<std::optional<InvokeAnswer>(const AppHandle&, const Invoke&)>;

// Decides whether a page may call a command: nothing on success, otherwise
// the refusal text the page receives.
using AccessCheck = std::function<base::Result<void>(
    const std::string& command, const std::string& window_label, const std::string& url)>;

// Answers a request under kLocalOrigin, given the full request URL. Called
// on the main thread.
using AssetHandler = std::function<AssetResponse(const std::string& url)>;

// What the application is built from.
struct AppSettings {
  // Reverse-domain identifier; names the per-user folders and the
  // single-instance socket.
  std::string identifier;
  std::string product_name;
  AssetHandler assets;
  // Absent: every call is refused.
  AccessCheck access_check;
  // Injected in this order into the top-level document of every page.
  std::vector<std::string> global_api_scripts;
  std::optional<Image> default_window_icon;
  // Called once when the application is set up, before the setup hook.
  std::function<void()> on_setup;
};

struct AppContext;

// The per-user folders of an application, from the XDG base directories and
// its identifier: data (which also serves as local data), the log folder
// inside it, and cache.
struct UserFolders {
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path cache;
};
base::Result<UserFolders> user_folders(const std::string& identifier);

// Makes the folders private to the user, as a browser's profile is: each one
// that is missing is created with mode 0700, and so is every missing parent;
// one that exists loses every permission of group and others. The error's
// text names the folder and the reason.
base::Result<void> prepare_private_folders(const UserFolders& folders);

// The settings the application context gives: the identifier and product
// name, the built-in pages served through the context's asset source under
// its policy, every call checked by its access authority, and the page
// scripts when its global page API is on. The context is kept alive by the
// returned settings for the life of the application.
AppSettings settings_from_context(AppContext context);

// Whether the URL is one of the built-in pages as this web view serves them:
// the scheme and host of kLocalOrigin exactly, with no port and no user.
// Other addresses that merely look alike (another port, an http host under
// .localhost, which resolves to loopback and so reaches any local server)
// are ordinary pages.
bool is_local_page(std::string_view url);

namespace run_event {
// The event loop is running and set-up has finished.
struct Ready {};
// Delivered once after the event loop has ended, before the clean-up.
struct Exit {
  int code = 0;
};
}  // namespace run_event
using RunEvent = std::variant<run_event::Ready, run_event::Exit>;
using RunEventCallback = std::function<void(const AppHandle&, const RunEvent&)>;
using SetupHook = std::function<base::Result<void>(const AppHandle&)>;

// A facility registered with the builder. Plug-ins are built and notified in
// registration order; all calls come on the main thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name under which the plug-in's page commands arrive, as
  // "plugin:<name>|<command>".
  virtual std::string_view name() const = 0;
  // While the application is built, before the event loop runs. An error
  // stops the build.
  virtual base::Result<void> on_build(const AppHandle& app) = 0;
  virtual void on_window_created(const AppHandle& /*app*/, const Window& /*window*/) {}
  // An admitted page command addressed to this plug-in.
  virtual std::optional<InvokeAnswer> on_command(const AppHandle& /*app*/, const Invoke& /*call*/) {
    return std::nullopt;
  }
  // During the clean-up after the exit event.
  virtual void on_exit(const AppHandle& /*app*/) {}
};

namespace detail {
struct AppCore;
}

class TrayIcon;

// A cloneable handle to the running application, usable from any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Ends the event loop; the application then exits with the code. The
  // first request wins.
  void exit(int code) const;
  // Ends the event loop like exit(0) and starts the program anew after the
  // clean-up.
  void restart() const;

  StateStore& state() const;

  std::optional<Window> window(std::string_view label) const;
  // Creates a window on the main thread (waiting for it when called from
  // another thread).
  base::Result<Window> create_window(WindowOptions options) const;

  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  // Per-user folders derived from the identifier (see user_folders). The
  // web engine keeps its website data and cache in "webview" folders inside
  // the data and cache folders.
  base::Result<std::filesystem::path> app_data_dir() const;
  base::Result<std::filesystem::path> app_local_data_dir() const;
  base::Result<std::filesystem::path> app_log_dir() const;
  base::Result<std::filesystem::path> app_cache_dir() const;

  const AppSettings& settings() const;
  Runtime& runtime() const;

  // Runs the work on the main thread: at once when called there, otherwise
  // queued. Work still queued when the event loop ends is dropped.
  void run_on_main(std::function<void()> work) const;
  bool on_main_thread() const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Application {
 public:
  explicit Application(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  Application(Application&&) noexcept = default;
  Application& operator=(Application&&) noexcept = default;
  ~Application();

  AppHandle handle() const { return AppHandle(core_); }

  // Runs the event loop on the calling (main) thread until an exit request,
  // delivers the exit event, cleans up and returns the exit code. After
  // restart() it starts the program anew instead of returning. A set-up hook
  // that fails ends the run with exit code 1 and its error on stderr.
  int run(RunEventCallback on_event);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);
  // Makes the per-user folders ready and private (prepare_private_folders),
  // initialises the toolkit, builds the plug-ins in order and returns the
  // application. Must be called on the thread that will run it.
  base::Result<Application> build(AppSettings settings);
  base::Result<Application> build(AppContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
};

}  // namespace framework
