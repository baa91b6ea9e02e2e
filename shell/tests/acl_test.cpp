/*
 * Checks which page may call which command, from two sides. One test compares the resolved access
 * table with the grants written out here; the others put commands, page origins and window names
 * to the authority and compare its verdicts and refusal text. They share one authority, built on
 * first use and only read. The expected lists are literals, so a change to the grants has to be
 * repeated here on purpose.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/acl.hpp"
#include "shell/capabilities.hpp"

namespace zentrel_desktop {
namespace {

using framework::AccessAuthority;
using framework::LocalPage;
using framework::PageCall;
using framework::PageOrigin;

// What the built-in page may call; the next set is what the backend's page may call. The two do
// not overlap, and the table test picks the expected origin by membership in this one.
const std::set<std::string> kLocalCommands = {"act", "status", "theme_get"};
const std::set<std::string> kBackendCommands = {"clipboard_image_png", "theme_set",
                                                "update_install", "update_status"};
// The order counts: the table test compares these with the entries of each backend command index
// by index.
const std::vector<std::string> kRemotePatterns = {
    "http://127.0.0.1:7823/*", "https://127.0.0.1:7823/*", "http://localhost:7823/*",
    "https://localhost:7823/*"};

const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    auto built = access_authority();
    EXPECT_TRUE(built.ok()) << built.error().text;
    return std::move(*built);
  }();
  return a;
}

// Used only to name the origin in failure messages.
std::string describe(const PageOrigin& origin) {
  if (const auto* url = std::get_if<base::Url>(&origin)) {
    return url->href();
  }
  return "local origin";
}

PageOrigin remote(const std::string& text) {
  const auto url = base::Url::parse(text);
  EXPECT_TRUE(url) << text;
  return *url;
}

// The backend UI as the window opens it: any path, with the token query.
std::vector<std::string> backend_urls(int port) {
  // Two schemes, two hosts and five paths give 20 URLs for a port. The last path is empty, so a
  // base without a trailing slash is covered too.
  std::vector<std::string> out;
  for (const std::string scheme : {"http", "https"}) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      const std::string base = scheme + "://" + host + ":" + std::to_string(port);
      for (const std::string path :
           {"/", "/?token=s3cr%2Bt", "/chat/42?token=abc&x=1", "/deep/er/page#frag", ""}) {
        out.push_back(base + path);
      }
    }
  }
  return out;
}

TEST(ShellAcl, ResolvedTableIsExactlyTheBuildsGrants) {
  const framework::Acl& acl = authority().acl();
  EXPECT_TRUE(acl.app_manifest_present);
  EXPECT_TRUE(acl.denied.empty());
  std::vector<std::string> commands;
  for (const auto& [command, entries] : acl.allowed) {
    commands.push_back(command);
    SCOPED_TRACE(command);
    if (kLocalCommands.contains(command)) {
      // The sizes are asserted, not just expected, because the entries are indexed right after.
      ASSERT_EQ(entries.size(), 1U);
      EXPECT_TRUE(std::holds_alternative<framework::Local>(entries[0].origin));
    } else {
      ASSERT_EQ(entries.size(), kRemotePatterns.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(std::get<framework::Remote>(entries[i].origin).url_pattern.text(),
                  kRemotePatterns[i]);
      }
    }
    // Holds for local and backend grants alike: an entry names the window "main" and nothing else,
    // with no webview list and no scope.
    for (const auto& entry : entries) {
      ASSERT_EQ(entry.windows.size(), 1U);
      EXPECT_EQ(entry.windows[0].text(), "main");
      EXPECT_TRUE(entry.webviews.empty());
      EXPECT_FALSE(entry.scope);
    }
  }
  // The loop above sees only commands that are in the table; this comparison catches one that is
  // missing. It also fixes their order.
  EXPECT_EQ(commands, page_commands());

  const auto& manifests = authority().manifests();
  const auto& app = manifests.at("__app-acl__");
  // Fits one allow and one deny permission for each of the seven commands, three local and four
  // for the backend.
  EXPECT_EQ(app.permissions.size(), 14U);
  EXPECT_TRUE(app.permission_sets.empty());
  EXPECT_FALSE(app.default_permission);
  EXPECT_EQ(app.permissions.at("allow-clipboard-image-png").commands_allow,
            std::vector<std::string>{"clipboard_image_png"});
  EXPECT_EQ(app.permissions.at("deny-update-status").commands_deny,
            std::vector<std::string>{"update_status"});
}

TEST(ShellAcl, EveryCommandFromEveryPageAndWindow) {
  struct Page {
    PageOrigin origin;
    // Points at a set that must outlive the page list; the empty set is therefore declared before
    // the list.
    const std::set<std::string>* granted;  // in the window "main"
  };
  const std::set<std::string> none;
  std::vector<Page> pages = {{LocalPage{}, &kLocalCommands}};
  for (const auto& u : backend_urls(7823)) {
    pages.push_back({remote(u), &kBackendCommands});
  }
  // The same hosts and paths one port further on: the port is part of the grant, so nothing is
  // admitted.
  for (const auto& u : backend_urls(7824)) {
    pages.push_back({remote(u), &none});
  }
  // Near misses: a granted host as the start of a longer name, a trailing dot, other loopback
  // addresses, a granted address inside a query, a missing port, and the application's own page
  // addresses arriving as remote URLs instead of as the local origin.
  for (const std::string u :
       {"http://127.0.0.1.example:7823/", "http://localhost.:7823/", "http://127.0.0.2:7823/",
        "http://localhost.example.com:7823/", "http://example.com/?u=http://127.0.0.1:7823/",
        "http://[::1]:7823/", "http://127.0.0.1/", "https://zentrel-app.localhost/index.html",
        "file:///index.html", "zentrel-app://localhost/index.html"}) {
    pages.push_back({remote(u), &none});
  }

  for (const Page& page : pages) {
    // "main2", "Main" and the empty name show that the window is matched whole and with regard to
    // case.
    for (const std::string window : {"main", "other", "main2", "Main", ""}) {
      for (const std::string& command : page_commands()) {
        const bool expected = window == "main" && page.granted->contains(command);
        const auto result = authority().check(PageCall{
            .command = command, .window = window, .webview = window, .origin = page.origin});
        EXPECT_EQ(result.ok(), expected)
            << command << " from " << describe(page.origin) << " in window '" << window << "'";
        if (!result.ok()) {
          // The text is the same whether the window, the origin or the command was at fault, so a
          // page cannot tell which from it.
          EXPECT_EQ(result.error().text, "Command " + command + " not allowed by ACL");
        }
      }
    }
  }
}

TEST(ShellAcl, APortBeyondRangeIsNoURLAndMatchesNoGrant) {
  // The web view can never report such a page; were its text handed over
  // unparsed, no grant pattern would take it either.
  EXPECT_FALSE(base::Url::parse("http://127.0.0.1:78230/"));
  // 78230 begins with the digits 7823, so a pattern that compared only the start of the port would
  // wrongly match here.
  for (const auto& pattern : kRemotePatterns) {
    EXPECT_FALSE(framework::UrlPattern::parse(pattern)->matches(
        std::string_view("http://127.0.0.1:78230/")));
  }
}

TEST(ShellAcl, FrameworkCommandsAreRefusedToEveryPage) {
  // The fixed names keep the test from running on an empty list if the manifests contribute no
  // commands.
  std::vector<std::string> framework_commands = {"plugin:updater|check", "plugin:window|close",
                                                 "plugin:app|version"};
  for (const auto& [key, manifest] : authority().manifests()) {
    // The application's own commands are granted to some pages, so they do not belong in a list
    // that must be refused throughout.
    if (key == "__app-acl__") {
      continue;
    }
    for (const auto& [id, permission] : manifest.permissions) {
      framework_commands.insert(framework_commands.end(), permission.commands_allow.begin(),
                                permission.commands_allow.end());
    }
  }
  std::vector<PageOrigin> origins = {LocalPage{}};
  // These origins and the window "main" are the ones that hold grants, so a refusal here comes
  // from the command alone.
  for (const auto& u : backend_urls(7823)) {
    origins.push_back(remote(u));
  }
  for (const auto& origin : origins) {
    for (const std::string& command : framework_commands) {
      const auto result = authority().check(
          PageCall{.command = command, .window = "main", .webview = "main", .origin = origin});
      ASSERT_FALSE(result.ok()) << command << " from " << describe(origin);
      EXPECT_EQ(result.error().text, "Command " + command + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace zentrel_desktop
