/*
 * Turns an application's capabilities and the permission manifests into one table of allow and
 * deny entries per command, then judges page calls against that table. The manifest builders name
 * permissions after commands; resolve_acl looks those names up and files each permission's
 * commands once for every origin its capability covers. AccessAuthority::check reads the finished
 * table: denials first, then grants, then the exception for an application without its own
 * manifest. Window patterns are validated when parsed, and the matcher relies on that to read
 * ahead without bounds checks.
 */
#include "framework/acl.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace framework {

namespace {

base::Error glob_error(std::string_view pattern, std::string_view why) {
  return base::make_error(fmt::format("invalid window pattern \"{}\": {}", pattern, why),
                          base::ErrorKind::InvalidData);
}

// Glob matching over the validated pattern text, with backtracking on the
// last `*` only, which is enough for a pattern without nested structure.
bool glob_match(std::string_view p, std::string_view s) {
  std::size_t pi = 0;
  std::size_t si = 0;
  // star is the position of the latest `*`, star_si the text position where its run currently
  // ends. For "a*c" against "abcbc" the `*` first takes nothing and fails on 'b'. It then takes
  // "b" and matches 'c' at index 2, but text is left over, so it grows again until the 'c' at
  // index 4 ends both.
  std::size_t star = std::string_view::npos;
  std::size_t star_si = 0;
  // Matches one pattern element at pi against s[si]; gives the element's end.
  const auto single = [&](std::size_t at, char c, std::size_t& next) -> bool {
    if (p[at] == '?') {
      next = at + 1;
      return true;
    }
    // p[at + 1] exists because GlobPattern::parse refuses a trailing backslash.
    if (p[at] == '\\') {
      next = at + 2;
      return p[at + 1] == c;
    }
    if (p[at] == '[') {
      std::size_t i = at + 1;
      const bool negate = p[i] == '!';
      if (negate) {
        ++i;
      }
      bool hit = false;
      bool first = true;
      // The first member is taken even when it is ']', so "[]a]" holds ']' and 'a'. This must
      // agree with parse, or the loop would look for the class end in the wrong place.
      while (first || p[i] != ']') {
        first = false;
        char lo = p[i];
        if (lo == '\\') {
          lo = p[++i];
        }
        char hi = lo;
        // A '-' forms a range only when another member follows; in "[a-]" it stands for itself.
        // For "[a-z]" i moves from 'a' to 'z' here and the ++i below reaches the ']'. An escaped
        // upper end takes one step more.
        if (p[i + 1] == '-' && p[i + 2] != ']') {
          hi = p[i + 2];
          if (hi == '\\') {
            hi = p[i + 3];
            ++i;
          }
          i += 2;
        }
        if (lo <= c && c <= hi) {
          hit = true;
        }
        ++i;
      }
      next = i + 1;
      return hit != negate;
    }
    next = at + 1;
    return p[at] == c;
  };
  while (si < s.size()) {
    std::size_t next = 0;
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_si = si;
    } else if (pi < p.size() && single(pi, s[si], next)) {
      pi = next;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  // The text is used up, so the rest of the pattern may only be stars: "main*" matches "main",
  // "main?" does not. Retrying is pointless, since a longer star run would leave even less text
  // for the rest.
  while (pi < p.size() && p[pi] == '*') {
    ++pi;
  }
  return pi == p.size();
}

bool is_framework_command(std::string_view command) {
  return command.find(':') != std::string_view::npos;
}

// The two kinds never cross: a remote pattern does not cover a local page, however wide it is, and
// a local entry admits no page that is known by its URL.
bool origin_matches(const CallOrigin& entry, const PageOrigin& page) {
  if (std::holds_alternative<Local>(entry)) {
    return std::holds_alternative<LocalPage>(page);
  }
  const auto* url = std::get_if<base::Url>(&page);
  return url != nullptr && std::get<Remote>(entry).url_pattern.matches(*url);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const GlobPattern& g) { return g.matches(label); });
}

