/*
 * Turns a request URL into a finished response. serve_asset reduces the URL to a path, tries the
 * keys derived from it one after another, and answers with the first entry that decompresses. Each
 * lookup decodes its entry again into a fresh buffer, so a response owns its bytes and may change
 * them. HTML keys also pass through apply_csp when a policy is configured: it writes nonces into
 * the page and the same nonces into the header, so that page and that header belong together and
 * cannot be reused separately.
 */
#include "framework/asset_source.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace framework {
namespace {

constexpr std::size_t kInputStep = 4096;

// Searches the table from front to back, so the first of two entries with the same key wins.
class TableAssetSource final : public AssetSource {
 public:
  explicit TableAssetSource(const AssetTable& table) : table_(table) {}

  void on_setup() override {}

  std::optional<Bytes> lookup(std::string_view key) const override {
    for (const AssetEntry& entry : table_.entries) {
      if (entry.key == key) {
        auto plain = brotli_decompress(entry.bytes);
        // An entry that does not decode looks like a missing one to the caller, so serve_asset
        // moves on to its next candidate key.
        if (!plain.ok()) {
          return std::nullopt;
        }
        return std::move(plain).value();
      }
    }
    return std::nullopt;
  }

  std::vector<AssetEntry> list() const override {
    return {table_.entries.begin(), table_.entries.end()};
  }

  std::vector<HashSource> hash_sources(std::string_view html_key) const override {
    std::vector<HashSource> out(table_.csp_hashes.global_hashes.begin(),
                                table_.csp_hashes.global_hashes.end());
    for (const HtmlHashes& page : table_.csp_hashes.html_hashes) {
      if (page.key == html_key) {
        out.insert(out.end(), page.sources.begin(), page.sources.end());
        break;
      }
    }
    return out;
  }

