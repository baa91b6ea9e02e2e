/*
 * Pins down how a list of environment pairs is cleaned before use: sanitize_env takes out what an
 * AppImage mount put there, and sidecar_env removes the web token and forces one setting. The
 * pairs go in as an ordered list and the result is compared whole, so order, duplicates and exact
 * bytes count as well as the values. A table of single pairs covers the rules under one ordinary
 * mount path. Separate tests cover an APPDIR that is absent, repeated, empty or not UTF-8, since
 * each of these changes which rules apply.
 */
#include "core/env.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zentrel_desktop_core {
namespace {

// Bytes that are not UTF-8: a lone continuation byte, and the WTF-8 form of a
// lone surrogate that Windows names and values may carry.
const std::string kLatin1 = "caf\xE9";
// The escape \x80 ends at the letter x, which is not a hexadecimal digit, so this is the three
// surrogate bytes followed by a plain x.
const std::string kSurrogate = "\xED\xA0\x80x";

// APPDIR goes in front so that it comes before anything in rest; the order of rest is unchanged.
EnvVars with_appdir(const std::string& appdir, EnvVars rest) {
  rest.insert(rest.begin(), {.name = "APPDIR", .value = appdir});
  return rest;
}

// APPIMAGE survives here although the table below drops it: without an APPDIR no rule applies.
// Names match by exact case, so the lower-case appdir does not switch the rules on, and both PATH
// entries must stay.
TEST(SanitizeEnv, WithoutAppdirReturnsEverythingInOrder) {
  const EnvVars vars = {{"PATH", "/tmp/.mount_x/usr/bin"},
                        {"APPIMAGE", "/a"},
                        {kLatin1, kSurrogate},
                        {"PATH", "/second"},
                        {"appdir", "/lower/case/is/not/APPDIR"}};
  EXPECT_EQ(sanitize_env(vars), vars);
}

struct Case {
  const char* what;
  EnvVar in;
  // In the table {} means dropped (nullopt), which differs from surviving with an empty value.
  std::optional<std::string> out;  // the surviving value, or dropped
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class SanitizeWithMount : public testing::TestWithParam<Case> {};

// APPDIR and one pair go in, so the exact comparison also proves that APPDIR itself is gone from
// the result.
TEST_P(SanitizeWithMount, DecidesEachPair) {
  const Case& c = GetParam();
  const EnvVars got = sanitize_env(with_appdir("/tmp/.mount_x", {c.in}));
  if (c.out) {
    EXPECT_EQ(got, (EnvVars{{c.in.name, *c.out}})) << c.what;
  } else {
    EXPECT_TRUE(got.empty()) << c.what;
  }
}

// Two different tests for the mount meet here. List variables are split at colons and a piece goes
// only if it is the mount or lies below it, so /tmp/.mount_xyz/lib stays in LD_LIBRARY_PATH. Other
// variables are dropped whole if the mount's text occurs anywhere, so x=/tmp/.mount_xyz goes.
// "Path" is not a list name, hence it loses its /usr/bin too. A value that is not UTF-8 escapes
// both tests, while a name that is not UTF-8 gives no such protection.
INSTANTIATE_TEST_SUITE_P(
    Rules, SanitizeWithMount,
    testing::Values(
        Case{"mount pieces leave the path",
             {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin:/tmp/.mount_x"},
             "/usr/bin"},
        Case{"a path of only mount pieces is dropped", {"PATH", "/tmp/.mount_x/usr/bin"}, {}},
        Case{"empty pieces stay", {"PATH", "/usr/bin::/bin"}, "/usr/bin::/bin"},
        Case{"leading and trailing empty pieces stay", {"XDG_DATA_DIRS", ":/a:"}, ":/a:"},
        Case{"a sibling mount is not inside",
             {"LD_LIBRARY_PATH", "/tmp/.mount_xyz/lib"},
             "/tmp/.mount_xyz/lib"},
        Case{"every list variable is split",
             {"GST_PLUGIN_SYSTEM_PATH", "/tmp/.mount_x/gst:/usr/lib/gst"},
             "/usr/lib/gst"},
        Case{"a list piece containing the mount later on stays",
             {"GIO_EXTRA_MODULES", "/opt/tmp/.mount_x/gio"},
             "/opt/tmp/.mount_x/gio"},
        Case{"list names are case-sensitive", {"Path", "/usr/bin:/tmp/.mount_x/bin"}, {}},
        Case{"an unrelated value stays", {"HOME", "/home/u"}, "/home/u"},
        Case{"any other variable pointing into the mount is dropped",
             {"PYTHONHOME", "/tmp/.mount_x/usr"},
             {}},
        Case{"the general rule is a plain substring search", {"SOME", "x=/tmp/.mount_xyz"}, {}},
        Case{"APPIMAGE is dropped", {"APPIMAGE", "/home/u/Zentrel.AppImage"}, {}},
        Case{"OWD is dropped", {"OWD", "/home/u"}, {}},
        Case{"ARGV0 is dropped", {"ARGV0", "Zentrel"}, {}},
        Case{"the bundled font config is dropped",
             {"FONTCONFIG_FILE", "/tmp/zentrel-desktop-fonts-1234.conf"},
             {}},
        Case{"a bundled font config with a trailing slash is still ours",
             {"FONTCONFIG_FILE", "/tmp/zentrel-desktop-fonts-1/"},
             {}},
        Case{"the prefix must start the file name",
             {"FONTCONFIG_FILE", "/tmp/zentrel-desktop-fonts-dir/fonts.conf"},
             "/tmp/zentrel-desktop-fonts-dir/fonts.conf"},
        Case{"the system font config stays",
             {"FONTCONFIG_FILE", "/etc/fonts/fonts.conf"},
             "/etc/fonts/fonts.conf"},
        Case{"a font config inside the mount falls to the general rule",
             {"FONTCONFIG_FILE", "/tmp/.mount_x/etc/fonts.conf"},
             {}},
        Case{"a non-UTF-8 value stays whatever the name",
             {"PYTHONHOME", "/tmp/.mount_x/" + kLatin1},
             "/tmp/.mount_x/" + kLatin1},
        Case{"a non-UTF-8 list value is kept unchanged",
             {"PATH", "/tmp/.mount_x/" + kSurrogate},
             "/tmp/.mount_x/" + kSurrogate},
        Case{"a non-UTF-8 font config stays",
             {"FONTCONFIG_FILE", "/tmp/zentrel-desktop-fonts-" + kLatin1},
             "/tmp/zentrel-desktop-fonts-" + kLatin1},
        Case{"a non-UTF-8 name follows the general rule", {kLatin1, "/tmp/.mount_x/lib"}, {}},
        Case{"a non-UTF-8 name with a harmless value stays", {kSurrogate, "/usr"}, "/usr"}));

// The first APPDIR decides what counts as the mount: C lies under the second one and still stays.
TEST(SanitizeEnv, DropsEveryAppdirPairAndKeepsOrder) {
  const EnvVars got = sanitize_env({{"A", "1"},
                                    {"APPDIR", "/tmp/.mount_x"},
                                    {"B", "2"},
                                    {"APPDIR", "/elsewhere"},
                                    {"C", "/elsewhere/bin"}});
  EXPECT_EQ(got, (EnvVars{{"A", "1"}, {"B", "2"}, {"C", "/elsewhere/bin"}}));
}

// An empty text is found in any string, so HOME and even EMPTY are dropped by the substring rule.
// In a list, a piece counts as inside when it equals APPDIR or continues it with a slash: here
// that removes the empty pieces and /usr/bin, leaving relative:x. XDG_DATA_DIRS has no piece left
// and disappears, and BYTES stays because it is not UTF-8.
TEST(SanitizeEnv, EmptyAppdirDropsAllTextValuesButTrimsLists) {
  const EnvVars got = sanitize_env(with_appdir("", {{"HOME", "/home/u"},
                                                    {"EMPTY", ""},
                                                    {"PATH", ":/usr/bin:relative::x"},
                                                    {"XDG_DATA_DIRS", "/usr/share"},
                                                    {"BYTES", kLatin1}}));
  EXPECT_EQ(got, (EnvVars{{"PATH", "relative:x"}, {"BYTES", kLatin1}}));
}

// With such an APPDIR no value is compared with the mount, so PATH keeps its mount piece unsplit.
// APPDIR and OWD still go, because they are dropped by name.
TEST(SanitizeEnv, NonUtf8AppdirDropsOnlyTheLauncherVariables) {
  const std::string appdir = "/tmp/.mount_" + kLatin1;
  const EnvVars got = sanitize_env(with_appdir(appdir, {{"HOME", appdir + "/home"},
                                                        {"PATH", appdir + "/bin:/usr/bin"},
                                                        {"LANG", "C.UTF-8"},
                                                        {"OWD", "/home/u"}}));
  EXPECT_EQ(got, (EnvVars{{"HOME", appdir + "/home"},
                          {"PATH", appdir + "/bin:/usr/bin"},
                          {"LANG", "C.UTF-8"}}));
}

// The inherited "0" is removed rather than edited in place, so the name occurs once, at the end,
// with the value 1. It is added even when the input is empty.
TEST(SidecarEnv, DropsTokenAndForcesNoOpenLast) {
  const EnvVars got = sidecar_env({{"ZENTREL_WEB_TOKEN", "secret"},
                                   {"ZENTREL_NO_OPEN", "0"},
                                   {"HOME", "/home/u"},
                                   {"zentrel_web_token", "kept: names are exact"}});
  EXPECT_EQ(got, (EnvVars{{"HOME", "/home/u"},
                          {"zentrel_web_token", "kept: names are exact"},
                          {"ZENTREL_NO_OPEN", "1"}}));
  EXPECT_EQ(sidecar_env({}), (EnvVars{{"ZENTREL_NO_OPEN", "1"}}));
}

}  // namespace
}  // namespace zentrel_desktop_core
