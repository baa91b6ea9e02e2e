// Packaging step: writes the package kind into a built executable.
//
//   stamp_package_kind <executable> <DEB|RPM|APP|MSI|NSS>
//
// The executable carries one marker: the prefix below, three capital letters
// and a NUL. The letters are overwritten in place, in a copy that then
// replaces the file, so an interrupted run leaves the old executable whole.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kPrefix = "__ZENTREL_PACKAGE_KIND__";
// Each kind must be exactly three letters: main copies it over the marker's letters without a
// length check, and a longer one would overwrite the NUL.
constexpr std::string_view kKinds[] = {"DEB", "RPM", "APP", "MSI", "NSS"};

int fail(const std::string& what) {
  std::cerr << "stamp_package_kind: " << what << "\n";
  return 1;
}

// Expects the prefix to have matched at this offset already. With the 24-byte prefix at 100, the
// letters are 124 to 126 and the NUL is 127, so a file of 127 bytes is rejected. Any three
// capitals pass, which lets a stamped file be stamped again.
bool is_marker_at(const std::vector<char>& bytes, std::size_t at) {
  const std::size_t end = at + kPrefix.size() + 3;
  if (end >= bytes.size()) {
    return false;
  }
  for (std::size_t i = at + kPrefix.size(); i < end; ++i) {
    if (bytes[i] < 'A' || bytes[i] > 'Z') {
      return false;
    }
  }
  return bytes[end] == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return fail("usage: stamp_package_kind <executable> <DEB|RPM|APP|MSI|NSS>");
  }
  const std::string path = argv[1];
  const std::string_view kind = argv[2];
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
    return fail("unknown package kind " + std::string(kind));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail("cannot read " + path);
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();

  std::vector<std::size_t> found;
  // Stepping one byte past each hit keeps the search going after a prefix that is not a full
  // marker.
  for (auto it = bytes.begin();
       (it = std::search(it, bytes.end(), kPrefix.begin(), kPrefix.end())) != bytes.end(); ++it) {
    const auto at = static_cast<std::size_t>(it - bytes.begin());
    if (is_marker_at(bytes, at)) {
      found.push_back(at);
    }
  }
  // With none or several there is no single place to stamp, so it stops before anything is
  // written.
  if (found.size() != 1) {
    return fail(path + " holds " + std::to_string(found.size()) +
                " package-kind markers, expected exactly one");
  }
  std::copy(kind.begin(), kind.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(found[0] + kPrefix.size()));

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail("cannot stat " + path);
  }
  // Being in the same directory keeps the rename within one filesystem.
  const std::string tmp = path + ".stamp.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a late write error shows in the check below.
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      return fail("cannot write " + tmp);
    }
  }
  // The mode is set before the rename, so the path never names a copy lacking its execute bits.
  if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0 ||
      std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return fail("cannot replace " + path);
  }
  return 0;
}
