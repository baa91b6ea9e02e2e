#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/acl.hpp"

namespace zentrel_desktop {

// The seven page commands of the shell, by name.
const std::vector<std::string>& page_commands();

// "local-pages" (the built-in status page) and "remote-web" (the backend's
// web UI on port 7823 of the loopback), in grant order.
std::vector<framework::Capability> capabilities();

// The shell's own manifest "__app-acl__" and the framework's facility
// manifests.
framework::ManifestMap permission_manifests();

// The resolved table and the authority over it. Fails only when a built-in
// pattern does not parse, which stops the program while the context is made.
base::Result<framework::AccessAuthority> access_authority();

}  // namespace zentrel_desktop
