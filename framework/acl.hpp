#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"
#include "framework/url_pattern.hpp"

namespace framework {

// A named grant: which windows, which origins, which permissions. Written by
// the application at build time; resolved into an Acl when the context is made.
struct Capability {
  std::string identifier{};
  std::vector<std::string> windows{};      // window-label glob patterns
  bool local = false;                      // pages served under the local asset origin
  std::vector<std::string> remote_urls{};  // URL patterns of covered remote pages
  std::vector<std::string> permissions{};  // permission identifiers, "allow-act"
};

struct Permission {
  std::string identifier{};
  std::vector<std::string> commands_allow{};
  std::vector<std::string> commands_deny{};
};

struct PermissionManifest {
  std::string key{};
  std::map<std::string, Permission> permissions{};  // by identifier
  std::map<std::string, std::vector<std::string>> permission_sets{};
  std::optional<std::string> default_permission{};
};

// Manifests by key. The application's own manifest has the key below.
using ManifestMap = std::map<std::string, PermissionManifest>;
inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";

// A window-label pattern in glob syntax: `*` any run of characters, `?` one
// character, `[abc]`, `[a-z]` and `[!abc]` classes, `\` takes the next
// character literally.
class GlobPattern {
 public:
  static base::Result<GlobPattern> parse(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Where an admitted call may come from.
struct Local {};
struct Remote {
  UrlPattern url_pattern;
};
using CallOrigin = std::variant<Local, Remote>;

struct AclEntry {
  CallOrigin origin{};
  std::vector<GlobPattern> windows{};
  std::vector<GlobPattern> webviews{};
  std::optional<std::string> scope{};  // no grant of this program carries one
};

// The resolved table: command name -> entries that admit (or refuse) it.
struct Acl {
  std::map<std::string, std::vector<AclEntry>> allowed;
  std::map<std::string, std::vector<AclEntry>> denied;
  // When the application carries its own manifest, its commands are checked
  // from the local origin too; without one, local pages may call them all.
  bool app_manifest_present = false;
};

// Resolves capabilities against the manifests. A permission reference may be
// bare ("allow-act", looked up in the application's manifest) or qualified
// ("dialog:allow-open"). Fails on an unknown capability permission and on any
// pattern that does not parse.
base::Result<Acl> resolve_acl(const std::vector<Capability>& capabilities,
                              const ManifestMap& manifests);

// The origin of a calling page: the local asset origin, or the page's URL.
struct LocalPage {};
using PageOrigin = std::variant<LocalPage, base::Url>;

struct PageCall {
  std::string_view command{};
  std::string_view window{};   // label of the calling window
  std::string_view webview{};  // label of the calling web view
  PageOrigin origin{};
};

// The authority a running application consults for every page-to-native
// call. Immutable after construction, so it may be read from any thread.
class AccessAuthority {
 public:
  AccessAuthority() = default;
  AccessAuthority(ManifestMap manifests, Acl acl)
      : manifests_(std::move(manifests)), acl_(std::move(acl)) {}

  // The entries that admit the call, or the refusal "Command {} not allowed
  // by ACL" (ErrorKind::PermissionDenied) with the command as the page sent it.
  // Commands of the framework's facilities carry a ':' in their name
  // ("plugin:opener|open_url"); they are always checked, whatever the origin.
  base::Result<std::vector<const AclEntry*>> check(const PageCall& call) const;

  const ManifestMap& manifests() const { return manifests_; }
  const Acl& acl() const { return acl_; }

 private:
  ManifestMap manifests_;
  Acl acl_;
};

// "Command {} not allowed by ACL".
std::string refusal_text(std::string_view command);

// The manifest of an application's own commands: "allow-x" and "deny-x" for
// each command (with '_' written as '-'), no sets, no default.
PermissionManifest app_manifest(const std::vector<std::string>& commands);

// The manifests of the framework's own facilities, one per facility that
// offers commands to pages. No capability of an application need grant them.
ManifestMap facility_manifests();

}  // namespace framework