 private:
  // The copy holds only views; the arrays behind them must outlive this object.
  AssetTable table_;
};

std::shared_ptr<spdlog::logger> logger() {
  // Set up once, on the first call. A logger already registered under this name is preferred;
  // otherwise the clone takes over the default logger's sinks as they are at that moment, and a
  // default logger installed later is not picked up.
  static const std::shared_ptr<spdlog::logger> log = [] {
    constexpr const char* kTarget = "framework::asset_source";
    if (auto existing = spdlog::get(kTarget)) {
      return existing;
    }
    return spdlog::default_logger()->clone(kTarget);
  }();
  return log;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // Without this check the subtraction below would wrap around for a key shorter than the suffix.
  if (s.size() < suffix.size()) {
    return false;
  }
  return base::equals_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

// Whether the content starts like an HTML document: after leading whitespace,
// one of the usual openings followed by a space or ">" (a small form of the
// HTML signatures of content sniffing).
bool looks_like_html(std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const auto start = text.find_first_not_of(" \t\n\r\f");
  if (start == std::string_view::npos) {
    return false;
  }
  text.remove_prefix(start);
  static constexpr std::array<std::string_view, 6> kOpenings = {
      "<!doctype html", "<html", "<head", "<body", "<!--", "<script"};
  for (std::string_view opening : kOpenings) {
    // The character after the opening is read below, so the text must be longer than the opening:
    // a bare "<html" does not count.
    if (text.size() <= opening.size()) {
      continue;
    }
    const bool same = base::equals_ignore_ascii_case(text.substr(0, opening.size()), opening);
    const char next = text[opening.size()];
    // The following character separates a tag from a longer name: "<header>" begins with "<head",
    // but the next character is "e".
    if (same && (next == ' ' || next == '>')) {
      return true;
    }
  }
  return false;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits a policy into directives and keeps their order. For example, "default-src 'self'; img-src
// data:" gives two directives with one source each.
std::vector<Directive> parse_policy(std::string_view csp) {
  std::vector<Directive> out;
  while (!csp.empty()) {
    const auto semi = csp.find(';');
    std::string_view part = csp.substr(0, semi);
    csp = semi == std::string_view::npos ? std::string_view{} : csp.substr(semi + 1);
    const auto first = part.find_first_not_of(" \t\n\r\f");
    // Blank parts, such as the one between two semicolons, are skipped, so each stored directive
    // has a name.
    if (first == std::string_view::npos) {
      continue;
    }
    part = part.substr(first, part.find_last_not_of(" \t\n\r\f") - first + 1);
    Directive directive;
    bool named = false;
    while (true) {
      const auto space = part.find(' ');
      std::string_view word = part.substr(0, space);
      // Several spaces in a row produce empty words, which are neither a name nor a source.
      if (!word.empty()) {
        if (named) {
          directive.sources.emplace_back(word);
        } else {
          directive.name = std::string(word);
          named = true;
        }
      }
      if (space == std::string_view::npos) {
        break;
      }
      part.remove_prefix(space + 1);
    }
    out.push_back(std::move(directive));
  }
  return out;
}

// Replaces each occurrence of `placeholder` by its own fresh nonce.
base::Result<std::vector<std::uint64_t>> fill_nonces(std::string& page,
                                                     std::string_view placeholder) {
  std::vector<std::uint64_t> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    ZD_TRY_ASSIGN(auto nonce, random_nonce());
    // The page and the header both carry the nonce as this decimal text; a browser compares them
    // as text, so the two forms must stay the same.
    const std::string text = std::to_string(nonce);
    page.replace(at, placeholder.size(), text);
    // The search resumes behind the inserted digits. If a later nonce cannot be drawn, the page is
    // left partly rewritten and the caller must discard it.
    at += text.size();
    nonces.push_back(nonce);
  }
  return nonces;
}

void extend_directive(std::vector<Directive>& policy, std::string_view name,
                      const std::vector<std::uint64_t>& nonces,
                      const std::vector<std::string_view>& hashes) {
  // With nothing to add, the directive is not created: a browser falls back to default-src when
  // script-src or style-src is absent, and a new directive would end that fallback.
  if (nonces.empty() && hashes.empty()) {
    return;
  }
  auto it = std::find_if(policy.begin(), policy.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back(Directive{.name = std::string(name), .sources = {}});
    // push_back may have moved the elements, so the iterator is taken again.
    it = policy.end() - 1;
  }
  auto& sources = it->sources;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  for (std::uint64_t nonce : nonces) {
    sources.push_back(fmt::format("'nonce-{}'", nonce));
  }
  for (std::string_view hash : hashes) {
    sources.emplace_back(hash);
  }
}

}  // namespace

std::unique_ptr<AssetSource> make_asset_source(const AssetTable& table) {
  return std::make_unique<TableAssetSource>(table);
}

base::Result<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) {
    return base::make_error("brotli decoder could not be created");
  }
  // At least one byte, because the buffer grows by doubling and zero would stay zero. Empty input
  // therefore reaches the decoder and is reported as a stream that ends early.
  Bytes out(std::max<std::size_t>(compressed.size(), 1));
  std::size_t written = 0;
  std::size_t fed = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // The last step takes what is left: 10,000 bytes are fed as 4,096, 4,096 and 1,808.
    const std::size_t step = std::min(kInputStep, compressed.size() - fed);
    std::size_t avail_in = step;
    const std::uint8_t* next_in = compressed.data() + fed;
    do {
      if (written == out.size()) {
        out.resize(out.size() * 2);
      }
      // The output pointer is worked out anew in each round, as the resize above may have moved
      // the buffer.
      std::size_t avail_out = out.size() - written;
      std::uint8_t* next_out = out.data() + written;
      result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                             &next_out, nullptr);
      written = out.size() - avail_out;
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder leaves in avail_in what it did not take. If a 5,000-byte input holds a stream of
    // 4,000 bytes, 96 remain from the first step, fed becomes 4,000, and the comparison below
    // finds the stray bytes.
    fed += step - avail_in;
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      return base::make_error(
          fmt::format("brotli stream does not decode: {}",
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))),
          base::ErrorKind::InvalidData);
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (fed != compressed.size()) {
        return base::make_error("brotli stream is followed by stray bytes",
                                base::ErrorKind::InvalidData);
      }
      break;
    }
    // NEEDS_MORE_INPUT: every byte given has been taken.
    if (fed == compressed.size()) {
      return base::make_error("brotli stream ends early", base::ErrorKind::InvalidData);
    }
  }
  out.resize(written);
  return out;
}

std::string request_path(std::string_view url, std::string_view origin) {
  // The query is cut before decoding, so an encoded "%3F" stays part of the path.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  if (url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/')) {
    path = url.substr(origin.size());
  } else if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    // Another spelling of the origin (the web view may hand the URL over in
    // a normalised form): everything after the authority is the path.
    const auto slash = url.find('/', scheme_end + 3);
    path = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  } else {
    path = url;
  }
  // This happens before decoding, so a final "%2F" is kept: "/a%2F" becomes "a/".
  if (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  std::string decoded = base::utf8_lossy(base::percent_decode(path));
  if (decoded.empty()) {
    return "index.html";
  }
  if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  return decoded;
}

