// Measures the page-command round trip (page -> access check -> handler ->
// page) over a thousand calls, and the resident memory of the application and
// its web processes with one window on a built-in page. Run it under
// scripts/with-session.sh; it prints its figures and asserts nothing.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "framework/app.hpp"
#include "framework/page_scripts.hpp"

namespace {

// The script is a separate resource because the policy sent with the page, default-src 'self',
// blocks inline scripts.
constexpr const char* kPage =
    R"(<!doctype html><html><head><script src="bench.js"></script></head><body>bench</body></html>)";

// Fifty unmarked calls warm up the path first. The measured loop runs from 0 to 1000 inclusive, so
// 1001 arrivals give 1000 intervals.
constexpr const char* kScript = R"js(
window.addEventListener('load', async function () {
  var invoke = window.zentrelDesktop.core.invoke;
  for (var i = 0; i < 50; i++) { await invoke('ping', { i: i }); }
  for (var j = 0; j <= 1000; j++) { await invoke('ping', { i: j, measured: true }); }
  invoke('done', {});
});
)js";

// The value is in KiB; stol skips the padding before the number and stops at the unit. A process
// that has gone, or has no such line, counts as 0.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  // A failed opendir ends the loop at once and gives an empty list. Names that are not numbers,
  // such as "self", turn into 0 and are skipped.
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) {
      continue;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one: in "42 (a) b) S 7" the state is S and the parent 7. A process
    // that exited after being listed leaves the text empty and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) {
      out.push_back(pid);
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return out;
}

}  // namespace

int main() {
  using namespace framework;
  auto [tx, rx] = base::make_channel<std::vector<double>>();
  AppBuilder builder;
  // The page sends each call only after the previous answer arrived, so the
  // time between two arrivals at the handler is one full round trip; the
  // page's own clock is coarsened to a millisecond.
  auto arrivals = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  builder.invoke_handler([tx = tx, arrivals](const AppHandle&,
                                             const Invoke& call) -> std::optional<InvokeAnswer> {
    if (call.command == "ping") {
      if (call.args.value("measured", false)) {
        arrivals->push_back(std::chrono::steady_clock::now());
      }
      // Echoes the arguments, so the same small payload travels in both directions.
      return invoke_answer::Resolve{call.args};
    }
    if (call.command == "done") {
      std::vector<double> times;
      for (std::size_t i = 1; i < arrivals->size(); ++i) {
        times.push_back(
            std::chrono::duration<double, std::milli>((*arrivals)[i] - (*arrivals)[i - 1]).count());
      }
      tx.send(times);
      return invoke_answer::Resolve{nullptr};
    }
    return std::nullopt;
  });
  AppSettings settings;
  settings.identifier = "com.example.zdbench";
  settings.product_name = "FwBench";
  settings.global_api_scripts = global_api_scripts();
  // Any URL without "bench.js" gets the page, so no request is answered as missing.
  settings.assets = [](const std::string& url) {
    const bool script = url.find("bench.js") != std::string::npos;
    const std::string body = script ? kScript : kPage;
    AssetResponse response;
    response.headers = {{"Content-Type", script ? "text/javascript" : "text/html"},
                        {"Content-Security-Policy", "default-src 'self'"}};
    response.body.assign(body.begin(), body.end());
    return response;
  };
  // This check is part of the path being timed. It admits only the window labelled "main" on a URL
  // that begins with the local origin, so the label set below has to match.
  settings.access_check = [](const std::string&, const std::string& label,
                             const std::string& url) -> base::Result<void> {
    if (label == "main" && url.rfind(kLocalOrigin, 0) == 0) {
      return base::ok();
    }
    return base::make_error("refused");
  };
  auto app = builder.build(std::move(settings));
  if (!app.ok()) {
    std::cerr << app.error().text << '\n';
    return 1;
  }
  std::thread worker;
  const int code = app->run([&, &rx = rx](const AppHandle& h, const RunEvent& event) {
    if (!std::holds_alternative<run_event::Ready>(event)) {
      return;
    }
    WindowOptions options;
    options.label = "main";
    options.title = "bench";
    if (!h.create_window(options).ok()) {
      h.exit(1);
      return;
    }
    // The wait has its own thread, as blocking in this callback would hold up the event loop that
    // the page's calls depend on. The handle is copied because it is used after the callback
    // returns; the receiver may be a reference because main joins this thread before leaving.
    worker = std::thread([h, &rx] {
      auto got = rx.recv_timeout(std::chrono::minutes(2));
      // Index 0 holds the received times; any other alternative means that none came.
      if (got.index() != 0) {
        std::cerr << "no answer from the page\n";
        h.exit(1);
        return;
      }
      auto times = std::get<0>(got);
      // Sorting turns positions into percentiles: of 1000 times, the median is index 500 and the
      // p99 is index 990.
      std::sort(times.begin(), times.end());
      std::printf("invoke round trip over %zu calls: median %.3f ms, p99 %.3f ms\n", times.size(),
                  times[times.size() / 2], times[times.size() * 99 / 100]);
      // Let the page settle before reading the memory figures.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      long total = rss_kib(getpid());
      std::printf("RSS application process: %ld KiB\n", total);
      // The web process runs inside the sandbox helper: walk the whole tree.
      std::vector<pid_t> pending = children_of(getpid());
      // Depth-first walk with a stack, so helpers at any depth are counted. Resident memory
      // includes pages shared between processes, so the total can count the same page more than
      // once.
      while (!pending.empty()) {
        const pid_t child = pending.back();
        pending.pop_back();
        const long kib = rss_kib(child);
        total += kib;
        std::printf("RSS %s (%d): %ld KiB\n", name_of(child).c_str(), child, kib);
        for (pid_t grandchild : children_of(child)) {
          pending.push_back(grandchild);
        }
      }
      std::printf("RSS total: %ld KiB\n", total);
      h.exit(0);
    });
  });
  // No thread exists if Ready never came or the window could not be created. One that was started
  // must be joined, as destroying a joinable std::thread terminates the program.
  if (worker.joinable()) {
    worker.join();
  }
  return code;
}
