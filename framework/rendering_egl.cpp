// The GL probe through EGL, as the web engine on Linux uses it.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/rendering.hpp"

namespace framework {
namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER, without pulling in a GL header
using GetString = const unsigned char* (*)(unsigned);

// Compares whole space-separated words, because a substring search would also accept a longer name
// that merely contains this one: looking for "EGL_A" in "EGL_AB EGL_C" finds nothing. A null list,
// as a failed query returns, holds no extensions.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) {
    return false;
  }
  for (std::string_view rest = list; !rest.empty();) {
    const auto end = rest.find(' ');
    if (rest.substr(0, end) == name) {
      return true;
    }
    // The last word has no space after it. Going on would compute npos + 1, which wraps to 0, and
    // the loop would never end.
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The GL_RENDERER of a context made on the device, without any surface.
std::optional<std::string> renderer_of(EGLDeviceEXT device) {
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_display == nullptr) {
    return std::nullopt;
  }
  EGLDisplay display = get_display(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
  if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) == EGL_FALSE) {
    return std::nullopt;
  }
  std::optional<std::string> renderer;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  // The context is made without a config and made current without a surface, so both extensions
  // are needed. If one is absent the renderer stays empty, which classify_gl reports as Unknown.
  if (has_extension(extensions, "EGL_KHR_no_config_context") &&
      has_extension(extensions, "EGL_KHR_surfaceless_context") &&
      eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE) {
    const std::array<EGLint, 3> attributes = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context =
        eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes.data());
    if (context != EGL_NO_CONTEXT) {
      auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
      if (get_string != nullptr &&
          eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE) {
        if (const unsigned char* text = get_string(kGlRenderer); text != nullptr) {
          // Copied now, because the text belongs to the GL implementation and the context is
          // destroyed below.
          renderer = std::string(reinterpret_cast<const char*>(text));
        }
        // EGL puts off destroying a context that is still current, so it is released first.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  // Drops the thread's remaining EGL state, including the API bound above.
  eglReleaseThread();
  return renderer;
}

// Anything but unset, empty, "0" or "false" counts as true; the comparison is case-sensitive, so
// "FALSE" is true.
bool env_true(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0 &&
         std::strcmp(value, "false") != 0;
}

}  // namespace

GlRenderer probe_gl_renderer() {
  GlFacts facts;
  facts.software_forced = env_true("LIBGL_ALWAYS_SOFTWARE");
  if (facts.software_forced) {
    return classify_gl(facts);
  }
  auto query_devices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  std::array<EGLDeviceEXT, 16> devices{};
  EGLint count = 0;
  // On failure devices_listed is still false, so the answer is Unknown.
  if (query_devices == nullptr || query_device_string == nullptr ||
      query_devices(static_cast<EGLint>(devices.size()), devices.data(), &count) == EGL_FALSE) {
    return classify_gl(facts);
  }
  facts.devices_listed = true;
  // Mesa lists its software rasteriser as a device of its own; a machine
  // without a GPU has only that one, and then no context is needed.
  for (EGLint i = 0; i < count; ++i) {
    // Only the first device without the software extension is examined, even if no context can be
    // made on it.
    if (!has_extension(query_device_string(devices[i], EGL_EXTENSIONS),
                       "EGL_MESA_device_software")) {
      facts.hardware_device = true;
      facts.renderer = renderer_of(devices[i]);
      break;
    }
  }
  return classify_gl(facts);
}

}  // namespace framework
