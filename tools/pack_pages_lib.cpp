#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "base/ascii.hpp"
#include "tools/pack_pages.hpp"

namespace pack_pages {
namespace {

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (base::ascii_lower(s[at + i]) != prefix[i]) {
      return false;
    }
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Finds the end of the raw text of an element: the position of "</name" that
// is followed by a space, "/" or ">" (or the end of input).
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  const std::string closing = "</" + std::string(name);
  for (std::size_t at = from; at < s.size(); ++at) {
    if (s[at] == '<' && starts_with_ci(s, at, closing)) {
      const std::size_t next = at + closing.size();
      if (next >= s.size() || is_space(s[next]) || s[next] == '/' || s[next] == '>') {
        return at;
      }
    }
  }
  return s.size();
}

struct StartTag {
  std::size_t name_end = 0;  // index just past the tag name
  std::size_t end = 0;       // index just past ">"
  std::map<std::string, std::string> attributes;
};

// Parses the start tag whose name ends at `name_end`.
StartTag parse_start_tag(std::string_view s, std::size_t name_end) {
  StartTag tag;
  tag.name_end = name_end;
  std::size_t i = name_end;
  while (i < s.size()) {
    while (i < s.size() && (is_space(s[i]) || s[i] == '/')) {
      ++i;
    }
    if (i >= s.size() || s[i] == '>') {
      break;
    }
    std::string name;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') {
      name += base::ascii_lower(s[i]);
      ++i;
    }
    while (i < s.size() && is_space(s[i])) {
      ++i;
    }
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && is_space(s[i])) {
        ++i;
      }
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        const std::size_t close = std::min(s.find(quote, i), s.size());
        value = std::string(s.substr(i, close - i));
        i = close + 1;
      } else {
        while (i < s.size() && !is_space(s[i]) && s[i] != '>') {
          value += s[i++];
        }
      }
    }
    tag.attributes.emplace(std::move(name), std::move(value));
  }
  tag.end = std::min(i + 1, s.size());
  return tag;
}

std::string escape_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F || c == '?') {
      // Octal escapes have a fixed length, so the next character can never
      // extend them; '?' is escaped against trigraphs.
      out += fmt::format("\\{:03o}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

base::Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::make_error(fmt::format("cannot read {}", path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The key a script src of the page `page_key` refers to, when it names a file
// of the pages directory itself (no scheme, no authority).
std::string referenced_key(std::string_view page_key, std::string src) {
  src = src.substr(0, src.find_first_of("?#"));
  if (src.find(':') != std::string::npos || src.starts_with("//")) {
    return {};
  }
  std::filesystem::path base = std::filesystem::path(std::string(page_key)).parent_path();
  const std::filesystem::path joined =
      src.starts_with("/") ? std::filesystem::path(src) : base / src;
  return joined.lexically_normal().generic_string();
}

}  // namespace

PreparedHtml prepare_html(std::string_view html, std::string_view placeholder) {
  PreparedHtml out;
  out.html.reserve(html.size() + 64);
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", i + 4);
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
      out.html.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    const bool is_style = starts_with_ci(html, i, "<style");
    const bool is_script = starts_with_ci(html, i, "<script");
    const std::size_t name_end = i + (is_style ? 6 : 7);
    if ((is_style || is_script) && (name_end >= html.size() || is_space(html[name_end]) ||
                                    html[name_end] == '>' || html[name_end] == '/')) {
      const StartTag tag = parse_start_tag(html, name_end);
      out.html.append(html.substr(i, name_end - i));
      if (is_style) {
        out.html += fmt::format(" nonce=\"{}\"", placeholder);
      }
      out.html.append(html.substr(name_end, tag.end - name_end));
      const std::string_view name = is_style ? "style" : "script";
      const std::size_t text_end = find_end_tag(html, tag.end, name);
      const std::string_view text = html.substr(tag.end, text_end - tag.end);
      if (is_script) {
        if (const auto src = tag.attributes.find("src"); src != tag.attributes.end()) {
          out.script_srcs.push_back(src->second);
        } else {
          out.inline_scripts.emplace_back(text);
        }
      }
      out.html.append(text);
      i = text_end;
      continue;
    }
    out.html += html[i++];
  }
  return out;
}

std::string hash_source(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int len = EVP_EncodeBlock(encoded.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(encoded.data()),
                                                     static_cast<std::size_t>(len)));
}

base::Result<std::vector<std::uint8_t>> brotli_compress(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                            plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                            &size, out.data()) != BROTLI_TRUE) {
    return base::make_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

base::Result<PackedPages> pack_directory(const std::filesystem::path& dir,
                                         std::string_view style_placeholder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return base::make_error(fmt::format("pages directory {} not found", dir.string()),
                            base::ErrorKind::NotFound);
  }
  std::map<std::string, std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      files.emplace("/" + it->path().lexically_relative(dir).generic_string(), it->path());
    }
  }
  if (ec) {
    return base::make_error(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  }

  PackedPages pages;
  std::vector<std::string> referenced;
  std::map<std::string, std::string> script_hashes;
  for (const auto& [key, path] : files) {
    auto text = read_file(path);
    if (!text.ok()) {
      return std::move(text).error();
    }
    std::string plain = std::move(text).value();
    if (key.ends_with(".html")) {
      PreparedHtml prepared = prepare_html(plain, style_placeholder);
      PageHashes hashes{.key = key, .sources = {}};
      for (const std::string& script : prepared.inline_scripts) {
        hashes.sources.push_back(hash_source(script));
      }
      pages.html_hashes.push_back(std::move(hashes));
      for (const std::string& src : prepared.script_srcs) {
        referenced.push_back(referenced_key(key, src));
      }
      plain = std::move(prepared.html);
    } else if (key.ends_with(".js")) {
      script_hashes.emplace(key, hash_source(plain));
    }
    auto compressed = brotli_compress(plain);
    if (!compressed.ok()) {
      return std::move(compressed).error();
    }
    pages.files.push_back({.key = key, .compressed = std::move(compressed).value()});
  }

  std::set<std::string> taken;
  for (const std::string& key : referenced) {
    const auto it = script_hashes.find(key);
    if (it != script_hashes.end() && taken.insert(key).second) {
      pages.global_hashes.push_back(it->second);
    }
  }
  for (const auto& [key, hash] : script_hashes) {
    if (taken.insert(key).second) {
      pages.global_hashes.push_back(hash);
    }
  }
  return pages;
}

