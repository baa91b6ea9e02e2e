// The default window icon. Kept apart from context.cpp because the logging
// facility's header and the asset source's header cannot share a unit yet.
#include <cstdint>
#include <span>

#include "framework/log.hpp"
#include "shell/context.hpp"

// The window icon PNG, pulled in by the assembler rather than spelled out as
// an array; ZD_WINDOW_ICON_PNG is its path.
asm(".section .rodata.zd_window_icon,\"a\"\n"
    ".globl zd_window_icon_start\n"
    ".globl zd_window_icon_end\n"
    "zd_window_icon_start:\n"
    ".incbin \"" ZD_WINDOW_ICON_PNG
    "\"\n"
    "zd_window_icon_end:\n"
    ".previous\n");

extern "C" {
extern const std::uint8_t zd_window_icon_start[];
extern const std::uint8_t zd_window_icon_end[];
}

namespace zentrel_desktop {

namespace {

// Linux has no large-icon metric; this is the size Windows reports by default.
constexpr int kLargeIconMetric = 32;

}  // namespace

std::uint32_t large_icon_side(int metric) {
  return metric < 1 ? 32U : static_cast<std::uint32_t>(metric);
}

std::optional<framework::RgbaImage> load_default_window_icon() {
  const std::span<const std::uint8_t> png(
      zd_window_icon_start, static_cast<std::size_t>(zd_window_icon_end - zd_window_icon_start));
  const std::uint32_t side = large_icon_side(kLargeIconMetric);
  auto icon = framework::decode_icon(png, side, side);
  if (!icon.ok()) {
    framework::log_at(framework::LogLevel::Warn, "framework::image",
                      "failed to load the default window icon from the application icon "
                      "resource: {}",
                      icon.error().text);
    return std::nullopt;
  }
  return std::move(*icon);
}

}  // namespace zentrel_desktop
