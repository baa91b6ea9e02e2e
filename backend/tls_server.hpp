#pragma once

#include <httplib.h>

#include <memory>

#include "backend/config.hpp"

namespace zentrel_backend {

// The HTTPS server, with a certificate issued by the backend's own CA;
// nothing, with the reason logged, when it cannot be set up.
std::unique_ptr<httplib::Server> make_tls_server(const Config& config);

}  // namespace zentrel_backend
