/*
 * Verifies a server's certificate chain with OpenSSL against a given set of anchors. The PEM texts
 * become owned X509 objects: the anchors fill a fresh store, the first presented certificate is
 * the one checked, and the others only help to build a path. Purpose and host are set on the
 * context before the verification runs, since it reads them from there. Each failure is returned
 * as a PermissionDenied error with its reason.
 */
#include "framework/tls_chain.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <memory>

namespace framework {
namespace {

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  // Frees the stack and drops one reference on every certificate in it.
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Every certificate of a PEM text, in order.
std::vector<Owned<X509>> read_certificates(std::string_view pem) {
  std::vector<Owned<X509>> out;
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return out;
  }
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(cert);
  }
  // The loop ends on the "no more PEM data" error; it says nothing here.
  ERR_clear_error();
  return out;
}

base::Error refused(std::string text) {
  return base::make_error(std::move(text), base::ErrorKind::PermissionDenied);
}

}  // namespace

base::Result<void> verify_server_chain(const std::vector<std::string>& chain_pem,
                                       std::string_view anchors_pem, std::string_view host) {
  auto anchors = read_certificates(anchors_pem);
  if (anchors.empty()) {
    return refused("the CA file holds no certificate");
  }
  Owned<X509_STORE> store(X509_STORE_new());
  for (const auto& anchor : anchors) {
    X509_STORE_add_cert(store.get(), anchor.get());
  }
  std::vector<Owned<X509>> presented;
  for (const auto& pem : chain_pem) {
    auto certs = read_certificates(pem);
    for (auto& cert : certs) {
      presented.push_back(std::move(cert));
    }
  }
  if (presented.empty()) {
    return refused("the server presented no certificate");
  }
  Owned<STACK_OF(X509)> intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < presented.size(); ++i) {
    // The push takes no reference, yet the stack's deleter drops one; without this the
    // certificates would be freed twice, here and by `presented`.
    X509_up_ref(presented[i].get());
    sk_X509_push(intermediates.get(), presented[i].get());
  }
  // Declared last and so freed first, because the context only borrows the store, the certificate
  // and the stack.
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), presented.front().get(),
                                  intermediates.get()) != 1) {
    return refused("cannot set up the certificate check");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string name(host);
  const bool named = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1 ||
                     X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
  ERR_clear_error();
  if (!named) {
    return refused(fmt::format("cannot check a certificate for the host {}", name));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return refused(X509_verify_cert_error_string(error));
  }
  return base::ok();
}

}  // namespace framework
