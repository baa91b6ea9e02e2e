#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace framework {

// Hands URLs and folders to the desktop's default handler.
//
// Test seam: when the environment variable ZD_OPENER_LOG names a file, each
// request is appended to it as one line instead ("url <text>" or
// "path <text>") and nothing is launched.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual base::Result<void> open_url(const std::string& url) = 0;
  virtual base::Result<void> open_path(const std::filesystem::path& path) = 0;
};

// Registers the facility as std::shared_ptr<Opener>. Its page script takes
// over link clicks that would open a new window (target "_blank", or Ctrl or
// Shift held, on http, https, mailto and tel links) and calls the plug-in's
// command "plugin:opener|open_url" instead, which the access check decides.
std::unique_ptr<Plugin> opener_plugin();
std::shared_ptr<Opener> opener(const AppHandle& app);

}  // namespace framework
