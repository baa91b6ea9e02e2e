#pragma once

// Whether the web engine would composite on a GPU or on a software rasteriser.
// On a software rasteriser (no GPU, Xvfb, many virtual machines and remote
// desktops) the engine's GL compositor redraws the whole window on every
// animation frame, which costs a core for as long as anything moves; drawing
// without the compositor costs a small part of that.

#include <optional>
#include <string>
#include <string_view>

namespace framework {

enum class GlRenderer { Hardware, Software, Unknown };

// What a look at the GL stack found; see probe_gl_renderer.
struct GlFacts {
  // LIBGL_ALWAYS_SOFTWARE asks Mesa for its software rasteriser.
  bool software_forced = false;
  // Whether EGL could list its devices at all.
  bool devices_listed = false;
  // Whether any GL device other than a software rasteriser exists.
  bool hardware_device = false;
  // The GL_RENDERER string of a context made on that device, when one could
  // be made.
  std::optional<std::string> renderer;
};

// True for the renderer strings of software rasterisers: Mesa's llvmpipe,
// softpipe and swrast (also behind zink as lavapipe), SwiftShader, and the
// Windows and macOS software renderers.
bool is_software_renderer(std::string_view renderer);

GlRenderer classify_gl(const GlFacts& facts);

// Looks at the GL stack the way the engine will use it; cheap when there is
// no GPU (no context is made then). Call it once, at start-up.
GlRenderer probe_gl_renderer();

enum class WebViewAcceleration {
  EngineDefault,  // the engine decides (composites on the GPU)
  Off,            // never composite with GL
};

WebViewAcceleration web_view_acceleration(GlRenderer renderer);

}  // namespace framework
