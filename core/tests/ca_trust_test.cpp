#include "core/ca_trust.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/sys.hpp"

namespace zentrel_desktop_core {
namespace {

// Two throw-away self-signed certificates; their SHA-1 fingerprints come
// from `openssl x509 -fingerprint -sha1`.
const std::string kFirstPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBizCCATGgAwIBAgIUfmuHiPTVE9NzprhjKrn4+y5ERHkwCgYIKoZIzj0EAwIw\n"
    "GzEZMBcGA1UEAwwQWmVudHJlbCBMb2NhbCBDQTAeFw0yNjEyMjAxOTE3MDRaFw0z\n"
    "NjEyMTcxOTE3MDRaMBsxGTAXBgNVBAMMEFplbnRyZWwgTG9jYWwgQ0EwWTATBgcq\n"
    "hkjOPQIBBggqhkjOPQMBBwNCAAR/BiddlXx4OruegL79gQwk0BJAxSIfeyGlKQq2\n"
    "eQnqR5NE5k6p2vmM8AuCswPLHn95JRHqlsTvC/BZof4HOfmCo1MwUTAdBgNVHQ4E\n"
    "FgQUyj1EOkmcHBU7EXiOGAK08EZVx84wHwYDVR0jBBgwFoAUyj1EOkmcHBU7EXiO\n"
    "GAK08EZVx84wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEA8nMq\n"
    "0dPQCimzu5/IdHoE1GgropIf9BBXuegssDcMNWQCIAQ3M97IUapBW3bOSuqxDL9k\n"
    "AaQT6qgqvD1CIUnDubTF\n"
    "-----END CERTIFICATE-----\n";
const std::string kFirstThumbprint = "E06A1EDE4CB3ED7CFF0AC363113EF9381E53CEAD";
const std::string kSecondPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdTCCARugAwIBAgIUIiX8NRnVOyoymMUCJhyZkG5PUMUwCgYIKoZIzj0EAwIw\n"
    "EDEOMAwGA1UEAwwFT3RoZXIwHhcNMjYxMjIwMTkxNzA0WhcNMzYxMjE3MTkxNzA0\n"
    "WjAQMQ4wDAYDVQQDDAVPdGhlcjBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABEep\n"
    "h3A1bCCzTY3T2JPi6xrt3v1JtZEFucLFAgWzQIyRONHRaUYd8FTLzPBx5B7LCC39\n"
    "4bgHKpHop9w+lYwbNkyjUzBRMB0GA1UdDgQWBBTwbDiGk/ZIQEaSlFxIwAL4wwP7\n"
    "7TAfBgNVHSMEGDAWgBTwbDiGk/ZIQEaSlFxIwAL4wwP77TAPBgNVHRMBAf8EBTAD\n"
    "AQH/MAoGCCqGSM49BAMCA0gAMEUCIHxEjuLstKVE11PwF4SPT6iqzqVmkiNSuUIy\n"
    "d1XEAdJRAiEAgSS5Epy/ykC4JaNL0GYp5QoU0qSdty1ZkljMSfJk3u8=\n"
    "-----END CERTIFICATE-----\n";

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

TEST(ParseCaPem, ThumbprintOfTheFirstBlock) {
  const std::pair<const char*, std::string> cases[] = {
      {"one certificate", kFirstPem},
      {"two certificates", kFirstPem + kSecondPem},
      {"text around", "Bag Attributes\n  friendlyName: ca\n" + kFirstPem + "trailer\n"},
      {"carriage returns", crlf(kFirstPem)},
      {"Unicode white space in the body", "-----BEGIN CERTIFICATE-----\xE2\x80\xA8" +
                                              kFirstPem.substr(28, 30) + "\xC2\xA0\xE3\x80\x80" +
                                              kFirstPem.substr(58)},
  };
  for (const auto& [name, text] : cases) {
    auto ca = parse_ca_pem("/home/u/.cache/zentrel/tls/ca-cert.pem", text);
    ASSERT_TRUE(ca.ok()) << name << ": " << ca.error().text;
    EXPECT_EQ(ca->thumbprint, kFirstThumbprint) << name;
    EXPECT_EQ(ca->path, "/home/u/.cache/zentrel/tls/ca-cert.pem");
  }
}

TEST(ParseCaPem, DerIsNotParsed) {
  const std::pair<const char*, const char*> cases[] = {
      {"-----BEGIN CERTIFICATE-----\n \t\r\n-----END CERTIFICATE-----",
       "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},  // SHA-1 of nothing
      {"-----BEGIN CERTIFICATE-----Zm9vYmFy-----END CERTIFICATE-----",
       "8843D7F92416211DE9EBB963FF4CE28125932878"},
  };
  for (const auto& [text, thumbprint] : cases) {
    auto ca = parse_ca_pem("ca.pem", text);
    ASSERT_TRUE(ca.ok()) << text;
    EXPECT_EQ(ca->thumbprint, thumbprint);
  }
}

TEST(ParseCaPem, FaultsHaveTheirTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "no CERTIFICATE block in the CA PEM"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "no CERTIFICATE block in the CA PEM"},
      {"-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nZm9v\n",
       "CA PEM has no END CERTIFICATE line"},
      {"-----BEGIN CERTIFICATE-----\nZm9v!\n-----END CERTIFICATE-----\n",
       "CA PEM body is not valid base64: invalid symbol '!' at offset 4"},
      {"-----BEGIN CERTIFICATE-----\nZm9vYg\n-----END CERTIFICATE-----\n",
       "CA PEM body is not valid base64: invalid length 6: not a multiple of 4"},
      {"-----BEGIN CERTIFICATE-----\nZm9vYh==\n-----END CERTIFICATE-----\n",
       "CA PEM body is not valid base64: invalid last symbol 'h' at offset 5: stray bits"},
  };
  for (const auto& [text, error] : cases) {
    auto ca = parse_ca_pem("ca.pem", text);
    ASSERT_FALSE(ca.ok()) << text;
    EXPECT_EQ(ca.error().text, error);
  }
}

#ifndef _WIN32
// Only POSIX paths can hold bytes that are not UTF-8.
TEST(ParseCaPem, PathMustBeUnicodeBeforeTheTextIsRead) {
  auto ca = parse_ca_pem(std::filesystem::path("/tmp/ca\xff.pem"), "");
  ASSERT_FALSE(ca.ok());
  EXPECT_EQ(ca.error().text, "non-UTF-8 CA path: /tmp/ca\xEF\xBF\xBD.pem");
}
#endif

TEST(LoginKeychain, PerPlatform) {
  EXPECT_EQ(login_keychain(Platform::Windows, "/ignored"), KeychainChoice{});
  EXPECT_EQ(login_keychain(Platform::Other, "/home/u"), std::nullopt);
  EXPECT_EQ(login_keychain(Platform::MacOs, "/Users/u"),
            KeychainChoice{"/Users/u/Library/Keychains/login.keychain-db"});
}

TEST(TrustCommands, WindowsAndMacOsForms) {
  CaCert ca{.path = "C:\\Users\\u\\AppData\\Local\\zentrel\\tls\\ca-cert.pem",
            .thumbprint = kFirstThumbprint};
  std::optional<std::filesystem::path> windows;
  std::optional<std::filesystem::path> mac = "/Users/u/Library/Keychains/login.keychain-db";

  EXPECT_EQ(to_string(trust_check_command(windows, ca)),
            "certutil.exe -user -store Root " + kFirstThumbprint);
  EXPECT_EQ(to_string(trust_add_command(windows, ca.path)),
            "certutil.exe -user -addstore Root " + ca.path);
  EXPECT_EQ(
      trust_check_command(mac, ca),
      (TrustCommand{"/usr/bin/security",
                    {"verify-cert", "-c", ca.path, "-p", "ssl", "-l", "-L", "-R", "offline"}}));
  EXPECT_EQ(trust_add_command(mac, "/tmp/my ca.pem"),
            (TrustCommand{"/usr/bin/security",
                          {"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k",
                           "/Users/u/Library/Keychains/login.keychain-db", "/tmp/my ca.pem"}}));
  // The display form does not quote.
  EXPECT_EQ(to_string(trust_add_command(mac, "/tmp/my ca.pem")),
            "/usr/bin/security add-trusted-cert -r trustRoot -p ssl -k "
            "/Users/u/Library/Keychains/login.keychain-db /tmp/my ca.pem");
}

TEST(IsTrusted, JudgesTheCheckAnswer) {
  CaCert ca{.path = "ca.pem", .thumbprint = kFirstThumbprint};
  std::optional<std::filesystem::path> windows;
  std::optional<std::filesystem::path> mac = "/k";
  const std::string grouped =
      "Root\n================ Certificate 3 ================\n"
      "Cert Hash(sha1): e0 6a 1e de 4c b3 ed 7c ff 0a c3 63 11 3e f9 38 1e 53 ce ad\n"
      "CertUtil: -store command completed successfully.\r\n";
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> keychain;
    CommandOutput output;
    bool trusted;
  };
  const Case cases[] = {
      {"grouped lower case", windows, {grouped, "", 0}, true},
      {"grouped, exit 1", windows, {grouped, "", 1}, false},
      {"no exit code", windows, {grouped, "", std::nullopt}, false},
      {"plain", windows, {kFirstThumbprint, "", 0}, true},
      {"thumbprint split by tabs and no-break spaces",
       windows,
       {"E06A1EDE\t4CB3ED7C\xC2\xA0"
        "FF0AC363113EF9381E53CEAD",
        "", 0},
       true},
      {"other certificate", windows, {"DC31E91BD6A0376EEC2508ED538B8A64A5A540B9", "", 0}, false},
      {"only on stderr", windows, {"", kFirstThumbprint, 0}, false},
      {"empty listing", windows, {"", "", 0}, false},
      {"mac exit 0", mac, {"", "", 0}, true},
      {"mac exit 1", mac, {"", "", 1}, false},
      {"mac no exit code", mac, {"", "", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted(c.keychain, ca, c.output), c.trusted) << c.name;
  }
}

}  // namespace
}  // namespace zentrel_desktop_core
