// Feeds arbitrary text as config.yaml; whatever it reads, the URLs built from
// the target must parse.
#include <cstdint>
#include <string>

#include "core/web_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zentrel_desktop_core::WebTarget target = zentrel_desktop_core::WebTarget::load(text);
  (void)zentrel_desktop_core::ui_url(target);
  (void)zentrel_desktop_core::notify_stream_url(target);
  (void)zentrel_desktop_core::commands_url(target);
  (void)zentrel_desktop_core::SocketAddr::parse(text);
  return 0;
}
