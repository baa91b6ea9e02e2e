/*
 * Turns a theme into its text and back; only the exact lowercase words "light" and "dark" parse.
 */
#include "shell/theme.hpp"

namespace zentrel_desktop {

std::string_view to_string(Theme theme) { return theme == Theme::Light ? "light" : "dark"; }

std::optional<Theme> parse_theme(std::string_view text) {
  if (text == "light") {
    return Theme::Light;
  }
  if (text == "dark") {
    return Theme::Dark;
  }
  return std::nullopt;
}

}  // namespace zentrel_desktop
