/*
 * Checks access control in stages: label patterns are parsed and matched, manifests and
 * capabilities are resolved into allow and deny lists per command, and an authority built from
 * those lists answers page calls. Each resolving test starts from the facility manifests, usually
 * with an application manifest added, and the authority gets the same manifest map that
 * resolve_acl used. The authority takes over the resolved lists, so a test that edits them does so
 * before that move.
 */
#include "framework/acl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framework {
namespace {

TEST(GlobPattern, MatchesWholeLabels) {
  struct Case {
    std::string pattern;
    std::string label;
    bool matches;
  };
  // A pattern must cover the whole label and case counts, so "main" rejects both "main2" and
  // "Main". A star also matches nothing, yet "main-*" still needs the dash. In "[]]x" the first
  // closing bracket is a member of the class, which makes "]x" match.
  const std::vector<Case> cases = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything", true},
      {"main-*", "main-1", true},
      {"main-*", "main", false},
      {"?ain", "main", true},
      {"?ain", "ain", false},
      {"[mp]ain", "pain", true},
      {"[mp]ain", "rain", false},
      {"[!m]ain", "rain", true},
      {"[!m]ain", "main", false},
      {"w[0-9]", "w7", true},
      {"w[0-9]", "wx", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"[]]x", "]x", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
  };
  for (const auto& c : cases) {
    const auto g = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(g.ok()) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
  // Unclosed classes, a trailing backslash and a closing bracket without an opening one fail at
  // parsing, before any label is compared.
  for (const std::string bad : {"[abc", "a\\", "a]", "[!"}) {
    EXPECT_FALSE(GlobPattern::parse(bad).ok()) << bad;
  }
}

// Puts the application manifest beside the facility manifests under its own key, so that
// unprefixed permissions such as "allow-act" can be resolved.
ManifestMap manifests_with_app(const std::vector<std::string>& commands) {
  ManifestMap m = facility_manifests();
  m.emplace(std::string(APP_MANIFEST_KEY), app_manifest(commands));
  return m;
}

TEST(AppManifest, AllowAndDenyPerCommandWithDashes) {
  const PermissionManifest m = app_manifest({"act", "theme_get"});
  EXPECT_EQ(m.key, "__app-acl__");
  // Two commands give four permissions, an allow and a deny for each; the identifier turns
  // "theme_get" into "theme-get" while the command list keeps the underscore.
  ASSERT_EQ(m.permissions.size(), 4U);
  EXPECT_EQ(m.permissions.at("allow-theme-get").commands_allow,
            std::vector<std::string>{"theme_get"});
  EXPECT_TRUE(m.permissions.at("allow-theme-get").commands_deny.empty());
  EXPECT_EQ(m.permissions.at("deny-act").commands_deny, std::vector<std::string>{"act"});
  EXPECT_TRUE(m.permission_sets.empty());
  EXPECT_FALSE(m.default_permission);
}

TEST(ResolveAcl, MalformedPatternsAndUnknownPermissionsFail) {
  const ManifestMap m = manifests_with_app({"act"});
  // Each entry has one defect: an unclosed window pattern, a URL pattern with ":id", a permission
  // the application manifest lacks, and a prefix that names no manifest. They are resolved one at
  // a time, so no failure hides another.
  const std::vector<Capability> bad = {
      {.identifier = "w", .windows = {"[main"}, .local = true, .permissions = {"allow-act"}},
      {.identifier = "u",
       .windows = {"main"},
       .remote_urls = {"http://h/:id"},
       .permissions = {"allow-act"}},
      {.identifier = "p", .windows = {"main"}, .local = true, .permissions = {"allow-nothing"}},
      {.identifier = "q", .windows = {"main"}, .local = true, .permissions = {"nosuch:allow-act"}},
  };
  for (const Capability& c : bad) {
    EXPECT_FALSE(resolve_acl({c}, m).ok()) << c.identifier;
  }
}

TEST(ResolveAcl, OneEntryPerOriginInCapabilityOrder) {
  const ManifestMap m = manifests_with_app({"act", "status"});
  const auto acl =
      resolve_acl({{.identifier = "both",
                    .windows = {"main", "aux-*"},
                    .local = true,
                    .remote_urls = {"http://a.example/*", "https://b.example/*"},
                    .permissions = {"allow-act", "deny-status", "opener:allow-open-url"}}},
                  m);
  ASSERT_TRUE(acl.ok()) << acl.error().text;
  EXPECT_TRUE(acl->app_manifest_present);
  const auto& act = acl->allowed.at("act");
  // One local origin plus two remote patterns make three entries per permission, local first and
  // then the URLs as listed; the denied and plug-in commands below expand the same way.
  ASSERT_EQ(act.size(), 3U);
  EXPECT_TRUE(std::holds_alternative<Local>(act[0].origin));
  EXPECT_EQ(std::get<Remote>(act[1].origin).url_pattern.text(), "http://a.example/*");
  EXPECT_EQ(std::get<Remote>(act[2].origin).url_pattern.text(), "https://b.example/*");
  EXPECT_EQ(act[0].windows.size(), 2U);
  EXPECT_TRUE(act[0].webviews.empty());
  EXPECT_FALSE(act[0].scope);
  EXPECT_EQ(acl->denied.at("status").size(), 3U);
  // The part before the colon picks the manifest, and the permission found there names the full
  // command.
  EXPECT_EQ(acl->allowed.at("plugin:opener|open_url").size(), 3U);
}

PageCall call(std::string_view command, PageOrigin origin, std::string_view window = "main",
              std::string_view webview = "main") {
  return PageCall{.command = command, .window = window, .webview = webview, .origin = origin};
}

base::Url url(std::string_view text) {
  auto u = base::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(AccessAuthority, DenialWinsAndRefusalNamesTheCommand) {
  const ManifestMap m = manifests_with_app({"act"});
  auto acl = resolve_acl({{.identifier = "grant",
                           .windows = {"main"},
                           .local = true,
                           .remote_urls = {"https://ui.example/*"},
                           .permissions = {"allow-act"}},
                          {.identifier = "deny",
                           .windows = {"other"},
                           .remote_urls = {"https://ui.example/admin/*"},
                           .permissions = {"deny-act"}}},
                         m);
  ASSERT_TRUE(acl.ok());
  const AccessAuthority authority(m, std::move(*acl));
  EXPECT_TRUE(authority.check(call("act", LocalPage{})).ok());
  // Path /x matches only the grant's pattern, whereas /admin/x below matches both the grant and
  // the denial.
  EXPECT_TRUE(authority.check(call("act", url("https://ui.example/x"))).ok());
  // The denial's window list does not narrow it: the origin alone decides.
  const auto denied = authority.check(call("act", url("https://ui.example/admin/x")));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().text, "Command act not allowed by ACL");
  EXPECT_EQ(denied.error().kind, base::ErrorKind::PermissionDenied);
  EXPECT_EQ(authority.check(call("nope", LocalPage{})).error().text,
            "Command nope not allowed by ACL");
}

TEST(AccessAuthority, WebViewPatternsAdmitLikeWindowPatterns) {
  const ManifestMap m = manifests_with_app({"act"});
  auto acl = resolve_acl(
      {{.identifier = "g", .windows = {"main"}, .local = true, .permissions = {"allow-act"}}}, m);
  ASSERT_TRUE(acl.ok());
  // The resolved entry has no webview patterns, so one is added by hand. After that either list
  // admits a call: window "main" passes with webview "x", webview "embedded" passes in window
  // "popup", and "popup" with "x" matches neither.
  acl->allowed.at("act")[0].webviews.push_back(*GlobPattern::parse("embedded"));
  const AccessAuthority authority(m, std::move(*acl));
  EXPECT_TRUE(authority.check(call("act", LocalPage{}, "main", "x")).ok());
  EXPECT_TRUE(authority.check(call("act", LocalPage{}, "popup", "embedded")).ok());
  EXPECT_FALSE(authority.check(call("act", LocalPage{}, "popup", "x")).ok());
}

TEST(AccessAuthority, WithoutAnAppManifestLocalPagesReachAppCommandsOnly) {
  ManifestMap m = facility_manifests();
  auto acl = resolve_acl({}, m);
  ASSERT_TRUE(acl.ok());
  EXPECT_FALSE(acl->app_manifest_present);
  const AccessAuthority authority(m, std::move(*acl));
  // With no application manifest a local page may call an application command without a grant, but
  // a loopback HTTP address counts as remote and a plug-in command still needs a grant.
  EXPECT_TRUE(authority.check(call("anything", LocalPage{})).ok());
  EXPECT_FALSE(authority.check(call("anything", url("http://127.0.0.1:7823/"))).ok());
  EXPECT_FALSE(authority.check(call("plugin:opener|open_url", LocalPage{})).ok());
}

TEST(FacilityManifests, CoverEveryFacilityCommandAndGrantNothingByThemselves) {
  const ManifestMap m = facility_manifests();
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : m) {
    keys.push_back(key);
    EXPECT_EQ(manifest.key, key);
    EXPECT_FALSE(manifest.default_permission);
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, id);
      // Each permission either allows or denies exactly one command, so granting it cannot open a
      // second one.
      EXPECT_EQ(permission.commands_allow.size() + permission.commands_deny.size(), 1U);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"dialog", "log", "notification", "opener", "updater",
                                            "window-state"}));
  EXPECT_EQ(m.at("opener").permissions.at("allow-open-url").commands_allow,
            std::vector<std::string>{"plugin:opener|open_url"});
}

}  // namespace
}  // namespace framework
