#include "backend/tls_server.hpp"

#include <fmt/format.h>

#include <string>

#include "backend/log.hpp"
#include "backend/tls.hpp"

namespace zentrel_backend {

std::unique_ptr<httplib::Server> make_tls_server(const Config& config) {
  auto dir_of_ca = tls_dir();
  if (!dir_of_ca) {
    log_line("error: cannot resolve the cache directory for the CA");
    return nullptr;
  }
  std::string error;
  auto ca = load_or_create_ca(*dir_of_ca, config.test.write_ca, error);
  auto identity = ca ? issue_server_identity(*ca, error) : std::nullopt;
  if (!identity) {
    log_line(fmt::format("error: {}", error));
    return nullptr;
  }
  auto server = std::make_unique<httplib::SSLServer>(identity->cert.get(), identity->key.get());
  if (!server->is_valid()) {
    log_line("error: the TLS server cannot be set up");
    return nullptr;
  }
  return server;
}

}  // namespace zentrel_backend
