// Windows only: this build of the stand-in backend has no TLS (OpenSSL is
// not built for Windows here); `tls: true` makes it fail to start.
#include "backend/log.hpp"
#include "backend/tls_server.hpp"

namespace zentrel_backend {

std::unique_ptr<httplib::Server> make_tls_server(const Config& /*config*/) {
  log_line("error: this build of zentrel has no TLS");
  return nullptr;
}

}  // namespace zentrel_backend
