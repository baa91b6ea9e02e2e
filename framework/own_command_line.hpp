#pragma once

#include <string>
#include <vector>

namespace framework::detail {

// The arguments this process was started with, the program first.
std::vector<std::string> own_command_line();

}  // namespace framework::detail