// Finds a permission by its reference: "allow-act" in the application's own
// manifest, "dialog:allow-message" in the manifest before the last ':'.
const Permission* find_permission(const ManifestMap& manifests, std::string_view reference) {
  // A reference without ':' keeps these two defaults. The result points into manifests, so it is
  // valid only while that map entry exists.
  std::string_view key = APP_MANIFEST_KEY;
  std::string_view id = reference;
  if (const std::size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
    key = reference.substr(0, colon);
    id = reference.substr(colon + 1);
  }
  const auto manifest = manifests.find(std::string(key));
  if (manifest == manifests.end()) {
    return nullptr;
  }
  const auto permission = manifest->second.permissions.find(std::string(id));
  return permission == manifest->second.permissions.end() ? nullptr : &permission->second;
}

std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "allow-x" and "deny-x" for each command; a facility's command
// "plugin:opener|open_url" is named by its part after the '|'.
PermissionManifest commands_manifest(std::string key, const std::vector<std::string>& commands) {
  PermissionManifest manifest{.key = std::move(key)};
  for (const std::string& c : commands) {
    // Without a '|', find gives npos and npos + 1 wraps to 0, so the whole name is used.
    // "plugin:window-state|save_window_state" gives "save-window-state".
    const std::string name = dashed(c.substr(c.find('|') + 1));
    const std::string allow = "allow-" + name;
    const std::string deny = "deny-" + name;
    // The permission keeps the command unchanged, because check looks it up exactly as the page
    // sent it. Names that differ only in '_' and '-' share an identifier, and emplace keeps the
    // first.
    manifest.permissions.emplace(allow, Permission{.identifier = allow, .commands_allow = {c}});
    manifest.permissions.emplace(deny, Permission{.identifier = deny, .commands_deny = {c}});
  }
  return manifest;
}

}  // namespace

base::Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i == pattern.size()) {
        return glob_error(pattern, "a trailing backslash escapes nothing");
      }
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        ++j;
      }
      // A ']' right after the opening belongs to the class.
      if (j < pattern.size() && pattern[j] == ']') {
        ++j;
      }
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '\\') {
          ++j;
        }
        ++j;
      }
      // An escape at the very end moves j past the size, not just to it: for "[a\" j goes from 2
      // to 4 with a size of 3. Hence >= and not ==.
      if (j >= pattern.size()) {
        return glob_error(pattern, "a character class is not closed");
      }
      // Stops on the closing ']' so that the loop's ++i steps over it; otherwise the branch below
      // would report it as unmatched.
      i = j;
    } else if (pattern[i] == ']') {
      return glob_error(pattern, "a ']' closes no character class");
    }
  }
  GlobPattern result;
  result.text_ = std::string(pattern);
  return result;
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(text_, text); }

std::string refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

base::Result<Acl> resolve_acl(const std::vector<Capability>& capabilities,
                              const ManifestMap& manifests) {
  Acl acl;
  // Only the key's presence counts: even an application manifest without permissions ends the open
  // access that check gives to local pages.
  acl.app_manifest_present = manifests.contains(std::string(APP_MANIFEST_KEY));
  for (const Capability& capability : capabilities) {
    std::vector<GlobPattern> windows;
    for (const std::string& w : capability.windows) {
      ZD_TRY_ASSIGN(auto glob, GlobPattern::parse(w));
      windows.push_back(std::move(glob));
    }
    std::vector<CallOrigin> origins;
    // A capability that is not local and lists no URL ends up with no origins. It then adds no
    // entries, though its patterns and permission names must still be valid.
    if (capability.local) {
      origins.emplace_back(Local{});
    }
    for (const std::string& u : capability.remote_urls) {
      ZD_TRY_ASSIGN(auto pattern, UrlPattern::parse(u));
      origins.emplace_back(Remote{.url_pattern = std::move(pattern)});
    }
    for (const std::string& reference : capability.permissions) {
      const Permission* permission = find_permission(manifests, reference);
      if (permission == nullptr) {
        return base::make_error(fmt::format("capability \"{}\" names the unknown permission \"{}\"",
                                            capability.identifier, reference),
                                base::ErrorKind::NotFound);
      }
      // Adds one entry per command and origin, each with its own copy of the window patterns. A
      // capability that is local and lists two URLs puts three entries under every command of the
      // permission.
      const auto add = [&](std::map<std::string, std::vector<AclEntry>>& table,
                           const std::vector<std::string>& commands) {
        for (const std::string& command : commands) {
          for (const CallOrigin& origin : origins) {
            table[command].push_back(AclEntry{.origin = origin, .windows = windows});
          }
        }
      };
      add(acl.allowed, permission->commands_allow);
      add(acl.denied, permission->commands_deny);
    }
  }
  return acl;
}

