#pragma once

#include <string_view>

namespace zentrel_backend {

// Writes one line to standard output at once: the shell keeps standard output
// in its session log and shows its tail when the backend ends by itself.
void log_line(std::string_view line);

}  // namespace zentrel_backend
