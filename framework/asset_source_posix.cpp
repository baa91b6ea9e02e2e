// POSIX only: the nonce source of the asset server.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "framework/asset_source.hpp"

namespace framework {

// Bytes are shifted in from the left, so the first one read ends up most significant: 01 then 02
// gives 0x0102.
base::Result<std::uint64_t> random_nonce() {
  unsigned char bytes[8];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from got until the whole array is filled.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::make_error(std::string("random generator failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t value = 0;
  for (unsigned char b : bytes) {
    value = (value << 8) | b;
  }
  return value;
}

}  // namespace framework
