// The updater facility: settings, manifest rules, minisign checks, and the
// check, download and install steps against a local HTTPS update host.

#include "framework/updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "framework/async.hpp"
#include "framework/tests/updater_test_support.hpp"

namespace framework {
namespace {

using namespace zd_updater_testing;

// The result is unwrapped unchecked, so the text must be a valid semantic version; use it only
// with literals known to parse.
base::SemVer v(const char* text) { return base::SemVer::parse(text).value(); }

// A usable configuration needs a list of https endpoints, a non-empty pubkey and, if given, a
// known installMode. The text "KEY" passes here because parsing does not decode the key; an
// unreadable key is only refused later, by UpdaterBuilder::build().
TEST(UpdaterConfig, ReadsTheSettingsAndRefusesUnusableOnes) {
  const auto good = nlohmann::json::parse(R"({"endpoints":["https://u.example/zentrel/latest.json"],
      "pubkey":"KEY","windows":{"installMode":"passive"}})");
  auto config = parse_updater_config(good);
  ASSERT_TRUE(config.ok()) << config.error().text;
  EXPECT_EQ(config->endpoints, std::vector<std::string>{"https://u.example/zentrel/latest.json"});
  EXPECT_EQ(config->pubkey, "KEY");
  EXPECT_EQ(config->install_mode, InstallMode::Passive);

  // Each entry breaks one rule and keeps the rest valid where it can, so a failure points at its
  // rule: endpoints missing, empty, plain http or no URL, pubkey missing or empty, an unknown
  // install mode, and a root that is not an object.
  const char* bad[] = {
      R"({"pubkey":"KEY"})",
      R"({"endpoints":[],"pubkey":"KEY"})",
      R"({"endpoints":["http://u.example/latest.json"],"pubkey":"KEY"})",
      R"({"endpoints":["not a url"],"pubkey":"KEY"})",
      R"({"endpoints":["https://u.example/latest.json"]})",
      R"({"endpoints":["https://u.example/latest.json"],"pubkey":""})",
      R"({"endpoints":["https://u.example/latest.json"],"pubkey":"K","windows":{"installMode":"loud"}})",
      R"([])",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_updater_config(nlohmann::json::parse(text)).ok()) << text;
  }
}

TEST(UpdaterManifest, OffersOnlyAGreaterVersionWithAPackageForThisPlatform) {
  struct Case {
    const char* body;
    std::optional<const char*> url;  // nullopt: no update offered
  };
  // With both Windows entries present the "-nsis" one wins, and "windows-x86_64" is the fallback
  // when it stands alone. 0.30.1-rc.1 is offered because its patch number is already above 0.30.0,
  // while 0.30.0-rc.2 sorts below 0.30.0 and is not. 0.29.9 carries no package at all, yet is no
  // error, because the version is compared first.
  const Case offered[] = {
      {R"({"version":"0.31.0","url":"https://h/flat","signature":"S"})", "https://h/flat"},
      {R"({"version":"0.31.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{
          "linux-x86_64":{"url":"https://h/linux","signature":"S"},
          "windows-x86_64":{"url":"https://h/plain","signature":"S"},
          "windows-x86_64-nsis":{"url":"https://h/nsis","signature":"S"}}})",
       "https://h/nsis"},
      {R"({"version":"0.31.0","platforms":{"windows-x86_64":{"url":"https://h/plain","signature":"S"}}})",
       "https://h/plain"},
      // Pre-releases order below their release.
      {R"({"version":"0.30.1-rc.1","url":"https://h/rc","signature":"S"})", "https://h/rc"},
      {R"({"version":"0.30.0","url":"https://h/same","signature":"S"})", std::nullopt},
      {R"({"version":"0.30.0-rc.2","url":"https://h/pre","signature":"S"})", std::nullopt},
      {R"({"version":"0.29.9"})", std::nullopt},
      // Nothing past the version is looked at for an older one.
      {R"({"version":"0.1.0","platforms":"broken"})", std::nullopt},
  };
  for (const auto& c : offered) {
    auto result = read_manifest(c.body, v("0.30.0"));
    ASSERT_TRUE(result.ok()) << c.body << ": " << result.error().text;
    // The outer result must be ok before the optional inside it is compared; ASSERT stops the test
    // here, so the dereferences below never touch an empty optional.
    ASSERT_EQ(result->has_value(), c.url.has_value()) << c.body;
    if (c.url) {
      EXPECT_EQ((*result)->download_url, *c.url);
      EXPECT_EQ((*result)->signature, "S");
    }
  }
  // Index 1 is the entry with notes, a date and several platforms. Adding a case above it in the
  // table shifts the index and breaks these checks.
  auto full = read_manifest(offered[1].body, v("0.30.0"));
  EXPECT_EQ((*full)->version, "0.31.0");
  EXPECT_EQ((*full)->target, "windows-x86_64-nsis");
  EXPECT_EQ((*full)->notes, "n");
  EXPECT_EQ((*full)->pub_date, "2026-12-01T00:00:00Z");

  // A newer version without a usable package is an error, not "no update": 0.31.0 with only a
  // Linux entry, or with a url but no signature, lands here. The version must be a string without
  // a leading "v", and optional fields such as notes must still have the right type.
  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"url":"https://h/x","signature":"S"})",
      R"({"version":31,"url":"https://h/x","signature":"S"})",
      R"({"version":"v0.31.0","url":"https://h/x","signature":"S"})",
      R"({"version":"0.31.0"})",
      R"({"version":"0.31.0","url":"https://h/x"})",
      R"({"version":"0.31.0","platforms":{"linux-x86_64":{"url":"https://h/x","signature":"S"}}})",
      R"({"version":"0.31.0","platforms":{"windows-x86_64":{"url":"https://h/x"}}})",
      R"({"version":"0.31.0","platforms":[]})",
      R"({"version":"0.31.0","notes":5,"url":"https://h/x","signature":"S"})",
  };
  for (const char* body : refused) {
    EXPECT_FALSE(read_manifest(body, v("0.30.0")).ok()) << body;
  }
}

