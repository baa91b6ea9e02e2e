#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace framework {

// Receives a later start's arguments and working directory, on the main
// thread of the running instance.
using SecondInstanceCallback = std::function<void(
    const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

// Keeps one instance per data folder: the first start holds a lock on a file
// in the application's data folder, listens on a Unix socket under
// $XDG_RUNTIME_DIR and records the socket's path in the lock file; a later
// start over the same data folder, whatever its runtime folder, hands its
// arguments and working directory over that socket and ends its process with
// status 0 while the application is built. Needs no session bus.
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

}  // namespace framework
