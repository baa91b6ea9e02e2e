/*
 * Turns the facts gathered about the GL stack into a verdict on the renderer, and that verdict
 * into the web view's acceleration setting. Nothing here calls GL itself; the probe fills in the
 * facts first.
 */
#include "framework/rendering.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"

namespace framework {

bool is_software_renderer(std::string_view renderer) {
  const std::string lower = base::ascii_lower(renderer);
  // Entries must be lower case, since they are searched for in the lowered string: "llvmpipe
  // (LLVM, 256 bits)" contains the first.
  constexpr std::array<std::string_view, 9> kSoftware = {"llvmpipe",
                                                         "softpipe",
                                                         "swrast",
                                                         "software rasterizer",
                                                         "lavapipe",
                                                         "swiftshader",
                                                         "gdi generic",
                                                         "basic render driver",
                                                         "apple software renderer"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

GlRenderer classify_gl(const GlFacts& facts) {
  if (facts.software_forced) {
    return GlRenderer::Software;
  }
  // Tested before hardware_device, which is also false when nothing could be listed; the other
  // order would report Software instead of Unknown.
  if (!facts.devices_listed) {
    return GlRenderer::Unknown;
  }
  if (!facts.hardware_device) {
    return GlRenderer::Software;
  }
  if (!facts.renderer) {
    return GlRenderer::Unknown;
  }
  return is_software_renderer(*facts.renderer) ? GlRenderer::Software : GlRenderer::Hardware;
}

WebViewAcceleration web_view_acceleration(GlRenderer renderer) {
  // Unknown keeps the engine's default, so only a positive finding turns GL off.
  return renderer == GlRenderer::Software ? WebViewAcceleration::Off
                                          : WebViewAcceleration::EngineDefault;
}

}  // namespace framework
