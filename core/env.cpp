/*
 * Filters environment lists for child processes. One pass first looks for APPDIR and a second one
 * judges each variable against it: by name, then piece by piece for path lists, and otherwise by
 * whether the value mentions the mount. What survives keeps its order. The step that prepares the
 * backend's variables is separate and does not depend on APPDIR.
 */
#include "core/env.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"

namespace zentrel_desktop_core {
namespace {

constexpr std::string_view kAppDir = "APPDIR";
constexpr std::string_view kFontconfigFile = "FONTCONFIG_FILE";
constexpr std::string_view kFontFilePrefix = "zentrel-desktop-fonts-";
// These go whatever their value is.
constexpr std::array<std::string_view, 4> kLauncherVars = {"OWD", "ARGV0", "APPDIR", "APPIMAGE"};
constexpr std::array<std::string_view, 6> kPathListVars = {"PATH",
                                                           "XDG_DATA_DIRS",
                                                           "LD_LIBRARY_PATH",
                                                           "GST_PLUGIN_PATH",
                                                           "GIO_EXTRA_MODULES",
                                                           "GST_PLUGIN_SYSTEM_PATH"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (n == name) {
      return true;
    }
  }
  return false;
}

bool is_separator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The last normal component of a path, as the platform's path type sees it:
// trailing separators and "." components do not count, and a path that ends
// in ".." or has no component has no file name.
std::optional<std::string_view> file_name(std::string_view path) {
  // "/tmp/a/./" gives "a": the empty and "." pieces never replace the last one found.
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) {
      ++i;
    }
    const std::string_view piece = path.substr(start, i - start);
    if (!piece.empty() && piece != ".") {
      last = piece;
    }
  }
  if (last && *last == "..") {
    return std::nullopt;
  }
  return last;
}

// Only the last component counts: "/tmp/zentrel-desktop-fonts-1" matches,
// "/tmp/zentrel-desktop-fonts-1/x" does not.
bool is_bundled_font_config(std::string_view value) {
  if (!base::is_valid_utf8(value)) {
    return false;
  }
  const auto name = file_name(value);
  return name && name->substr(0, kFontFilePrefix.size()) == kFontFilePrefix;
}

// Removes the pieces of a ':'-separated list that lie inside the mount.
// Nothing when no piece is left.
std::optional<std::string> strip_path_list(std::string_view value, std::string_view appdir,
                                           std::string_view prefix) {
  std::string kept;
  // Tracks whether a piece was kept, which the text cannot tell because a kept piece may be empty.
  // With the mount "/m", "/m/lib::/usr/lib" becomes ":/usr/lib".
  bool any = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    const std::string_view piece = value.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // The prefix ends in '/', so for the mount "/m" the piece "/m/bin" is inside but "/mnt/bin" is
    // not.
    const bool inside = piece == appdir || piece.substr(0, prefix.size()) == prefix;
    if (!inside) {
      if (any) {
        kept += ':';
      }
      kept += piece;
      any = true;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  if (!any) {
    return std::nullopt;
  }
  return kept;
}

// Looks for the mount path anywhere in the value, not just at its start. Without valid UTF-8 on
// both sides no comparison is made and the variable stays.
bool keep_by_general_rule(const EnvVar& var, std::string_view appdir, bool appdir_is_utf8) {
  if (!base::is_valid_utf8(var.value) || !appdir_is_utf8) {
    return true;
  }
  // An empty string is found in every value, so this agrees with the search below.
  if (appdir.empty()) {
    return false;
  }
  return var.value.find(appdir) == std::string::npos;
}

}  // namespace

EnvVars sanitize_env(EnvVars vars) {
  std::optional<std::string> appdir;
  for (const EnvVar& var : vars) {
    if (var.name == kAppDir) {
      appdir = var.value;
      break;
    }
  }
  // Without the variable there is no mount to compare with; an empty value still counts as set.
  if (!appdir) {
    return vars;
  }
  const std::string prefix = *appdir + "/";
  const bool appdir_is_utf8 = base::is_valid_utf8(*appdir);

  EnvVars out;
  out.reserve(vars.size());
  for (EnvVar& var : vars) {
    // Such a name cannot equal any name in the tables, so only the general rule applies.
    if (!base::is_valid_utf8(var.name)) {
      if (keep_by_general_rule(var, *appdir, appdir_is_utf8)) {
        out.push_back(std::move(var));
      }
      continue;
    }
    if (is_one_of(var.name, kLauncherVars)) {
      continue;
    }
    // A font configuration with another file name falls through to the general rule and is still
    // dropped if it mentions the mount.
    if (var.name == kFontconfigFile && is_bundled_font_config(var.value)) {
      continue;
    }
    if (is_one_of(var.name, kPathListVars)) {
      if (!base::is_valid_utf8(var.value)) {
        out.push_back(std::move(var));
        continue;
      }
      auto stripped = strip_path_list(var.value, *appdir, prefix);
      // A list with no piece left is removed altogether instead of being passed on empty.
      if (stripped) {
        var.value = std::move(*stripped);
        out.push_back(std::move(var));
      }
      continue;
    }
    if (keep_by_general_rule(var, *appdir, appdir_is_utf8)) {
      out.push_back(std::move(var));
    }
  }
  return out;
}

EnvVars sidecar_env(EnvVars vars) {
  EnvVars out;
  out.reserve(vars.size() + 1);
  for (EnvVar& var : vars) {
    // An inherited ZENTREL_NO_OPEN is removed too, so the name occurs once, with the value set
    // below.
    if (var.name != "ZENTREL_WEB_TOKEN" && var.name != "ZENTREL_NO_OPEN") {
      out.push_back(std::move(var));
    }
  }
  out.push_back({.name = "ZENTREL_NO_OPEN", .value = "1"});
  return out;
}

}  // namespace zentrel_desktop_core
