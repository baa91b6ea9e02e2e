// The opener on GIO: the desktop's default handler for URLs and folders.

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>

#include "framework/glib_ptr.hpp"
#include "framework/log.hpp"
#include "framework/opener.hpp"

namespace framework {
namespace {

// A URL as error texts name it: without user info, query and fragment, which
// may carry passwords and access tokens. Works on any text, valid URL or not.
std::string url_for_log(std::string_view url) {
  // With neither character present, find_first_of() gives npos and the whole text is kept.
  std::string_view kept = url.substr(0, url.find_first_of("?#"));
  std::string text(kept);
  if (const auto scheme_end = text.find("://"); scheme_end != std::string::npos) {
    const auto authority = scheme_end + 3;
    const auto authority_end = text.find('/', authority);
    const auto at =
        text.rfind('@', authority_end == std::string::npos ? text.size() : authority_end);
    if (at != std::string::npos && at >= authority) {
      text.erase(authority, at + 1 - authority);
    }
  }
  return text;
}

// The text with every occurrence of `url` replaced by its loggable form.
std::string without_url(std::string text, const std::string& url) {
  // An empty search text matches at every position, and the loop below would not end.
  if (url.empty()) {
    return text;
  }
  const std::string shown = url_for_log(url);
  // The search resumes behind the inserted text. A URL with nothing to hide equals its loggable
  // form and would otherwise be found again forever.
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

base::Result<void> launch(const std::string& uri, const std::string& seam_line) {
  // An empty variable counts as unset.
  if (const char* seam = std::getenv("ZD_OPENER_LOG");
      seam != nullptr && *seam != '\0') {  // NOLINT(concurrency-mt-unsafe)
    std::ofstream out(seam, std::ios::app);
    out << seam_line << '\n';
    // A file that could not be opened also leaves the stream failed, so this one check covers both
    // cases.
    if (!out) {
      return base::make_error("writing the opener log failed");
    }
    return base::ok();
  }
  GPtr<GError> error;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, out_arg(error)) == FALSE) {
    const std::string text = error ? error->message : "no handler";
    // GIO's messages may quote the URI itself.
    return base::make_error(
        fmt::format("failed to open {}: {}", url_for_log(uri), without_url(text, uri)));
  }
  return base::ok();
}

class GioOpener final : public Opener {
 public:
  base::Result<void> open_url(const std::string& url) override {
    // Checked before launch(), so an invalid URL reaches neither the desktop nor the test log.
    if (g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr) == FALSE) {
      return base::make_error(fmt::format("not a valid URL: {}", url_for_log(url)),
                              base::ErrorKind::InvalidData);
    }
    return launch(url, "url " + url);
  }

  base::Result<void> open_path(const std::filesystem::path& path) override {
    GPtr<GError> error;
    const GCharPtr uri(
        g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, out_arg(error)));
    if (uri == nullptr) {
      std::string text = error ? error->message : "unusable path";
      return base::make_error(text, base::ErrorKind::InvalidData);
    }
    return launch(uri.get(), "path " + path.string());
  }
};

// The page's command and native callers share one Opener, so both pass the same URL check and give
// the same error texts.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  base::Result<void> on_build(const AppHandle& app) override {
    app.state().manage<std::shared_ptr<Opener>>(opener_);
    return base::ok();
  }
  std::optional<InvokeAnswer> on_command(const AppHandle& /*app*/, const Invoke& call) override {
    if (call.command != "plugin:opener|open_url") {
      return std::nullopt;
    }
    // On JSON that is not an object, find() returns end(), so odd arguments are rejected here
    // rather than throwing.
    const auto url = call.args.find("url");
    if (url == call.args.end() || !url->is_string()) {
      return invoke_answer::Reject{"invalid args `url` for command `open_url`"};
    }
    auto opened = opener_->open_url(url->get<std::string>());
    if (!opened.ok()) {
      return invoke_answer::Reject{opened.error().text};
    }
    // Success carries no value; the page's promise resolves to null.
    return invoke_answer::Resolve{nullptr};
  }

 private:
  std::shared_ptr<Opener> opener_ = std::make_shared<GioOpener>();
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }

// Null until the plug-in has been built.
std::shared_ptr<Opener> opener(const AppHandle& app) {
  auto found = app.state().get<std::shared_ptr<Opener>>();
  return found ? *found : nullptr;
}

}  // namespace framework
