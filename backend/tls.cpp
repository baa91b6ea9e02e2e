/*
 * Makes the certificates with which the backend serves HTTPS on the loopback addresses.
 * load_or_create_ca supplies a CA, read from disk or newly made, and issue_server_identity uses it
 * to sign a certificate for a fresh key. Both build theirs through make_cert, which signs with its
 * own key when it gets no issuer. Only the CA is written to disk here, and only when persist is
 * set. Failures while building a certificate carry the text of a queued OpenSSL error.
 */
#include "backend/tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "backend/config.hpp"

namespace zentrel_backend {

void X509Free::operator()(X509* cert) const { X509_free(cert); }
void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

// The longest lifetime used here, 3650 days, comes to 315360000 seconds, which fits a 32-bit long.
constexpr long kDay = 24L * 60 * 60;

// Takes the oldest error off the OpenSSL queue, so stale entries would give a misleading text.
// With an empty queue nothing follows the colon.
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  char buffer[256] = {};
  if (code != 0) {
    ERR_error_string_n(code, buffer, sizeof buffer);
  }
  return std::string(what) + ": " + buffer;
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) {
    return false;
  }
  // The certificate stores a copy, appended at the end because of -1, so the extension is freed
  // here whether or not this succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return false;
  }
  // The bytes are read with the highest first, so clearing this bit, as in 0xff to 0x7f, leaves
  // 127 random bits.
  bytes[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

bool set_name(X509_NAME* name, const char* common_name) {
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name);
  const auto* org = reinterpret_cast<const unsigned char*>("Zentrel");
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1;
}

// A certificate with the common name, valid from an hour ago for `days`,
// signed by `issuer` (itself when absent).
base::Result<Identity> make_cert(const char* common_name, long days, const Identity* issuer,
                                 const char* const* extensions) {
  Identity made{CertPtr(X509_new()), KeyPtr(EVP_EC_gen("P-256"))};
  if (!made.cert || !made.key) {
    return base::make_error(openssl_error("creating a key"));
  }
  X509* cert = made.cert.get();
  // Without an issuer the certificate names itself as issuer and is signed with its own key.
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : made.key.get();
  // Version 2 stands for X.509 v3, which extensions require. The subject is set before the issuer
  // name, because a self-signed certificate copies its own subject there.
  bool ok = X509_set_version(cert, 2) == 1 && set_random_serial(cert) &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), days * kDay) != nullptr &&
            X509_set_pubkey(cert, made.key.get()) == 1 &&
            set_name(X509_get_subject_name(cert), common_name) &&
            X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) == 1;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets "hash" work on the public key set above and "keyid" read the key identifier
  // of the issuer.
  X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
  // The list holds pairs of name and value and ends with nullptr. The CA list has three pairs, so
  // the loop stops at index 6; a name without its value would make it step over the end.
  for (const char* const* ext = extensions; ok && *ext != nullptr; ext += 2) {
    ok = add_extension(cert, &ctx, OBJ_txt2nid(ext[0]), ext[1]);
  }
  // Signing comes last because the signature covers all the fields and extensions.
  if (!ok || X509_sign(cert, signer, EVP_sha256()) == 0) {
    return base::make_error(openssl_error("building a certificate"));
  }
  return made;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the PEM is not encrypted and load_ca can read it without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// A missing file, unreadable PEM and a key that does not fit all give nullopt, upon which the
// caller makes a new CA and replaces the files.
std::optional<Identity> load_ca(const std::filesystem::path& dir) {
  auto cert_pem = read_text(dir / "ca-cert.pem");
  auto key_pem = read_text(dir / "ca-key.pem");
  if (!cert_pem || !key_pem) {
    return std::nullopt;
  }
  // The BIOs read straight from the two strings, which must therefore outlive them.
  BIO* cert_bio = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size()));
  Identity ca{CertPtr(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr)),
              KeyPtr(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr))};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  // The pair check catches files from different runs, such as a new key beside an old certificate
  // after a stop between the two writes.
  if (!ca.cert || !ca.key || X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
    // Leftover parse errors would otherwise show up in the message of a later, unrelated failure.
    ERR_clear_error();
    return std::nullopt;
  }
  return ca;
}

}  // namespace

base::Result<Identity> load_or_create_ca(const std::filesystem::path& dir, bool persist) {
  if (persist) {
    if (auto ca = load_ca(dir)) {
      return std::move(*ca);
    }
  }
  static const char* const kCaExtensions[] = {"basicConstraints",
                                              "critical,CA:TRUE",
                                              "keyUsage",
                                              "critical,keyCertSign,cRLSign",
                                              "subjectKeyIdentifier",
                                              "hash",
                                              nullptr};
  ZD_TRY_ASSIGN(auto ca, make_cert("Zentrel Local CA", 3650, nullptr, kCaExtensions));
  if (!persist) {
    return ca;
  }
  // The key goes first: a certificate on disk always has its key beside it.
  if (!write_file_atomic(dir / "ca-key.pem", to_pem(ca.key.get()), true) ||
      !write_file_atomic(dir / "ca-cert.pem", to_pem(ca.cert.get()))) {
    return base::make_error("cannot write the CA files in " + dir.string());
  }
  return ca;
}

base::Result<Identity> issue_server_identity(const Identity& ca) {
  static const char* const kServerExtensions[] = {"basicConstraints",
                                                  "critical,CA:FALSE",
                                                  "keyUsage",
                                                  "critical,digitalSignature,keyEncipherment",
                                                  "extendedKeyUsage",
                                                  "serverAuth",
                                                  "subjectAltName",
                                                  "IP:127.0.0.1,IP:::1,DNS:localhost",
                                                  "subjectKeyIdentifier",
                                                  "hash",
                                                  "authorityKeyIdentifier",
                                                  "keyid",
                                                  nullptr};
  // Clients match the address or host against the subjectAltName entries, so another name for the
  // server has to be added there. The "keyid" entry relies on the subjectKeyIdentifier of the CA.
  return make_cert("127.0.0.1", 397, &ca, kServerExtensions);
}

}  // namespace zentrel_backend