TEST(UpdaterSignature, AcceptsOnlyTheConfiguredKeysSignatureOverTheseBytes) {
  const auto key = SigningKey::generate();
  auto other = SigningKey::generate();
  // This pair carries the first key's id but its own key material, so comparing ids cannot reject
  // it; only the signature check itself can.
  auto same_id = SigningKey::generate();
  same_id.id = key.id;
  const std::string data = "MZ installer bytes\x00\x01\x02";
  const std::string pub = key.public_file();
  // The trusted comment sits in the signature file as plain text, covered by a second signature.
  // Changing one letter leaves the signature over the data intact, so the refusal must come from
  // that second check. The searched text comes from signature_file's default argument; if that
  // changes, find() returns npos and replace() throws.
  std::string tampered_comment = key.signature_file(data);
  tampered_comment.replace(tampered_comment.find("file:pkg"), 8, "file:pkx");

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string pubkey;
    bool good;
  };
  // The good rows cover the accepted spellings: hashed and legacy signatures, both files wrapped
  // once more in base64, and a key without its comment line, which substr cuts off after the first
  // newline. Each bad row changes a single input of a good one.
  const Case cases[] = {
      {"prehashed", data, key.signature_file(data), pub, true},
      {"legacy", data, key.signature_file(data, false), pub, true},
      {"base64 of the files", data, base64(key.signature_file(data)), base64(pub), true},
      {"bare key line", data, key.signature_file(data), pub.substr(pub.find('\n') + 1), true},
      {"other bytes", data + "!", key.signature_file(data), pub, false},
      {"legacy, other bytes", "x" + data, key.signature_file(data, false), pub, false},
      {"another key", data, other.signature_file(data), pub, false},
      {"another key, same id", data, same_id.signature_file(data), pub, false},
      {"trusted comment changed", data, tampered_comment, pub, false},
      {"not a signature", data, "garbage", pub, false},
      {"not a key", data, key.signature_file(data), "garbage", false},
  };
  for (const auto& c : cases) {
    auto result = verify_minisign(c.data, c.signature, c.pubkey);
    // The error text is read only when the result failed, since a good result has no error to
    // show.
    EXPECT_EQ(result.ok(), c.good) << c.name << (result.ok() ? "" : ": " + result.error().text);
  }
}

// The other signature tests use files built by SigningKey, so a misreading of the format shared by
// both sides could go unnoticed. Files from the real command line tool rule that out.
TEST(UpdaterSignature, ReadsTheMinisignToolsOwnFiles) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string data = "package made by the release job";
  { std::ofstream(dir.path() / "pkg", std::ios::binary) << data; }
  // The stream above lives in its own block, so pkg is flushed and closed before the shell reads
  // it. -W makes a key without a password, which keeps the tool from prompting, and -l asks for
  // the legacy signature that covers the data rather than its hash.
  const std::string make = "cd '" + d +
                           "' && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1"
                           " && minisign -S -s k.key -m pkg -x pkg.sig >/dev/null 2>&1"
                           " && minisign -S -l -s k.key -m pkg -x pkg.legacy.sig >/dev/null 2>&1";
  // The minisign tool must be on the PATH; without it the test fails here rather than being
  // skipped.
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string pub = read_file(dir.path() / "k.pub");
  for (const char* sig : {"pkg.sig", "pkg.legacy.sig"}) {
    const std::string signature = read_file(dir.path() / sig);
    // The key is passed in base64 here and as plain file text below. The second call adds one byte
    // to the data, which must be enough to break either kind of signature.
    EXPECT_TRUE(verify_minisign(data, signature, base64(pub)).ok()) << sig;
    EXPECT_FALSE(verify_minisign(data + ".", signature, pub).ok()) << sig;
  }
}

