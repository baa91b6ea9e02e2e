// Windows only: the platform's name of the backend executable.
#include "install.hpp"

namespace zentrel_desktop_core {

const std::string_view BACKEND_EXE_NAME = "zentrel.exe";

}  // namespace zentrel_desktop_core
