#pragma once

#include "framework/app_context.hpp"

namespace zentrel_desktop {

// Builds the application context from the embedded pages on a thread with an
// 8 MiB stack and waits for it. When building fails, one line goes to
// standard error and the process ends with status 101.
framework::AppContext create_context_on_own_thread();

}  // namespace zentrel_desktop
