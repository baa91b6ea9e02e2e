/*
 * Checks the digests against known vectors and Base64 in both directions. Each valid Base64 case
 * is decoded, compared as text and encoded again, so one table covers both functions. Invalid
 * input must come back as an InvalidData error with an exact message that names the length or the
 * offset at fault.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Digest, KnownVectors) {
  EXPECT_EQ(base::hex_upper(base::sha1("")), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(base::hex_lower(base::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(base::hex_lower(base::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::hex_lower(base::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, DecodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/8=", "\xfb\xff"},
  };
  for (const auto& [encoded, decoded] : cases) {
    auto result = base::base64_decode(encoded);
    ASSERT_TRUE(result.ok()) << encoded << ": " << result.error().text;
    EXPECT_EQ(as_text(*result), decoded) << encoded;
    // The copy gives the expected text a pointer and a length, which the byte span for the encoder
    // is built from.
    std::string plain = decoded;
    EXPECT_EQ(base::base64_encode(
                  std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())),
              encoded);
  }
}

TEST(Base64, RejectsWhatIsNotStrictBase64) {
  // The length is judged first, so "Zg=" is reported for its 3 characters and not for its padding.
  // Stray bits are those of the last symbol that fill no whole byte. In "Zh==", 'h' is 33, binary
  // 100001; its top two bits complete the byte and the low four, 0001, must be zero. 'g', 32, is
  // the symbol that fits there. In "Zm9=", '9' is 61 and its low two bits, 01, are left over.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "invalid length 2: not a multiple of 4"},    // padding missing
      {"Zm9", "invalid length 3: not a multiple of 4"},   // padding missing
      {"Zg=", "invalid length 3: not a multiple of 4"},   // padding short
      {"Zm9v!A==", "invalid symbol '!' at offset 4"},     // outside the alphabet
      {"Zm9v-_==", "invalid symbol '-' at offset 4"},     // URL-safe alphabet
      {"Zm 9v", "invalid symbol byte 0x20 at offset 2"},  // white space is the caller's job
      {"Z===", "invalid padding at offset 1"},            // too much padding
      {"====", "invalid padding at offset 0"},
      {"Zg==Zg==", "invalid symbol '=' at offset 2"},  // padding in the middle
      {"Zh==", "invalid last symbol 'h' at offset 1: stray bits"},
      {"Zm9=", "invalid last symbol '9' at offset 2: stray bits"},
  };
  for (const auto& [encoded, error] : cases) {
    auto result = base::base64_decode(encoded);
    ASSERT_FALSE(result.ok()) << encoded;
    EXPECT_EQ(result.error().text, error) << encoded;
    EXPECT_EQ(result.error().kind, base::ErrorKind::InvalidData);
  }
}

}  // namespace
