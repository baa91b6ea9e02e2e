#pragma once

#include <string>
#include <vector>

namespace framework {

// The page scripts of the framework and its plug-ins, in the order in which
// they must run: the page API (window.zentrelDesktop with core.invoke), then
// those of the dialog, log, notification, opener, updater and window-state
// plug-ins. Each plug-in script does nothing unless the page API exists.
const std::vector<std::string>& global_api_scripts();

// The script of the isolated world that carries page calls to the shell; the
// window injects it into the top-level frame only.
const std::string& bridge_script();

}  // namespace framework
