#pragma once

// Self-update: asks an update endpoint for a newer version, downloads its
// package, checks the package's minisign signature and hands it to the
// installer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "framework/app.hpp"
#include "framework/async.hpp"

namespace framework {

// How the installer shows itself: with its usual pages, with a progress bar
// only, or not at all.
enum class InstallMode { BasicUi, Passive, Quiet };

// The name and version the facility sends as its user-agent.
inline constexpr std::string_view kUpdaterUserAgent = "zd-framework-updater/1.0.0";

// Platform names that a manifest's "platforms" may offer for this build, in
// the order they are looked up.
inline constexpr std::string_view kUpdaterTargets[] = {"windows-x86_64-nsis", "windows-x86_64"};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // A minisign public key as minisign writes it (the key file's text, or that
  // text in base64, or the key line alone).
  std::string pubkey;
  InstallMode install_mode = InstallMode::Passive;
};

// Reads {"endpoints": [url…], "pubkey": text, "windows": {"installMode": …}}.
base::Result<UpdaterConfig> parse_updater_config(const nlohmann::json& settings);

// An update the endpoint offers.
struct Update {
  std::string version;  // the manifest's version text
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;  // the platform name it was taken from; empty for a flat manifest
  std::string download_url;
  std::string signature;  // the package's minisign signature, as the manifest holds it
};

// Reads a manifest body. Nothing when the offered version is not greater
// than `current`; an error when the body is not a manifest, or a greater
// version has no package for this platform.
base::Result<std::optional<Update>> read_manifest(std::string_view body,
                                                  const base::SemVer& current);

// Checks `data` against a minisign signature with a minisign public key: the
// key ids must match, the signature must hold (legacy "Ed" over the data, or
// "ED" over its BLAKE2b-512 hash) and so must the global signature over the
// trusted comment.
base::Result<void> verify_minisign(std::string_view data, std::string_view signature,
                                   std::string_view pubkey);

namespace detail {
// Writes the package to a new executable file in the temporary folder.
base::Result<std::filesystem::path> write_installer(std::string_view package);
// Starts the written installer on its own in the mode; fails when it does
// not start. On Windows the process then ends with exit code 0.
base::Result<void> start_installer(const std::filesystem::path& file, InstallMode mode);
}  // namespace detail

class Updater {
 public:
  // Asks the endpoint; nothing when no newer version is offered.
  base::Result<std::optional<Update>> check(TaskContext& task) const;
  // The package bytes of the update.
  base::Result<std::string> download(const Update& update, TaskContext& task) const;
  // Verifies the bytes, runs the before-exit hook and starts the installer.
  base::Result<void> install(const Update& update, std::string_view bytes) const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  base::SemVer current_;
  UpdaterConfig config_;
  std::optional<std::string> extra_root_pem_;
  std::function<void()> on_before_exit_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(base::SemVer current_version, nlohmann::json settings)
      : current_(std::move(current_version)), settings_(std::move(settings)) {}
  // Runs right before the installer is started.
  UpdaterBuilder& on_before_exit(std::function<void()> hook);
  // A root certificate (PEM) trusted besides the system's roots.
  UpdaterBuilder& extra_root_pem(std::optional<std::string> pem);
  // Fails when the settings are unusable; the texts are fit for display.
  base::Result<Updater> build() const;

 private:
  base::SemVer current_;
  nlohmann::json settings_;
  std::optional<std::string> extra_root_pem_;
  std::function<void()> on_before_exit_;
};

// The facility as the application keeps it in its state: the program's own
// version and the build-time settings.
struct UpdaterFacility {
  base::SemVer current_version;
  nlohmann::json settings;
  std::optional<std::string> extra_root_pem;

  UpdaterBuilder builder() const;
};

// Registers the UpdaterFacility in the application state. The version must
// be a semantic version.
std::unique_ptr<Plugin> updater_plugin(nlohmann::json settings, std::string current_version);
// The registered facility, or null.
std::shared_ptr<UpdaterFacility> updater_facility(const AppHandle& app);

}  // namespace framework