// For example, "a//./b\c" becomes "/a/b/c".
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  // A path without usable components, such as "" or ".", gives "/".
  return key.empty() ? std::string("/") : key;
}

// For "about" these are "/about", "/about.html", "/about/index.html" and "/index.html". The last
// makes an unknown path answer with the start page rather than an error.
std::vector<std::string> candidate_keys(std::string_view path) {
  const std::string p(path);
  return {asset_key(p), asset_key(p + ".html"), asset_key(p + "/index.html"), "/index.html"};
}

std::string_view content_type(std::string_view key, std::span<const std::uint8_t> body) {
  if (looks_like_html(body)) {
    return "text/html";
  }
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Known, 9> kKnown = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".txt", "text/plain"},
  }};
  // The dot is part of the comparison, so ".mjs" is not taken for ".js" and the order of the table
  // does not matter.
  for (const Known& known : kKnown) {
    if (ends_with_ci(key, known.extension)) {
      return known.type;
    }
  }
  return "application/octet-stream";
}

// With the policy "default-src 'self'", no hashes and one script placeholder that draws nonce 7,
// the result is "default-src 'self'; script-src 'self' 'nonce-7'".
base::Result<std::string> apply_csp(std::string& page, std::string_view csp,
                                    std::span<const HashSource> hashes) {
  std::vector<Directive> policy = parse_policy(csp);
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> style_hashes;
  for (const HashSource& hash : hashes) {
    (hash.kind == HashKind::Script ? script_hashes : style_hashes).push_back(hash.source);
  }
  ZD_TRY_ASSIGN(auto script_nonces, fill_nonces(page, kScriptNoncePlaceholder));
  extend_directive(policy, "script-src", script_nonces, script_hashes);
  ZD_TRY_ASSIGN(auto style_nonces, fill_nonces(page, kStyleNoncePlaceholder));
  extend_directive(policy, "style-src", style_nonces, style_hashes);

  std::string header;
  for (const Directive& directive : policy) {
    if (!header.empty()) {
      header += "; ";
    }
    header += directive.name;
    for (const std::string& source : directive.sources) {
      header += ' ';
      header += source;
    }
  }
  return header;
}

// The returned view points into this response and is valid only while its headers stay unchanged.
std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
  for (const AssetHeader& h : headers) {
    if (h.name == name) {
      return h.value;
    }
  }
  return std::nullopt;
}

AssetResponse serve_asset(const AssetSource& source, std::string_view url,
                          const ServeOptions& options) {
  const std::string path = request_path(url, options.origin);
  const auto fail = [&](const std::string& error) {
    logger()->error("failed to serve {}: {}", url, error);
    AssetResponse response{.status = 500, .headers = {}, .body = Bytes(error.begin(), error.end())};
    response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    response.headers.push_back({"Access-Control-Allow-Origin", std::string(options.origin)});
    return response;
  };

  for (const std::string& key : candidate_keys(path)) {
    std::optional<Bytes> body = source.lookup(key);
    if (!body) {
      continue;
    }
    AssetResponse response;
    response.headers.push_back({"Content-Type", std::string(content_type(key, *body))});
    response.headers.push_back({"Access-Control-Allow-Origin", std::string(options.origin)});
    if (options.csp && key.ends_with(".html")) {
      const std::string_view raw(reinterpret_cast<const char*>(body->data()), body->size());
      // Checking first is cheaper than rewriting a page that is already valid.
      std::string page = base::is_valid_utf8(raw) ? std::string(raw) : base::utf8_lossy(raw);
      // The hashes belong to the key that matched, which may differ from the requested path, as
      // when "about" is answered by "/about.html".
      const std::vector<HashSource> hashes = source.hash_sources(key);
      auto policy = apply_csp(page, *options.csp, hashes);
      if (!policy.ok()) {
        return fail(policy.error().text);
      }
      response.headers.push_back({"Content-Security-Policy", std::move(policy).value()});
      // The body must come from the rewritten page, as the header names the nonces just written
      // into it.
      response.body.assign(page.begin(), page.end());
    } else {
      response.body = std::move(*body);
    }
    return response;
  }
  // Reached only when "/index.html" could not be read either.
  return fail(fmt::format("no asset for path {}", path));
}

}  // namespace framework
