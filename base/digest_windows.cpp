// Windows only: digests through the system's CNG provider, since the Windows
// build has no OpenSSL.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "base/digest.hpp"
#include "base/fatal.hpp"

namespace base {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> cng_digest(LPCWSTR algorithm, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes a ULONG length, so feed large inputs in pieces.
  std::size_t offset = 0;
  while (ok && offset < bytes.size()) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - offset, 1U << 30));
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + offset), piece, 0));
    offset += piece;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(N), 0));
  if (hash != nullptr) {
    BCryptDestroyHash(hash);
  }
  if (alg != nullptr) {
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  if (!ok) {
    fatal("digest failed");
  }
  return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
  return cng_digest<20>(BCRYPT_SHA1_ALGORITHM, bytes);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  return cng_digest<32>(BCRYPT_SHA256_ALGORITHM, bytes);
}

}  // namespace base
