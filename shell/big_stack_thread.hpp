#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace zentrel_desktop {

// Runs `body` on a new thread with the given stack size and name, and waits
// for it to end.
base::Result<void> run_on_big_stack_thread(const std::string& name, std::size_t stack_bytes,
                                           std::function<void()> body);

// Names the calling thread (at most 15 characters are kept).
void set_current_thread_name(const std::string& name);

}  // namespace zentrel_desktop
