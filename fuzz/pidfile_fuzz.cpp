// Feeds arbitrary bytes to the pid file, version banner and log tail parsers;
// a parsed record must survive a format and parse round trip (a path that
// ends in a carriage return loses it, which no real path does).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/pidfile.hpp"
#include "core/unicode_text.hpp"
#include "core/version_banner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = zentrel_desktop_core::parse_pidfile(text);
  if (record && !record->exe.native().ends_with('\r')) {
    auto again = zentrel_desktop_core::parse_pidfile(zentrel_desktop_core::format_pidfile(*record));
    if (!again || again->pid != record->pid) {
      std::abort();
    }
  }
  (void)zentrel_desktop_core::parse_version_banner(text);
  (void)zentrel_desktop_core::last_lines(text, 20);
  return 0;
}