std::string emit_source(const PackedPages& pages, std::string_view ns, std::string_view function) {
  std::string out = fmt::format(
      "// Generated by pack_pages from the pages directory; do not edit.\n"
      "#include <cstdint>\n\n#include \"{}.hpp\"\n\nnamespace {} {{\nnamespace {{\n\n",
      function, ns);
  for (std::size_t f = 0; f < pages.files.size(); ++f) {
    const auto& bytes = pages.files[f].compressed;
    out += fmt::format("// {} ({} bytes)\nconstexpr std::uint8_t kAsset{}[] = {{",
                       pages.files[f].key, bytes.size(), f);
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      out += (b % 16 == 0) ? "\n    " : " ";
      out += fmt::format("0x{:02x},", bytes[b]);
    }
    out += "\n};\n\n";
  }
  out += "constexpr framework::AssetEntry kEntries[] = {\n";
  for (std::size_t f = 0; f < pages.files.size(); ++f) {
    out += fmt::format("    {{{}, kAsset{}}},\n", escape_literal(pages.files[f].key), f);
  }
  out += "};\n\n";

  const auto emit_hashes = [&](std::string_view name, const std::vector<std::string>& sources) {
    if (sources.empty()) {
      return;
    }
    out += fmt::format("constexpr framework::HashSource {}[] = {{\n", name);
    for (const std::string& source : sources) {
      out += fmt::format("    {{framework::HashKind::Script, {}}},\n", escape_literal(source));
    }
    out += "};\n\n";
  };
  emit_hashes("kGlobalHashes", pages.global_hashes);
  for (std::size_t h = 0; h < pages.html_hashes.size(); ++h) {
    emit_hashes(fmt::format("kPageHashes{}", h), pages.html_hashes[h].sources);
  }
  if (!pages.html_hashes.empty()) {
    out += "constexpr framework::HtmlHashes kHtmlHashes[] = {\n";
    for (std::size_t h = 0; h < pages.html_hashes.size(); ++h) {
      out += fmt::format("    {{{}, {}}},\n", escape_literal(pages.html_hashes[h].key),
                         pages.html_hashes[h].sources.empty() ? std::string("{}")
                                                              : fmt::format("kPageHashes{}", h));
    }
    out += "};\n\n";
  }
  out += fmt::format(
      "}}  // namespace\n\n"
      "framework::AssetTable {}() {{\n"
      "  return framework::AssetTable{{\n"
      "      .entries = {},\n"
      "      .csp_hashes = {{.global_hashes = {}, .html_hashes = {}}},\n"
      "  }};\n"
      "}}\n\n"
      "}}  // namespace {}\n",
      function, pages.files.empty() ? "{}" : "kEntries",
      pages.global_hashes.empty() ? "{}" : "kGlobalHashes",
      pages.html_hashes.empty() ? "{}" : "kHtmlHashes", ns);
  if (pages.files.empty()) {
    // An empty array is ill-formed; a table without entries needs none.
    const std::string empty = "constexpr framework::AssetEntry kEntries[] = {\n};\n\n";
    out.erase(out.find(empty), empty.size());
  }
  return out;
}

std::string emit_header(std::string_view ns, std::string_view function) {
  return fmt::format(
      "// Generated by pack_pages; do not edit.\n"
      "#pragma once\n\n"
      "#include \"framework/asset_source.hpp\"\n\n"
      "namespace {} {{\n\n"
      "// The built-in pages, compressed at build time, over static read-only data.\n"
      "framework::AssetTable {}();\n\n"
      "}}  // namespace {}\n",
      ns, function, ns);
}

}  // namespace pack_pages
