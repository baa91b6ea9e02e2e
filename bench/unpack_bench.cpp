// Whole-process benchmark driver for the backend unpack; the timing and the
// comparison with `zstd -d` live in unpack_bench.py.
//
//   unpack_bench unpack <frame.zst> <exe>   unpack the frame as the shell does
//   unpack_bench idle                       the same program doing nothing
//
// The frame is mapped, not read, so that it is paged in the way the embedded
// blob is paged in from the executable's read-only data.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>

#include "shell/backend_blob.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "idle") == 0) {
    return 0;
  }
  if (argc != 4 || std::strcmp(argv[1], "unpack") != 0) {
    std::fprintf(stderr, "usage: unpack_bench unpack <frame.zst> <exe> | unpack_bench idle\n");
    return 2;
  }
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  const auto result = zentrel_desktop::unpack_frame(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size), argv[3],
      zentrel_desktop::FramePages::Release);
  if (!result.ok()) {
    std::fprintf(stderr, "unpack failed: %s\n", result.error().text.c_str());
    return 1;
  }
  return 0;
}
