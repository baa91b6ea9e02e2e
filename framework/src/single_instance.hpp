#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"

namespace framework {

// Receives a later start's arguments and working directory, on the main
// thread of the running instance.
using SecondInstanceCallback = std::function<void(
    const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

// Keeps one instance per user: the first start holds a lock and listens on a
// Unix socket under $XDG_RUNTIME_DIR; a later start hands its arguments and
// working directory over that socket and ends its process with status 0
// while the application is built. Needs no session bus.
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

}  // namespace framework
