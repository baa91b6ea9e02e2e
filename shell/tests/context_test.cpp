/*
 * Pins down what create_context puts into the application: identity, content policy, updater
 * settings, access table, page scripts and icon. The expected values are literals, so a deliberate
 * change of configuration has to be made here too. The context is built once and shared read-only
 * by the tests. Page scripts are not run but searched with regular expressions for the names they
 * define and the commands they send, which are then looked up in the access table. The package
 * kind is tested by stamping a copy of this program and running that copy as a child process.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/asset_source.hpp"

namespace zentrel_desktop {
namespace {

namespace fs = std::filesystem;
using framework::PackageKind;

std::string base64_decode(const std::string& text) {
  // Base64 turns four characters into three bytes, so a buffer as long as the text is large
  // enough; it is cut to the real length below.
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // A negative count means the text could not be decoded, for instance because its length is no
  // multiple of four. Callers get an empty string and notice it only by the missing content.
  if (n < 0) {
    return {};
  }
  out.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=' && !out.empty() && out.back() == '\0') {
    out.pop_back();
    break;
  }
  return out;
}

const framework::AppContext& context() {
  // Built on first use and then kept for the whole run. The asset table is empty, which is why the
  // lookup of /index.html further down must find nothing.
  static const framework::AppContext c = [] {
    auto built = create_context(framework::AssetTable{});
    EXPECT_TRUE(built.ok()) << built.error().text;
    return std::move(*built);
  }();
  return c;
}

TEST(Context, IdentityPolicyAndPagesOfThisBuild) {
  const framework::AppConfig& config = context().config;
  EXPECT_EQ(config.product_name, "Zentrel Desktop");
  EXPECT_EQ(config.binary_name, "zentrel-desktop");
  // The configuration carries no version of its own; the version is checked on the package
  // instead.
  EXPECT_FALSE(config.version);
  EXPECT_EQ(config.identifier, "com.zentrel.desktop");
  EXPECT_EQ(config.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data:");
  EXPECT_EQ(config.csp.size(), 93U);
  EXPECT_EQ(config.capabilities, (std::vector<std::string>{"local-pages", "remote-web"}));
  EXPECT_TRUE(config.global_api);
  EXPECT_EQ(config.frontend_dir, "../ui");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
  // The icon paths are relative to the shell folder of the source tree, so this loop needs the
  // sources at ZD_SOURCE_DIR when the test runs.
  for (const auto& icon : config.bundle_icons) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(ZD_SOURCE_DIR) / "shell" / icon)) << icon;
  }
}

TEST(Context, UpdaterSettingsAreOneEndpointAKeyAndPassiveInstall) {
  const nlohmann::json& plugins = context().config.plugins;
  ASSERT_EQ(plugins.size(), 1U);
  const nlohmann::json& updater = plugins.at("updater");
  // Collecting the keys makes an additional setting fail the test as well as a missing one. The
  // JSON object yields them in alphabetical order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : updater.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1U);
  const std::string endpoint = updater["endpoints"][0];
  const auto url = base::Url::parse(endpoint);
  ASSERT_TRUE(url) << endpoint;
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->pathname(), "/zentrel/latest.json");
  // No double-brace placeholder may be left, so the address is the same for any version or
  // platform that asks.
  EXPECT_EQ(endpoint.find("{{"), std::string::npos);
  EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));

  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152U);
  // The key is wrapped twice. The outer base64 text, 152 characters long, holds two lines: a
  // comment and a key line. That second line is base64 again, and its decoded bytes must begin
  // with "Ed".
  const std::string text = base64_decode(pubkey);
  const std::size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("untrusted comment: ", 0), 0U) << text;
  const std::string key_line = text.substr(newline + 1);
  EXPECT_EQ(key_line.back(), '\n');
  // The line's closing newline is cut off first, because the helper looks at the last character to
  // recognise padding.
  EXPECT_EQ(base64_decode(key_line.substr(0, key_line.size() - 1)).substr(0, 2), "Ed");
}

TEST(Context, PackageVersionAndNames) {
  const framework::AppPackage& package = context().package;
  EXPECT_EQ(package.name, "Zentrel Desktop");
  // A version bump has to change both version literals and the three number checks below.
  EXPECT_EQ(package.version.to_string(), "0.30.0");
  EXPECT_EQ(package.version, *base::SemVer::parse("0.30.0"));
  EXPECT_EQ(package.version.major, 0U);
  EXPECT_EQ(package.version.minor, 30U);
  EXPECT_EQ(package.version.patch, 0U);
  EXPECT_TRUE(package.version.pre.empty());
  EXPECT_TRUE(package.version.build.empty());
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.package_name, "zentrel-desktop");
}

// The names a page script defines with Object.defineProperty, the commands
// it sends and the namespace its guard looks for, in the order they appear.
struct ScriptShape {
  std::vector<std::string> defined;
  std::vector<std::string> commands;
  // Stays empty when the script has no guard in a form that shape_of recognises.
  std::string guard;
};

// Works on the script's text alone, so it depends on how the scripts are written: single quotes,
// targets named window or api, and command names given as literals. A script in another style
// would yield empty lists and fail the comparison.
ScriptShape shape_of(const std::string& script) {
  ScriptShape shape;
  // Collects one capture group from the matches in the order of the text; that order is part of
  // what the test compares.
  const auto all = [&](const std::regex& pattern, int group) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(script.begin(), script.end(), pattern);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[group].str());
    }
    return out;
  };
  shape.defined = all(std::regex(R"(defineProperty\(\s*(window|api)\s*,\s*'(\w+)')"), 2);
  shape.commands = all(std::regex(R"(invoke\(\s*'([^']+)')"), 1);
  std::smatch guard;
  // The guard comes in two forms, and only one group takes part in a match. "if (!api ||
  // api.dialog)" fills group 1 with dialog, while "hasOwnProperty.call(window, 'zentrelDesktop')"
  // fills group 2.
  if (std::regex_search(
          script, guard,
          std::regex(R"(if \(!api \|\| api\.(\w+)\)|hasOwnProperty\.call\(window, '(\w+)'\))"))) {
    shape.guard = guard[1].matched ? guard[1].str() : guard[2].str();
  }
  return shape;
}

TEST(Context, AccessTablePagesAndPageScripts) {
  EXPECT_EQ(context().acl.acl().allowed.size(), 7U);
  EXPECT_TRUE(context().acl.acl().app_manifest_present);
  ASSERT_NE(context().assets, nullptr);
  EXPECT_FALSE(context().assets->lookup("/index.html"));

  // The page API first, then one script per facility, each defining its own
  // namespace once (its guard keeps a second run from redefining it) and
  // sending only its own facility's commands.
  struct Expected {
    std::vector<std::string> defined;
    std::string guard;
    std::vector<std::string> commands;
  };
  // The order of the rows is the order in which the scripts must be listed, and the names inside a
  // row are compared in order too. The first script defines two names and sends no command.
  const std::vector<Expected> expected = {
      {{"core", "zentrelDesktop"}, "zentrelDesktop", {}},
      {{"dialog"},
       "dialog",
       {"plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm"}},
      {{"log"}, "log", {"plugin:log|log"}},
      {{"notification"},
       "notification",
       {"plugin:notification|is_permission_granted", "plugin:notification|request_permission",
        "plugin:notification|notify"}},
      {{"opener"}, "opener", {"plugin:opener|open_url", "plugin:opener|open_path"}},
      {{"updater"}, "updater", {"plugin:updater|check", "plugin:updater|download_and_install"}},
      {{"windowState"},
       "windowState",
       {"plugin:window-state|save_window_state", "plugin:window-state|restore_state"}},
  };
  const auto& scripts = context().global_api_scripts;
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(scripts.size(), expected.size());
  // Every command a script sends is one that the access table knows of.
  std::set<std::string> known;
  // Gathers the allowed commands of the manifests' permissions, whether or not a capability grants
  // them.
  for (const auto& [key, manifest] : context().acl.manifests()) {
    for (const auto& [id, permission] : manifest.permissions) {
      known.insert(permission.commands_allow.begin(), permission.commands_allow.end());
    }
  }
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    const ScriptShape shape = shape_of(std::string(scripts[i]));
    EXPECT_EQ(shape.defined, expected[i].defined);
    EXPECT_EQ(shape.guard, expected[i].guard);
    EXPECT_EQ(shape.commands, expected[i].commands);
    for (const auto& command : shape.commands) {
      EXPECT_TRUE(known.contains(command)) << command;
    }
  }
}

TEST(Context, DefaultWindowIconIsTheEmbeddedIconAtLargeIconSize) {
  const auto& icon = context().default_window_icon;
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32U);
  EXPECT_EQ(icon->height, 32U);
  ASSERT_EQ(icon->rgba.size(), 32U * 32U * 4U);
  // A transparent corner outside the rounded square, an opaque centre.
  EXPECT_EQ(icon->rgba[3], 0);
  // Pixels are stored row by row with four bytes each and alpha last. Row 16, column 16 is pixel
  // 16 * 32 + 16 = 528, so its alpha is byte 528 * 4 + 3 = 2115.
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255);

  struct Case {
    int metric;
    std::uint32_t side;
  };
  // A metric of zero or below gives no usable size and falls back to 32; a positive one is taken
  // as it is, even 1.
  for (const Case c : {Case{0, 32}, Case{-1, 32}, Case{1, 1}, Case{48, 48}}) {
    EXPECT_EQ(large_icon_side(c.metric), c.side) << c.metric;
  }
  // Bytes that are no image must come back as an error and not as an empty icon.
  EXPECT_FALSE(framework::decode_icon(std::vector<std::uint8_t>{1, 2, 3}, 32, 32).ok());
}

TEST(PackageKind, MarkerTextsAndKinds) {
  const std::string prefix = "__ZENTREL_PACKAGE_KIND__";
  struct Case {
    std::string marker;
    std::optional<PackageKind> kind;
  };
  // A marker is the exact prefix plus exactly three capital letters. Two or four letters, lower
  // case, or a changed prefix of the same length give no kind, and so does UNK, the state before
  // stamping.
  const std::vector<Case> cases = {
      {prefix + "DEB", PackageKind::Deb},
      {prefix + "RPM", PackageKind::Rpm},
      {prefix + "APP", PackageKind::AppImage},
      {prefix + "MSI", PackageKind::Msi},
      {prefix + "NSS", PackageKind::Nsis},
      {prefix + "UNK", std::nullopt},
      {prefix + "nss", std::nullopt},
      {prefix + "NS", std::nullopt},
      {prefix + "NSSS", std::nullopt},
      {"__ZENTREL_PACKAGE_KINDX_NSS", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::package_kind_from_marker(c.marker), c.kind) << c.marker;
  }
  // This test program was never stamped.
  EXPECT_EQ(framework::package_kind_marker(), prefix + "UNK");
  EXPECT_FALSE(framework::read_package_kind());
}

// Run as a child by the stamping test below, in a stamped copy of this
// program; does nothing when run on its own.
TEST(PackageKindChild, ReportsTheStampedKind) {
  // The parent passes the expected name through the environment. A skipped test still exits with
  // 0, so the parent has to set this variable for the child's result to mean anything.
  const char* expected = std::getenv("ZD_EXPECTED_PACKAGE_KIND");
  if (expected == nullptr) {
    GTEST_SKIP() << "only run by the stamping test";
  }
  const auto kind = framework::read_package_kind();
  ASSERT_TRUE(kind);
  EXPECT_EQ(framework::package_kind_name(*kind), expected);
}

// Returns the command's exit code, or -1 when it did not exit normally, for example when a signal
// ended it. The -1 keeps such an end from passing for success.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PackageKind, StampingAnExecutableChangesWhatItReads) {
  // mkdtemp writes the final name over the X characters, so it needs a string that it may change.
  std::string tmpl = (fs::temp_directory_path() / "zd-stamp-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path copy = dir / "stamped";
  // A copy is stamped so that this program keeps its own UNK marker, which the test above relies
  // on. The link is resolved first to copy the program file it points to.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  struct Case {
    std::string letters;
    std::string name;
  };
  // Stamped over and over: each stamp replaces the previous one.
  for (const Case& c : {Case{"MSI", "Msi"}, Case{"DEB", "Deb"}, Case{"RPM", "Rpm"},
                        Case{"APP", "AppImage"}, Case{"NSS", "Nsis"}}) {
    ASSERT_EQ(run(std::string(ZD_STAMP_TOOL) + " '" + copy.string() + "' " + c.letters), 0);
    // The variable applies to this one command. The filter is needed as well: without it the copy
    // would run the whole suite, including this stamping test, and start further copies of itself.
    EXPECT_EQ(run("ZD_EXPECTED_PACKAGE_KIND=" + c.name + " '" + copy.string() +
                  "' --gtest_filter=PackageKindChild.* >/dev/null 2>&1"),
              0)
        << c.letters;
  }
  // Letters that stand for no kind must make the tool fail.
  EXPECT_NE(run(std::string(ZD_STAMP_TOOL) + " '" + copy.string() + "' XYZ 2>/dev/null"), 0);
  const fs::path plain = dir / "plain";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // tool reads it.
  std::ofstream(plain) << "no marker here";
  EXPECT_NE(run(std::string(ZD_STAMP_TOOL) + " '" + plain.string() + "' NSS 2>/dev/null"), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zentrel_desktop
