#pragma once

#include "framework/src/app.hpp"

namespace zentrel_desktop {

// Starts the self-update thread in builds that can update themselves.
void start_updater(const framework::AppHandle& app);

}  // namespace zentrel_desktop
