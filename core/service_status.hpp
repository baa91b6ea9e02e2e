#pragma once

namespace zentrel_desktop_core {

struct CommandOutput;

// Whether the answer of `service status` says the old service is installed.
bool old_service_installed(const CommandOutput& output);

}  // namespace zentrel_desktop_core