base::Result<std::vector<const AclEntry*>> AccessAuthority::check(const PageCall& call) const {
  const std::string command(call.command);
  const base::Error refused =
      base::make_error(refusal_text(call.command), base::ErrorKind::PermissionDenied);
  // A denial wins over any grant, so it is looked up first. It is decided by origin alone; the
  // entry's window patterns are not consulted.
  if (const auto denied = acl_.denied.find(command); denied != acl_.denied.end()) {
    for (const AclEntry& entry : denied->second) {
      if (origin_matches(entry.origin, call.origin)) {
        return refused;
      }
    }
  }
  // The pointers refer to entries inside acl_, so they must not outlive this authority. One
  // matching label is enough, of the web view or of the window; resolve_acl fills in only the
  // window patterns.
  std::vector<const AclEntry*> admitting;
  if (const auto allowed = acl_.allowed.find(command); allowed != acl_.allowed.end()) {
    for (const AclEntry& entry : allowed->second) {
      if (origin_matches(entry.origin, call.origin) &&
          (any_matches(entry.webviews, call.webview) || any_matches(entry.windows, call.window))) {
        admitting.push_back(&entry);
      }
    }
  }
  if (!admitting.empty()) {
    return admitting;
  }
  // Without a manifest of its own, the application's commands are open to
  // its local pages; the framework's are always checked.
  if (!acl_.app_manifest_present && std::holds_alternative<LocalPage>(call.origin) &&
      !is_framework_command(call.command)) {
    // Success with an empty list: no entry admitted the call, the exception did. Callers must
    // therefore test the result itself, not whether the list has entries.
    return admitting;
  }
  return refused;
}

PermissionManifest app_manifest(const std::vector<std::string>& commands) {
  return commands_manifest(std::string(APP_MANIFEST_KEY), commands);
}

ManifestMap facility_manifests() {
  // The commands that the facilities' page scripts send, by facility; keep
  // in step with page_scripts.cpp. Pages of this framework reach nothing
  // else of it: the page API itself has no commands of its own.
  const std::vector<std::pair<std::string, std::vector<std::string>>> facilities = {
      {"dialog", {"plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message"}},
      {"log", {"plugin:log|log"}},
      {"notification",
       {"plugin:notification|is_permission_granted", "plugin:notification|notify",
        "plugin:notification|request_permission"}},
      {"opener", {"plugin:opener|open_path", "plugin:opener|open_url"}},
      {"updater", {"plugin:updater|check", "plugin:updater|download_and_install"}},
      {"window-state",
       {"plugin:window-state|restore_state", "plugin:window-state|save_window_state"}},
  };
  // The keys are what capabilities write before the ':', as in "opener:allow-open-url". None of
  // them is APP_MANIFEST_KEY, so this map alone leaves app_manifest_present false in resolve_acl.
  ManifestMap manifests;
  for (const auto& [key, commands] : facilities) {
    manifests.emplace(key, commands_manifest(key, commands));
  }
  return manifests;
}

}  // namespace framework
