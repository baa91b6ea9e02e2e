// Windows only: the environment and the user's folders for the controller.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cwchar>
#include <string>
#include <string_view>

#include "core/controller_platform.hpp"

namespace zentrel_desktop_core {
namespace {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(const wchar_t* text, int length) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  }
  return out;
}

bool known_folder_resolves(REFKNOWNFOLDERID id, std::filesystem::path* out) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  bool ok = SUCCEEDED(hr) && raw != nullptr && *raw != L'\0';
  if (ok && out != nullptr) {
    *out = std::filesystem::path(raw);
  }
  // The buffer is the caller's to free, also when the call failed.
  CoTaskMemFree(raw);
  return ok;
}

}  // namespace

EnvVars current_environment_text() {
  EnvVars vars;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) {
    return vars;
  }
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Entries such as "=C:=C:\\" name per-drive directories: their name
    // begins with '=', so the separator is the next one.
    auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) {
      continue;
    }
    vars.push_back(
        EnvVar{.name = narrow(text.data(), static_cast<int>(eq)),
               .value = narrow(text.data() + eq + 1, static_cast<int>(text.size() - eq - 1))});
  }
  FreeEnvironmentStringsW(block);
  return vars;
}

std::optional<std::filesystem::path> user_home_dir() {
  std::filesystem::path home;
  if (!known_folder_resolves(FOLDERID_Profile, &home) ||
      !known_folder_resolves(FOLDERID_LocalAppData, nullptr) ||
      !known_folder_resolves(FOLDERID_RoamingAppData, nullptr)) {
    return std::nullopt;
  }
  return home;
}

}  // namespace zentrel_desktop_core
