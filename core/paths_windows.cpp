// Windows only: the user's folders from the shell's known folders.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "core/paths.hpp"

namespace zentrel_desktop_core {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(hr) && raw != nullptr && *raw != L'\0') {
    path = std::filesystem::path(raw);
  }
  // The buffer is the caller's to free, also when the call failed.
  CoTaskMemFree(raw);
  return path;
}

}  // namespace

std::optional<std::filesystem::path> ca_cert_path() {
  // The home, local and roaming folders resolve together or not at all.
  auto home = known_folder(FOLDERID_Profile);
  auto local = known_folder(FOLDERID_LocalAppData);
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!home || !local || !roaming) {
    return std::nullopt;
  }
  return *local / "zentrel" / "tls" / "ca-cert.pem";
}

std::optional<std::filesystem::path> backend_config_dir() {
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!roaming) {
    return std::nullopt;
  }
  return *roaming / "zentrel" / "zentrel" / "config";
}

}  // namespace zentrel_desktop_core
