#pragma once

// A bare application for the shell's unit tests: the framework's real state
// store and plug-ins, no windows unless a test makes one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "framework/app.hpp"
#include "framework/opener.hpp"
#include "shell/services.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop::test_support {

class TestApp {
 public:
  TestApp() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("zd-shell-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    ::setenv("ZD_OPENER_LOG", opener_log().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    framework::AppBuilder builder;
    builder.plugin(framework::opener_plugin());
    framework::AppSettings settings;
    settings.identifier = "com.example.zdshelltest";
    settings.product_name = "ShellTest";
    auto built = builder.build(std::move(settings));
    if (!built) {
      ADD_FAILURE() << built.error().text;
      return;
    }
    app_ = std::make_unique<framework::Application>(std::move(built).value());
  }
  ~TestApp() {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  static bool has_display() { return std::getenv("DISPLAY") != nullptr; }

  framework::AppHandle handle() const { return app_->handle(); }
  std::filesystem::path opener_log() const { return dir_ / "opener.log"; }
  std::vector<std::string> opened() const {
    std::ifstream in(opener_log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<framework::Application> app_;
};

// A services record for a test to fill in and register: a controller channel
// nobody reads, no updater, a fresh UI state, shutdown not begun and the
// application's opener; no dialogs and no notifications.
inline Services bare_services(const framework::AppHandle& app) {
  return Services{
      .paths = {},
      .controller = base::make_channel<zentrel_desktop_core::ControllerCommand>().first,
      .updater = std::nullopt,
      .ui = std::make_shared<UiState>(),
      .shutdown = std::make_shared<std::atomic<bool>>(false),
      .opener = framework::opener(app),
      .dialogs = nullptr,
      .notifications = nullptr,
  };
}

}  // namespace zentrel_desktop::test_support
