#pragma once

#include <string_view>

namespace base {

// A broken invariant: writes "fatal: <message>" to standard error and ends
// the program at once, without unwinding.
[[noreturn]] void fatal(std::string_view message);

}  // namespace base
