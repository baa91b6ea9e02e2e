#pragma once

// What the controller asks of the operating system beyond Sys; one source
// per platform (controller_posix.cpp, controller_windows.cpp).

#include <filesystem>
#include <optional>

#include "core/env.hpp"

namespace zentrel_desktop_core {

// The program's environment as it is now, as text: a name or value that is
// not valid UTF-8 is taken with its invalid parts replaced by U+FFFD.
EnvVars current_environment_text();

// The user's home directory; on Windows only when the local and roaming
// application data folders resolve too.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace zentrel_desktop_core
