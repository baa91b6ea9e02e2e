/*
 * Builds the HTTPS server step by step: find the CA directory, obtain the CA and a server
 * certificate signed by it, then hand certificate and key to httplib. A failure at any step is
 * logged and gives a null pointer.
 */
#include "backend/tls_server.hpp"

#include <fmt/format.h>

#include <string>

#include "backend/log.hpp"
#include "backend/tls.hpp"

namespace zentrel_backend {
namespace {

// The backend's CA and a server certificate it signs.
base::Result<Identity> server_identity(const std::filesystem::path& dir_of_ca, bool write_ca) {
  ZD_TRY_ASSIGN(auto ca, load_or_create_ca(dir_of_ca, write_ca));
  return issue_server_identity(ca);
}

}  // namespace

std::unique_ptr<httplib::Server> make_tls_server(const Config& config) {
  auto dir_of_ca = tls_dir();
  if (!dir_of_ca) {
    log_line("error: cannot resolve the cache directory for the CA");
    return nullptr;
  }
  auto identity = server_identity(*dir_of_ca, config.test.write_ca);
  if (!identity) {
    log_line(fmt::format("error: {}", identity.error().text));
    return nullptr;
  }
  auto server = std::make_unique<httplib::SSLServer>(identity->cert.get(), identity->key.get());
  // The constructor cannot return an error, so a certificate or key it could not use shows only
  // here.
  if (!server->is_valid()) {
    log_line("error: the TLS server cannot be set up");
    return nullptr;
  }
  return server;
}

}  // namespace zentrel_backend
