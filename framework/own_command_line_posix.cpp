// POSIX only: the command line comes from /proc.
#include <fstream>
#include <iterator>

#include "framework/own_command_line.hpp"

namespace framework::detail {

// Each argument in that file ends with a null byte: "app\0-v\0" gives "app" and "-v". Empty
// arguments are kept, and an unreadable file gives an empty list.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

}  // namespace framework::detail