// An updater against the local host, trusting its test CA.
struct Host {
  UpdateServer server;
  // The same key feeds the pubkey setting in builder() and the signatures in offer(), so by
  // default an offered package verifies.
  SigningKey key = SigningKey::generate();

  // Returns the builder rather than a finished updater, so that a test can still add a hook or
  // replace the extra root before calling build().
  UpdaterBuilder builder(const std::string& current = "0.30.0") const {
    nlohmann::json settings = {{"endpoints", {server.url("/zentrel/latest.json")}},
                               {"pubkey", base64(key.public_file())},
                               {"windows", {{"installMode", "passive"}}}};
    UpdaterBuilder b(v(current.c_str()), settings);
    // The server's certificate is signed by a CA made for this run, which no system store knows;
    // without this root each request would fail in the TLS handshake.
    b.extra_root_pem(server.ca_pem());
    return b;
  }
  // Publishes a manifest and its package together. Leave out the signature to get a valid one, or
  // pass the signature of other bytes to offer a package that install() has to refuse. A later
  // call replaces both replies.
  void offer(const std::string& version, const std::string& package,
             const std::optional<std::string>& signature = std::nullopt) {
    nlohmann::json manifest = {
        {"version", version},
        {"platforms",
         {{"windows-x86_64-nsis",
           {{"url", server.url("/pkg")},
            {"signature", base64(signature.value_or(key.signature_file(package)))}}}}}};
    server.set("/zentrel/latest.json", reply(200, manifest.dump()));
    server.set("/pkg", reply(200, package, "application/octet-stream"));
  }
};

TEST(Updater, ChecksTheEndpointAndTellsNoUpdateErrorsAndOffers) {
  Host host;
  auto updater = host.builder().build();
  ASSERT_TRUE(updater.ok()) << updater.error().text;
  TaskContext task;

  // 204 is how the endpoint says there is no update: the check succeeds and the optional stays
  // empty.
  host.server.set("/zentrel/latest.json", reply(204));
  auto none = updater->check(task);
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_FALSE(none->has_value());

  // The body "{}" would fail as a manifest too, so looking for the number in the error text proves
  // that the status caused the failure. The 302 reply has no Location header and counts as an
  // error like the others.
  for (int status : {500, 404, 302}) {
    host.server.set("/zentrel/latest.json", reply(status, "{}"));
    auto failed = updater->check(task);
    ASSERT_FALSE(failed.ok()) << status;
    EXPECT_NE(failed.error().text.find(std::to_string(status)), std::string::npos)
        << failed.error().text;
  }

  host.server.set("/zentrel/latest.json", reply(200, "<html>"));
  EXPECT_FALSE(updater->check(task).ok());

  host.offer("0.31.0", "bytes");
  auto found = updater->check(task);
  ASSERT_TRUE(found.ok()) << found.error().text;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.31.0");

  // The download uses the address that check() took from the manifest, so the two steps run in
  // this order.
  auto package = updater->download(**found, task);
  ASSERT_TRUE(package.ok()) << package.error().text;
  EXPECT_EQ(*package, "bytes");

  // The server records requests in order of arrival: the first is the earliest manifest check, the
  // last is the package download just made. Another request after the download would break the
  // back() checks.
  const auto seen = host.server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().accept, "application/json");
  EXPECT_EQ(seen.front().user_agent, kUpdaterUserAgent);
  EXPECT_EQ(seen.back().path, "/pkg");
  EXPECT_EQ(seen.back().accept, "application/octet-stream");
}

TEST(Updater, DownloadsFailOnBadStatusesAndNonHttpsPackages) {
  Host host;
  auto updater = host.builder().build();
  ASSERT_TRUE(updater.ok());
  TaskContext task;
  // Filled by hand, without check() and without a signature, because these failures depend on the
  // address and the reply alone.
  Update update;
  update.version = "0.31.0";
  // No reply is set for this path, so the server answers 404.
  update.download_url = host.server.url("/missing");
  EXPECT_FALSE(updater->download(update, task).ok());
  host.server.set("/pkg", reply(500, "oops"));
  update.download_url = host.server.url("/pkg");
  EXPECT_FALSE(updater->download(update, task).ok());
  update.download_url = "http://127.0.0.1:1/pkg";
  EXPECT_FALSE(updater->download(update, task).ok());
}

