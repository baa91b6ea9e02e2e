// POSIX only: digests through OpenSSL, which the Windows build does not have.
#include <openssl/evp.h>

#include "base/digest.hpp"
#include "base/fatal.hpp"

namespace base {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> evp_digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure or a broken library.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    fatal("digest failed");
  }
  return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> bytes) { return evp_digest<20>(EVP_sha1(), bytes); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  return evp_digest<32>(EVP_sha256(), bytes);
}

}  // namespace base
