#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace framework {

// Checks a certificate chain that a server presented, the server's own
// certificate first, against the roots in `anchors_pem` alone (the system's
// roots play no part): the chain must lead to one of them, every certificate
// must be valid now, the server's must be fit for a TLS server and name
// `host` (an IP address or a DNS name). A certificate of the anchors file
// that is not a self-signed root does not count as a trust anchor by itself.
// The error text says why the chain failed.
base::Result<void> verify_server_chain(const std::vector<std::string>& chain_pem,
                                       std::string_view anchors_pem, std::string_view host);

}  // namespace framework
