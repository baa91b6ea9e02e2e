// pack_pages <pages dir> <output dir> <namespace> <function>
// Writes <function>.cpp and <function>.hpp into the output directory, each only
// when its text changed, so that an unchanged page rebuilds nothing.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/asset_source.hpp"
#include "tools/pack_pages.hpp"

namespace {

// Packs the whole pages directory in memory first, then renders the source and the header and
// passes each to write_if_changed, so a packing error leaves earlier outputs untouched. The exit
// code is 2 for a wrong argument count and 1 for a failure.
bool write_if_changed(const std::filesystem::path& path, const std::string& text) {
  {
    // The inner scope closes this reader before the same path is opened for truncation; a file
    // that cannot be opened counts as changed.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) {
        return true;
      }
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a late write error still shows in the state returned below.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: pack_pages <pages dir> <output dir> <namespace> <function>\n", stderr);
    return 2;
  }
  const std::filesystem::path out_dir = argv[2];
  auto pages = pack_pages::pack_directory(argv[1], framework::kStyleNoncePlaceholder);
  if (!pages.ok()) {
    fmt::print(stderr, "pack_pages: {}\n", pages.error().text);
    return 1;
  }
  std::error_code ec;
  // An error here is not checked: without the directory, the writes below fail and report it.
  std::filesystem::create_directories(out_dir, ec);
  const std::string function = argv[4];
  if (!write_if_changed(out_dir / (function + ".cpp"),
                        pack_pages::emit_source(*pages, argv[3], function)) ||
      !write_if_changed(out_dir / (function + ".hpp"),
                        pack_pages::emit_header(argv[3], function))) {
    fmt::print(stderr, "pack_pages: cannot write into {}\n", out_dir.string());
    return 1;
  }
  return 0;
}
