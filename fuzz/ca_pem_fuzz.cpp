// Feeds arbitrary text as the CA file; a parsed certificate has a 40-digit
// upper-case thumbprint.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ca_trust.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ca = zentrel_desktop_core::parse_ca_pem("/tmp/ca-cert.pem", text);
  if (ca.ok()) {
    if (ca->thumbprint.size() != 40) {
      std::abort();
    }
    for (char c : ca->thumbprint) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
        std::abort();
      }
    }
  }
  return 0;
}
