#pragma once

// The build step that turns the pages directory into the application's asset
// table: style elements get the nonce placeholder, script hashes are taken,
// every file is brotli-compressed, and a C++ source with the table is written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pack_pages {

struct PreparedHtml {
  // The document with a nonce attribute on every style element.
  std::string html;
  // The exact text of every inline script element, in document order.
  std::vector<std::string> inline_scripts;
  // The src values of the script elements that load a file, in order.
  std::vector<std::string> script_srcs;
};

// Gives every `style` element the attribute nonce="<placeholder>" and collects
// the page's scripts. Comments and the raw text of style and script elements
// are copied unchanged.
PreparedHtml prepare_html(std::string_view html, std::string_view placeholder);

// 'sha256-<standard base64 of the SHA-256 of bytes>'.
std::string hash_source(std::string_view bytes);

base::Result<std::vector<std::uint8_t>> brotli_compress(std::string_view plain);

struct PackedFile {
  std::string key;  // "/" + path below the pages directory
  std::vector<std::uint8_t> compressed;
};

struct PageHashes {
  std::string key;
  std::vector<std::string> sources;  // inline scripts, in document order
};

struct PackedPages {
  std::vector<PackedFile> files;  // sorted by key
  // Script files in the order the pages first load them, then any others by key.
  std::vector<std::string> global_hashes;
  std::vector<PageHashes> html_hashes;
};

// Reads every regular file below `dir`.
base::Result<PackedPages> pack_directory(const std::filesystem::path& dir,
                                         std::string_view style_placeholder);

// A C++ source defining `const framework::AssetTable& <ns>::<function>()`.
std::string emit_source(const PackedPages& pages, std::string_view ns, std::string_view function);

// The matching header.
std::string emit_header(std::string_view ns, std::string_view function);

}  // namespace pack_pages
