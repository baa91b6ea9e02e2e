/*
 * Table-driven checks of how the program decides whether a web view may use the GPU. The path has
 * three steps: a renderer string is judged software or not, a set of facts about the machine
 * becomes a GlRenderer, and that value picks the acceleration setting. Each step is tested on its
 * own with plain values, so neither a display nor a GPU is needed.
 */
#include "framework/rendering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framework {
namespace {

TEST(Rendering, RendererStringsTellSoftwareFromGpu) {
  struct Case {
    std::string renderer;
    bool software;
  };
  // The rows rule out simpler matching. "LLVMPIPE" needs a match that ignores case, while the AMD
  // and SVGA3D strings contain "LLVM" and must still count as hardware, so that word alone may not
  // decide.
  const std::vector<Case> cases = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"zink (lavapipe)", true},
      {"Google SwiftShader", true},
      {"GDI Generic", true},
      {"Microsoft Basic Render Driver", true},
      {"Apple Software Renderer", true},
      {"LLVMPIPE", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) Xe Graphics)", false},
      {"SVGA3D; build: RELEASE;  LLVM;", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
  }
}

TEST(Rendering, AccelerationGoesOffOnlyOnSoftware) {
  struct Case {
    GlFacts facts;
    GlRenderer renderer;
  };
  // The forced row names a real GPU and still expects Software, so the flag outranks the renderer
  // string.
  const std::vector<Case> cases = {
      // No GPU at all: only the software rasteriser is listed.
      {{.devices_listed = true, .hardware_device = false, .renderer = std::nullopt},
       GlRenderer::Software},
      {{.software_forced = true,
        .devices_listed = true,
        .hardware_device = true,
        .renderer = "Mesa Intel(R) Arc(tm) A770"},
       GlRenderer::Software},
      {{.devices_listed = true, .hardware_device = true, .renderer = "AMD Radeon Pro W6800"},
       GlRenderer::Hardware},
      // A virtual GPU without 3D support falls back to the rasteriser.
      {{.devices_listed = true, .hardware_device = true, .renderer = "llvmpipe (LLVM 15.0.6)"},
       GlRenderer::Software},
      // Nothing could be learnt: leave the engine to decide.
      {{.devices_listed = true, .hardware_device = true, .renderer = std::nullopt},
       GlRenderer::Unknown},
      {{}, GlRenderer::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_gl(c.facts), c.renderer);
  }
  EXPECT_EQ(web_view_acceleration(GlRenderer::Software), WebViewAcceleration::Off);
  EXPECT_EQ(web_view_acceleration(GlRenderer::Hardware), WebViewAcceleration::EngineDefault);
  // Unknown shares the result of Hardware: only a definite Software turns acceleration off.
  EXPECT_EQ(web_view_acceleration(GlRenderer::Unknown), WebViewAcceleration::EngineDefault);
}

}  // namespace
}  // namespace framework
