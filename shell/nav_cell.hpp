#pragma once

#include <optional>
#include <string>

#include "shell/locked.hpp"

namespace zentrel_desktop {

// The backend base URL while the backend is Ready; shared on its own with the
// window's URL hooks.
using NavCell = SharedLocked<std::optional<std::string>>;

}  // namespace zentrel_desktop
