#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {

void fatal(std::string_view message) {
  // No allocation: the invariant that broke may be the heap's.
  std::fputs("fatal: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
