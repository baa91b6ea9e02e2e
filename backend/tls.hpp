#pragma once

#include <filesystem>
#include <memory>

#include "base/result.hpp"

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace zentrel_backend {

struct X509Free {
  void operator()(X509* cert) const;
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A certificate with its private key.
struct Identity {
  CertPtr cert;
  KeyPtr key;
};

// The backend's own certificate authority: loaded from ca-cert.pem and
// ca-key.pem in `dir` when both are there, otherwise created. A created CA is
// written there (the key readable by the user alone, the certificate last and
// atomically) unless `persist` is false. Fails on an OpenSSL or file error.
base::Result<Identity> load_or_create_ca(const std::filesystem::path& dir, bool persist);

// A fresh server certificate for 127.0.0.1, ::1 and localhost, signed by the CA.
base::Result<Identity> issue_server_identity(const Identity& ca);

}  // namespace zentrel_backend
