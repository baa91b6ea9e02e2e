#pragma once

#include <optional>
#include <string_view>

namespace zentrel_desktop {

// The web UI's colour theme, as the backend UI reports it; memory only.
enum class Theme { Light, Dark };
std::string_view to_string(Theme theme);
std::optional<Theme> parse_theme(std::string_view text);

}  // namespace zentrel_desktop
