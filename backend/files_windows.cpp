// Windows only: the backend's folders (under the user's application data
// folders, where Zentrel Desktop looks for them) and its atomic file writes.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "backend/config.hpp"

namespace zentrel_backend {
namespace {

// Unset and empty count alike as no folder, so callers return nothing rather than a path relative
// to the working directory.
std::optional<std::filesystem::path> folder_of(const wchar_t* variable) {
  const wchar_t* value = _wgetenv(variable);
  if (value == nullptr || *value == L'\0') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

base::Error write_error(const std::filesystem::path& path) {
  return base::make_error("cannot write " + path.string());
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
  auto roaming = folder_of(L"APPDATA");
  if (!roaming) {
    return std::nullopt;
  }
  return *roaming / "zentrel" / "zentrel" / "config";
}

// Uses the local profile, not the roaming one of config_dir, so these files do not follow the user
// to other machines.
std::optional<std::filesystem::path> tls_dir() {
  auto local = folder_of(L"LOCALAPPDATA");
  if (!local) {
    return std::nullopt;
  }
  return *local / "zentrel" / "tls";
}

base::Result<void> write_file_atomic(
    const std::filesystem::path& path, const std::string& contents,
    bool /*private_file: the profile's folders are the user's own*/) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Built from wide strings so that no character of the file name is lost to the ANSI code page;
  // config.yaml written by process 42 goes through .config.yaml.42.tmp.
  std::wstring name = L".";
  name += path.filename().wstring();
  name += L".";
  name += std::to_wstring(GetCurrentProcessId());
  name += L".tmp";
  const std::filesystem::path temp = path.parent_path() / name;
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return write_error(path);
  }
  const char* data = contents.data();
  std::size_t left = contents.size();
  bool ok = true;
  while (left > 0) {
    DWORD n = 0;
    // WriteFile returns zero on failure and puts the amount taken in n; taking nothing also counts
    // as failure, so the loop cannot spin.
    if (WriteFile(file, data, static_cast<DWORD>(left), &n, nullptr) == 0 || n == 0) {
      ok = false;
      break;
    }
    data += n;
    left -= n;
  }
  // Both calls stand before ok so that the handle is closed even after a failed write.
  ok = FlushFileBuffers(file) != 0 && ok;
  ok = CloseHandle(file) != 0 && ok;
  // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever the target already exists.
  if (!ok || MoveFileExW(temp.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    DeleteFileW(temp.c_str());
    return write_error(path);
  }
  return base::ok();
}

}  // namespace zentrel_backend
