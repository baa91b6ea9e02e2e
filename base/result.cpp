/*
 * Sorts a system error code into the kinds callers may act on. Comparing with std::errc conditions
 * lets equivalent platform codes match; anything unlisted becomes Other.
 */
#include "base/result.hpp"

namespace base {

ErrorKind error_kind(const std::error_code& code) {
  if (code == std::errc::no_such_file_or_directory) {
    return ErrorKind::NotFound;
  }
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return ErrorKind::PermissionDenied;
  }
  if (code == std::errc::file_exists) {
    return ErrorKind::AlreadyExists;
  }
  if (code == std::errc::timed_out) {
    return ErrorKind::TimedOut;
  }
  return ErrorKind::Other;
}

}  // namespace base
