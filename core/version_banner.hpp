#pragma once

#include <optional>
#include <string_view>

#include "base/semver.hpp"

namespace zentrel_desktop_core {

// The version of a "zentrel <semver>" first line of `--version` output.
std::optional<base::SemVer> parse_version_banner(std::string_view stdout_text);

}  // namespace zentrel_desktop_core
