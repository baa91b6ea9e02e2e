#pragma once

// The application's own pages, compressed into the executable at build time,
// and the rules by which the web view serves them under the local origin.
// Pure logic: a request URL goes in, a status, headers and a body come out.
// Nothing here touches GTK; the web-view layer wires `serve_asset` into its
// URI scheme handler.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace framework {

using Bytes = std::vector<std::uint8_t>;

// Markers that the build step writes into pages and the server replaces by a
// fresh nonce in every response. They are our own tokens and never occur in a
// page otherwise.
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZD_FRAMEWORK_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZD_FRAMEWORK_SCRIPT_NONCE__";

enum class HashKind { Script, Style };

// A content-security-policy hash source such as 'sha256-<base64>' (53
// characters for SHA-256). The text points at static data.
struct HashSource {
  HashKind kind = HashKind::Script;
  std::string_view source;

  friend bool operator==(const HashSource&, const HashSource&) = default;
};

// The hash sources of one HTML page's own inline scripts.
struct HtmlHashes {
  std::string_view key;
  std::span<const HashSource> sources;
};

struct CspHashes {
  // Apply to every HTML asset (the hashes of the script files).
  std::span<const HashSource> global_hashes;
  // Per HTML key; a key without an entry has no inline-script hashes.
  std::span<const HtmlHashes> html_hashes;
};

// One file of the pages directory: its key ("/" + its path below the
// directory) and its bytes as one complete brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

// A small value over static read-only data; copying it copies no bytes.
struct AssetTable {
  std::span<const AssetEntry> entries;  // in table order
  CspHashes csp_hashes;
};

// What the application context holds its pages through. Implementations are
// read-only after `on_setup` and may be called from several threads at once.
class AssetSource {
 public:
  virtual ~AssetSource() = default;

  // Called once when the application is set up.
  virtual void on_setup() = 0;
  // The decompressed bytes of the entry, in a new buffer; nothing when the key
  // is absent or its bytes do not decompress.
  virtual std::optional<Bytes> lookup(std::string_view key) const = 0;
  // Every entry as (key, compressed bytes), in table order.
  virtual std::vector<AssetEntry> list() const = 0;
  // The global hashes followed by the page's own inline-script hashes.
  virtual std::vector<HashSource> hash_sources(std::string_view html_key) const = 0;
};

// The AssetSource over a table; the result refers to the table's static data.
std::unique_ptr<AssetSource> make_asset_source(const AssetTable& table);

// Decodes one complete brotli stream, feeding the input in steps of 4,096
// bytes into a buffer that starts at the compressed size. A stream that fails
// to decode, ends early or is followed by stray bytes is an error.
base::Result<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed);

// The path of a request below `origin`, with query and fragment removed, one
// trailing "/" dropped, percent-decoded (invalid UTF-8 replaced by U+FFFD)
// and one leading "/" removed; an empty path becomes "index.html".
std::string request_path(std::string_view url, std::string_view origin);

// The table key of a path: "/" and "\" separate components, empty and "."
// components drop out, ".." stays literally (so it matches no entry).
std::string asset_key(std::string_view path);

// The keys tried for a request path, in order: the path, the path + ".html",
// the path + "/index.html", then "/index.html".
std::vector<std::string> candidate_keys(std::string_view path);

// Content type of an asset: recognised from the content first (HTML), then
// from the key's extension.
std::string_view content_type(std::string_view key, std::span<const std::uint8_t> body);

// A 64-bit number from the operating system's cryptographic random generator.
base::Result<std::uint64_t> random_nonce();

// The Content-Security-Policy steps for one HTML response: every nonce
// placeholder in `page` is replaced by a fresh nonce, and the returned header
// value is `csp` completed with 'self', the nonces and the hashes.
base::Result<std::string> apply_csp(std::string& page, std::string_view csp,
                                    std::span<const HashSource> hashes);

struct AssetHeader {
  std::string name;
  std::string value;
};

struct AssetResponse {
  int status = 200;
  std::vector<AssetHeader> headers;
  Bytes body;

  // The value of the header with that exact name, when present.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ServeOptions {
  // The local origin, without a trailing "/", e.g. "zentrel-app://localhost".
  std::string_view origin;
  // The configured content security policy; HTML responses get no policy
  // header without one.
  std::optional<std::string_view> csp;
};

// Answers one request under the local origin. Never fails: when nothing can
// be served the answer is status 500 with the error as plain text, and the
// error is logged.
AssetResponse serve_asset(const AssetSource& source, std::string_view url,
                          const ServeOptions& options);

}  // namespace framework
