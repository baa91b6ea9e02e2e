/*
 * Defines which page may call which shell command. The command names feed the app manifest, the
 * capabilities grant permissions to local and remote pages, and access_authority resolves both
 * into the table that the authority holds.
 */
#include "shell/capabilities.hpp"

namespace zentrel_desktop {

const std::vector<std::string>& page_commands() {
  // A new name here also needs a handler in kCommands and a permission in capabilities(), where
  // underscores become hyphens: theme_get is granted as allow-theme-get.
  static const std::vector<std::string> commands = {
      "act",       "clipboard_image_png", "status",        "theme_get",
      "theme_set", "update_install",      "update_status",
  };
  return commands;
}

std::vector<framework::Capability> capabilities() {
  // The two grants do not overlap: local pages get three commands and remote pages the other four,
  // so act, which can quit the app, is not granted to the backend's UI.
  return {
      {
          .identifier = "local-pages",
          .windows = {"main"},
          .local = true,
          .remote_urls = {},
          .permissions = {"allow-act", "allow-status", "allow-theme-get"},
      },
      {
          // The port is part of the grant: a backend moved to another port
          // or host by its config.yaml loses these commands.
          .identifier = "remote-web",
          .windows = {"main"},
          .local = false,
          .remote_urls = {"http://127.0.0.1:7823/*", "https://127.0.0.1:7823/*",
                          "http://localhost:7823/*", "https://localhost:7823/*"},
          .permissions = {"allow-clipboard-image-png", "allow-theme-set", "allow-update-install",
                          "allow-update-status"},
      },
  };
}

framework::ManifestMap permission_manifests() {
  framework::ManifestMap manifests = framework::facility_manifests();
  manifests.emplace(std::string(framework::APP_MANIFEST_KEY),
                    framework::app_manifest(page_commands()));
  return manifests;
}

base::Result<framework::AccessAuthority> access_authority() {
  framework::ManifestMap manifests = permission_manifests();
  // Must run before the manifests are moved into the authority on the next line; a failure returns
  // from here.
  ZD_TRY_ASSIGN(auto acl, framework::resolve_acl(capabilities(), manifests));
  return framework::AccessAuthority(std::move(manifests), std::move(acl));
}

}  // namespace zentrel_desktop
