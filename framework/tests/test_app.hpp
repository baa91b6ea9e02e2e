#pragma once

// A small application built on the framework for the tests: built-in pages
// from a map, an access table of (command, label, URL prefix) rows, and a
// "report" command through which pages hand results to the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "framework/app.hpp"
#include "framework/page_scripts.hpp"
#include "tests/support/helpers.hpp"

namespace framework::test_support {

struct Grant {
  std::string command;
  std::string label;
  std::string url_prefix;
};

inline AccessCheck table_check(std::vector<Grant> grants) {
  return [grants = std::move(grants)](const std::string& command, const std::string& label,
                                      const std::string& url) -> base::Result<void> {
    for (const auto& g : grants) {
      if (g.command == command && g.label == label && url.rfind(g.url_prefix, 0) == 0) {
        return base::ok();
      }
    }
    return base::make_error("Command " + command + " not allowed by ACL");
  };
}

inline std::string path_of(const std::string& url) {
  std::string rest = url.substr(std::string(kLocalOrigin).size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") {
    return "/index.html";
  }
  return rest;
}

inline AssetHandler map_assets(std::map<std::string, std::string> pages, std::string csp) {
  return [pages = std::move(pages), csp = std::move(csp)](const std::string& url) {
    const std::string path = path_of(url);
    auto it = pages.find(path);
    AssetResponse response;
    if (it == pages.end()) {
      const std::string text = "missing " + path;
      response.status = 404;
      response.headers.push_back({"Content-Type", "text/plain"});
      response.body.assign(text.begin(), text.end());
      return response;
    }
    response.body.assign(it->second.begin(), it->second.end());
    const bool html = path.size() > 5 && path.substr(path.size() - 5) == ".html";
    const bool css = path.size() > 4 && path.substr(path.size() - 4) == ".css";
    response.headers.push_back(AssetHeader{"Content-Type", html  ? "text/html"
                                                           : css ? "text/css"
                                                                 : "text/javascript"});
    response.headers.push_back(AssetHeader{"Access-Control-Allow-Origin", kLocalOrigin});
    if (html && !csp.empty()) {
      response.headers.push_back(AssetHeader{"Content-Security-Policy", csp});
    }
    return response;
  };
}

// A private HOME and XDG folders for one test process, removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("zd-fw-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  }
  ~TempHome() {
    // The engine's helper processes write into these folders until they
    // have ended; give them time to go before the folders do.
    zd_test::eventually([] { return !has_children(); }, std::chrono::seconds(5),
                        std::chrono::milliseconds(25));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

  static bool has_children() {
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      // A process may end while its entry is read: the read then fails
      // (libstdc++ throws from the stream buffer), and it is no child anyway.
      std::string stat;
      try {
        std::ifstream in(entry.path() / "stat");
        stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        continue;
      }
      const auto close = stat.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      std::string ppid;
      fields >> state >> ppid;
      if (ppid == self && state != "Z") {
        return true;
      }
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
};

// What pages report through the "report" command.
struct Reports {
  base::Sender<nlohmann::json> tx;
  base::Receiver<nlohmann::json> rx;

  // Waits for the next report; fails the test when none comes in time.
  nlohmann::json next(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto got = rx.recv_timeout(limit);
    if (got.index() != 0) {
      ADD_FAILURE() << "no report from the page";
      return nlohmann::json();
    }
    return std::get<0>(std::move(got));
  }
};

inline Reports make_reports() {
  auto [tx, rx] = base::make_channel<nlohmann::json>();
  return Reports{std::move(tx), std::move(rx)};
}

inline AppSettings test_settings(std::map<std::string, std::string> pages,
                                 std::vector<Grant> grants,
                                 std::string csp = "default-src 'self'; script-src 'self'") {
  return AppSettings{
      .identifier = "com.example.zdfwtest",
      .product_name = "FwTest",
      .assets = map_assets(std::move(pages), std::move(csp)),
      .access_check = table_check(std::move(grants)),
      .global_api_scripts = global_api_scripts(),
      .default_window_icon = std::nullopt,
      .on_setup = {},
  };
}

// Runs the application on this (main) thread and the test body on another;
// the body ends the application by returning, and the exit code is returned.
inline int run_with(Application& app, std::function<void(const AppHandle&)> body,
                    RunEventCallback on_event = {}) {
  AppHandle handle = app.handle();
  std::thread worker;
  auto callback = [&](const AppHandle& h, const RunEvent& event) {
    if (std::holds_alternative<run_event::Ready>(event)) {
      worker = std::thread([h, body] {
        body(h);
        h.exit(0);
      });
    }
    if (on_event) {
      on_event(h, event);
    }
  };
  const int code = app.run(callback);
  if (worker.joinable()) {
    worker.join();
  }
  return code;
}

inline WindowOptions window_options(std::string label, std::string page = "index.html") {
  WindowOptions o;
  o.label = std::move(label);
  o.initial_page = std::move(page);
  o.title = "framework test";
  return o;
}

using zd_test::eventually;

}  // namespace framework::test_support
