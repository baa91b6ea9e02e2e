#include "base/result.hpp"

// Result and Error are header-only; this source keeps the library non-empty on
// every platform.
namespace base {}
