#pragma once

#include <optional>
#include <string_view>

namespace base {

// The reason phrase of an HTTP status code ("Service Unavailable" for 503);
// nothing for a code that has none.
std::optional<std::string_view> http_reason_phrase(int status);

}  // namespace base