TEST(Updater, RefusesAHostItsRootsDoNotVouchFor) {
  Host host;
  host.offer("0.31.0", "bytes");
  // The second call replaces the CA that builder() had set, leaving the updater without the test
  // root. The offer itself is valid, so trust is the one thing that can make this check fail.
  auto updater = host.builder().extra_root_pem(std::nullopt).build();
  ASSERT_TRUE(updater.ok());
  TaskContext task;
  EXPECT_FALSE(updater->check(task).ok());
}

TEST(Updater, RefusesToBuildWithoutAUsableKeyOrEndpoint) {
  // One fault per entry: a good endpoint with a key that cannot be read, then a readable key with
  // a plain http endpoint.
  const nlohmann::json settings[] = {
      {{"endpoints", {"https://u.example/zentrel/latest.json"}}, {"pubkey", "not a key"}},
      {{"endpoints", {"http://u.example/zentrel/latest.json"}},
       {"pubkey", SigningKey::generate().public_file()}},
  };
  for (const auto& s : settings) {
    auto built = UpdaterBuilder(v("0.30.0"), s).build();
    ASSERT_FALSE(built.ok()) << s.dump();
    EXPECT_FALSE(built.error().text.empty());
  }
}

TEST(Updater, ThePlaceholderKeyOfUnconfiguredBuildsRefusesEverySignature) {
  // base64 of a minisign key text whose key id and key are all zeros.
  const std::string placeholder =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFB"
      "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=";
  const nlohmann::json settings = {{"endpoints", {"https://updates.invalid/zentrel/latest.json"}},
                                   {"pubkey", placeholder}};
  auto built = UpdaterBuilder(v("0.30.0"), settings).build();
  ASSERT_TRUE(built.ok()) << built.error().text;
  auto zero_id = SigningKey::generate();
  zero_id.id.fill(0);
  EXPECT_FALSE(verify_minisign("pkg", zero_id.signature_file("pkg"), placeholder).ok());
}

// Waits up to 20 s for a file to appear.
bool appears(const std::filesystem::path& file) {
  // The installer runs as a process of its own, so its traces have to be polled for. An empty file
  // does not count, because the caller reads the content right after.
  return zd_test::eventually(
      [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
}

TEST(Updater, InstallChecksTheSignatureThenRunsTheHookThenStartsThePassiveInstaller) {
  TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const auto mark = dir.path() / "installer-ran";
  // The package is a shell script that records its arguments. It writes to a .tmp name and renames
  // it at the end, so the mark never appears half written.
  const std::string package = "#!/bin/sh\nprintf '%s' \"$*\" > '" + mark.string() + ".tmp'\nmv '" +
                              mark.string() + ".tmp' '" + mark.string() + "'\n";
  Host host;
  int hook_runs = 0;

  // A package whose signature is another package's: refused before the hook.
  host.offer("0.31.0", package, host.key.signature_file("other bytes"));
  auto updater = host.builder().on_before_exit([&] { ++hook_runs; }).build();
  ASSERT_TRUE(updater.ok());
  TaskContext task;
  auto update = updater->check(task);
  ASSERT_TRUE(update.ok() && update->has_value());
  auto bytes = updater->download(**update, task);
  ASSERT_TRUE(bytes.ok());
  // The download above succeeded although the signature belongs to other bytes: install() is the
  // step that verifies. It must refuse before the hook runs, since the hook may shut down parts of
  // the application.
  auto refused = updater->install(**update, *bytes);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(hook_runs, 0);
  EXPECT_FALSE(std::filesystem::exists(mark));

  // The signature travels in the Update, so the corrected offer needs a fresh check(); installing
  // with the old Update would be refused again.
  host.offer("0.31.0", package);
  update = updater->check(task);
  ASSERT_TRUE(update.ok() && update->has_value());
  bytes = updater->download(**update, task);
  ASSERT_TRUE(bytes.ok());
  auto installed = updater->install(**update, *bytes);
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(hook_runs, 1);
  // A good result from install() says that the installer was started, not that it has finished,
  // hence the wait.
  ASSERT_TRUE(appears(mark));
  // "/P" is the whole argument list that passive mode hands to the installer.
  EXPECT_EQ(read_file(mark), "/P");
  ::unsetenv("TMPDIR");
}

TEST(Updater, AnInstallerThatCannotStartIsAnError) {
  TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // No interpreter line and no binary format: exec refuses it.
  auto file = detail::write_installer(std::string("\x01\x02\x03 not a program", 20));
  ASSERT_TRUE(file.ok()) << file.error().text;
  // Writing and starting are called separately, so the failure can be pinned on the start.
  auto started = detail::start_installer(*file, InstallMode::Passive);
  EXPECT_FALSE(started.ok());
  // A failed start must also remove the written installer, or each failed attempt would leave a
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(*file));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace framework
