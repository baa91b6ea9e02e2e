#pragma once

#include <string>
#include <vector>

namespace zentrel_desktop_core {

// One environment variable. In the start-up snapshot both strings are the
// operating system's own bytes (WTF-8 of the wide strings on Windows) and need
// not be valid UTF-8; every comparison here is byte for byte.
struct EnvVar {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// Variables in the order the operating system lists them.
using EnvVars = std::vector<EnvVar>;

// The start-up snapshot: when an AppImage launcher ran us (APPDIR is set),
// drops the launcher's own variables and every entry that points into its
// mount, so that the children we start do not run against the mount's
// libraries. Without APPDIR the input comes back unchanged.
EnvVars sanitize_env(EnvVars vars);

// The backend's own variables, laid over the snapshot at each launch: the
// current environment without ZENTREL_WEB_TOKEN, with ZENTREL_NO_OPEN=1 last.
EnvVars sidecar_env(EnvVars vars);

}  // namespace zentrel_desktop_core
