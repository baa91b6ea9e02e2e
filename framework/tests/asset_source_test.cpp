/*
 * Runs requests through serve_asset against packed pages and checks the status, headers and body
 * that come back. A URL becomes a path, the path becomes a key, a few fallback keys are tried in
 * turn, and an HTML result has its policy completed with nonces and hashes. Some tests use the
 * table embedded in the program, others build a small one to hold broken streams or odd text. The
 * log sink is shared by the whole process, so a test that inspects it must empty it before its
 * request.
 */
#include "framework/asset_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "pages/embedded_assets.hpp"
#include "tools/pack_pages.hpp"

namespace framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Has no slash at the end because serve() joins it directly with paths such as "/index.html"; an
// empty path then requests the bare origin.
constexpr std::string_view kOrigin = "zentrel-app://localhost";
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:";

// Catches what the asset server logs.
class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Record> take() {
    // The base sink holds this same mutex while it calls sink_it_, so records can be taken while
    // other threads log. The exchange leaves the list empty, and the next take sees only newer
    // records.
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Copies the payload, which is only a view into the message being logged. The mutex is already
    // held here and must not be locked again.
    records_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Registered before any request is served, so the server picks it up.
std::shared_ptr<CapturingSink> log_sink() {
  // The function-local static registers the logger once; spdlog throws when a name is registered
  // twice.
  static const auto sink = [] {
    auto s = std::make_shared<CapturingSink>();
    spdlog::register_logger(std::make_shared<spdlog::logger>("framework::asset_source", s));
    return s;
  }();
  return sink;
}
const auto kSinkReady = log_sink();

// Reads in binary mode so that the bytes compare exactly with served content. A file that cannot
// be opened gives an empty string.
std::string read_ui(const std::string& name) {
  std::ifstream in(std::string(ZD_SOURCE_DIR) + "/ui/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

AssetResponse serve(const AssetSource& source, const std::string& path) {
  return serve_asset(source, std::string(kOrigin) + path, {.origin = kOrigin, .csp = kCsp});
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits a policy on "; " and each part on single spaces, taking the first word as the name:
// "img-src 'self' data:" gives img-src and two sources. The split is strict: a doubled space after
// the name shows up as an empty source and a trailing "; " as a nameless directive, so untidy
// output changes the counts.
std::vector<Directive> directives(std::string_view header) {
  std::vector<Directive> out;
  std::string text(header);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find("; ", start);
    std::string part =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    Directive d;
    std::size_t p = 0;
    while (p <= part.size()) {
      auto sp = part.find(' ', p);
      std::string word = part.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
      if (d.name.empty()) {
        d.name = word;
      } else {
        d.sources.push_back(word);
      }
      if (sp == std::string::npos) break;
      p = sp + 1;
    }
    out.push_back(d);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Returns a pointer into the given vector, valid only while that vector is alive and unchanged, or
// null when the name is absent.
const Directive* find_directive(const std::vector<Directive>& all, std::string_view name) {
  for (const auto& d : all) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

class EmbeddedPages : public ::testing::Test {
 protected:
  std::unique_ptr<AssetSource> source = make_asset_source(zentrel_desktop::embedded_assets());
};

struct PathCase {
  std::string path;
  std::string served;  // file of ui/ whose content is answered

  // GoogleTest finds this by argument-dependent lookup and uses it to name the case in failures.
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.path << " -> " << c.served; }
};

class RequestPaths : public EmbeddedPages, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RequestPaths, ServeTheFileTheFallbacksReach) {
  const PathCase& c = GetParam();
  const AssetResponse response = serve(*source, c.path);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kOrigin);
  const std::string body = text_of(response.body);
  // The page is rewritten with a nonce on each response, so only fixed fragments are compared;
  // scripts must equal the file byte for byte and carry no policy.
  if (c.served == "index.html") {
    EXPECT_EQ(response.header("Content-Type"), "text/html");
    EXPECT_TRUE(response.header("Content-Security-Policy").has_value());
    EXPECT_THAT(body, HasSubstr("zentrel-desktop-status-page"));
    EXPECT_THAT(body, HasSubstr("<main>"));
  } else {
    EXPECT_EQ(response.header("Content-Type"), "text/javascript");
    EXPECT_FALSE(response.header("Content-Security-Policy").has_value());
    EXPECT_EQ(body, read_ui(c.served));
  }
}

// A single dot segment is dropped, but ".." is not resolved, so "/../status.js" finds no entry and
// ends at the index page. "%73" decodes to "s" and reaches status.js, a backslash counts as a
// slash in the key, and the lone byte from "%FF" is not valid text, so it misses too.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, RequestPaths,
    ::testing::Values(PathCase{"", "index.html"}, PathCase{"/", "index.html"},
                      PathCase{"/index.html?x=1#top", "index.html"},
                      PathCase{"/index.html#a?b", "index.html"}, PathCase{"/index", "index.html"},
                      PathCase{"/status.js/", "status.js"}, PathCase{"/%73tatus.js", "status.js"},
                      PathCase{"/status.js?v=2", "status.js"}, PathCase{"/theme.js", "theme.js"},
                      PathCase{"/nothing", "index.html"}, PathCase{"/../status.js", "index.html"},
                      PathCase{"/%2e%2e/status.js", "index.html"},
                      PathCase{"/./status.js", "status.js"}, PathCase{"//status.js", "status.js"},
                      PathCase{"/.\\status.js", "status.js"},
                      PathCase{"/a/..\\status.js", "index.html"}, PathCase{"/%FF", "index.html"}));

TEST(RequestPath, DecodesStripsAndNormalises) {
  struct Case {
    std::string_view url;
    std::string_view path;
    std::string_view key;
  };
  // The path is the decoded text without the query and without one slash at each end; the key adds
  // a leading slash and turns backslashes into slashes. Zero or one slash means index.html, but
  // two leave an empty path and the key "/". Malformed escapes such as "%zz" stay as written, and
  // each invalid byte becomes one replacement character.
  const Case cases[] = {
      {"zentrel-app://localhost", "index.html", "/index.html"},
      {"zentrel-app://localhost/", "index.html", "/index.html"},
      {"zentrel-app://localhost//", "", "/"},
      {"zentrel-app://localhost/a/b/?q", "a/b", "/a/b"},
      {"zentrel-app://localhost/a%2Fb", "a/b", "/a/b"},
      {"zentrel-app://localhost/a\\b", "a\\b", "/a/b"},
      {"zentrel-app://localhost/x/../y", "x/../y", "/x/../y"},
      {"zentrel-app://localhost/%e2%80%a6", "\xE2\x80\xA6", "/\xE2\x80\xA6"},
      {"zentrel-app://localhost/%ff%c3", "\xEF\xBF\xBD\xEF\xBF\xBD", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"zentrel-app://localhost/%zz%4", "%zz%4", "/%zz%4"},
      // The web view may hand the URL over in another spelling of the origin.
      {"zentrel-app://localhost:0/status.js", "status.js", "/status.js"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_path(c.url, kOrigin), c.path) << c.url;
    EXPECT_EQ(asset_key(request_path(c.url, kOrigin)), c.key) << c.url;
  }
}

// Records which keys the server asks for.
class RecordingSource final : public AssetSource {
 public:
  explicit RecordingSource(const AssetSource& inner) : inner_(inner) {}
  void on_setup() override {}
  std::optional<Bytes> lookup(std::string_view key) const override {
    // Recorded before the lookup, so misses are seen as well.
    asked.emplace_back(key);
    return inner_.lookup(key);
  }
  std::vector<AssetEntry> list() const override { return inner_.list(); }
  std::vector<HashSource> hash_sources(std::string_view key) const override {
    return inner_.hash_sources(key);
  }
  // Mutable because lookup is const. Nothing guards the list, so use this source from one thread
  // at a time.
  mutable std::vector<std::string> asked;

 private:
  const AssetSource& inner_;
};

TEST_F(EmbeddedPages, MissingPathTriesItsFallbacksInOrder) {
  RecordingSource recording(*source);
  const AssetResponse response = serve(recording, "/nothing");
  // The path itself comes first, then the path with .html, then the path as a directory, and the
  // index page last.
  EXPECT_THAT(recording.asked,
              ElementsAre("/nothing", "/nothing.html", "/nothing/index.html", "/index.html"));
  EXPECT_TRUE(response.header("Content-Security-Policy").has_value());

  // Keys accumulate across requests, so the first request's four must go before the next
  // comparison.
  recording.asked.clear();
  (void)serve(recording, "/../status.js");
  EXPECT_THAT(recording.asked, ElementsAre("/../status.js", "/../status.js.html",
                                           "/../status.js/index.html", "/index.html"));
}

TEST_F(EmbeddedPages, EveryResponseGetsItsOwnNonceNamedInHeaderAndPage) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const AssetResponse response = serve(*source, "/");
    const auto header = response.header("Content-Security-Policy");
    ASSERT_TRUE(header.has_value());
    const auto all = directives(*header);
    const Directive* style = find_directive(all, "style-src");
    ASSERT_NE(style, nullptr);
    ASSERT_GE(style->sources.size(), 1u);
    std::smatch m;
    // The nonce is appended after the policy's own sources and style-src receives no hash for this
    // page, so the nonce stands last.
    const std::string last = style->sources.back();
    ASSERT_TRUE(std::regex_match(last, m, std::regex("'nonce-([1-9][0-9]*|0)'"))) << last;
    const std::string nonce = m[1];
    int nonce_sources = 0;
    for (const auto& s : style->sources) nonce_sources += s.starts_with("'nonce-") ? 1 : 0;
    EXPECT_EQ(nonce_sources, 1);

    const std::string body = text_of(response.body);
    // The header and the page must name the same number, otherwise the browser could not match the
    // style element to the policy.
    EXPECT_THAT(body, HasSubstr("<style nonce=\"" + nonce + "\">"));
    EXPECT_THAT(body, ::testing::Not(HasSubstr(std::string(kStyleNoncePlaceholder))));
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(EmbeddedPages, ConcurrentRequestsEachGetTheirOwnConsistentNonce) {
  constexpr int kThreads = 4;
  constexpr int kRequests = 50;
  std::vector<std::vector<std::string>> nonces(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value because the loop changes it while threads run. Each thread appends only
    // to its own inner vector, and the outer one has its full size beforehand, so no lock is
    // needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const AssetResponse response = serve(*source, "/index.html");
        const std::string header(response.header("Content-Security-Policy").value_or(""));
        std::smatch m;
        if (!std::regex_search(header, m, std::regex("'nonce-([0-9]+)'"))) {
          // Problems are stored as marker words and judged after the join.
          nonces[t].push_back("missing");
          continue;
        }
        const bool in_page =
            text_of(response.body).find("nonce=\"" + m[1].str() + "\"") != std::string::npos;
        nonces[t].push_back(in_page ? m[1].str() : "mismatch");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : nonces) distinct.insert(list.begin(), list.end());
  // 4 threads with 50 requests each must give 200 different numbers; one nonce shared by two
  // responses, or a marker used twice, lowers the count.
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kRequests});
  EXPECT_FALSE(distinct.contains("missing"));
  EXPECT_FALSE(distinct.contains("mismatch"));
}

TEST_F(EmbeddedPages, IndexPolicyHasTheFourDirectivesWithTheScriptHashes) {
  const AssetResponse response = serve(*source, "/index.html");
  const auto all = directives(*response.header("Content-Security-Policy"));
  ASSERT_EQ(all.size(), 4u);
  const std::string theme = pack_pages::hash_source(read_ui("theme.js"));
  const std::string status = pack_pages::hash_source(read_ui("status.js"));
  EXPECT_THAT(find_directive(all, "default-src")->sources, ElementsAre("'self'"));
  // The hashes follow 'self' with theme.js before status.js, and ElementsAre makes that order part
  // of the check.
  EXPECT_THAT(find_directive(all, "script-src")->sources, ElementsAre("'self'", theme, status));
  EXPECT_THAT(find_directive(all, "img-src")->sources, ElementsAre("'self'", "data:"));
  const auto& style = find_directive(all, "style-src")->sources;
  ASSERT_EQ(style.size(), 3u);
  EXPECT_EQ(style[0], "'self'");
  EXPECT_EQ(style[1], "'unsafe-inline'");
}

TEST_F(EmbeddedPages, TableHoldsThePagesAndTheHashesOfTheScripts) {
  std::vector<std::string> keys;
  for (const AssetEntry& entry : source->list()) keys.emplace_back(entry.key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("/index.html", "/status.js", "/theme.js"));
  for (const char* name : {"status.js", "theme.js"}) {
    EXPECT_EQ(text_of(*source->lookup(std::string("/") + name)), read_ui(name));
  }
  const auto hashes = source->hash_sources("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].source, pack_pages::hash_source(read_ui("theme.js")));
  EXPECT_EQ(hashes[1].source, pack_pages::hash_source(read_ui("status.js")));
  for (const HashSource& h : hashes) {
    EXPECT_EQ(h.kind, HashKind::Script);
    // The opening "'sha256-" has 8 characters, the Base64 text of a 32-byte digest has 44
    // including one "=" at its end, and the closing quote makes 53.
    EXPECT_EQ(h.source.size(), 53u);
    EXPECT_TRUE(h.source.starts_with("'sha256-") && h.source.ends_with("='"));
  }
  // A page without an entry of its own gets the global hashes only.
  EXPECT_EQ(source->hash_sources("/other.html").size(), 2u);
}

// A table built in the test, with entries the build step would never write.
struct TestTable {
  // Owns the keys and bytes from which source() builds the entries. Everything is added first, and
  // each test declares the table ahead of the source so that it is destroyed later.
  std::vector<std::pair<std::string, Bytes>> data;
  std::vector<AssetEntry> entries;
  std::vector<HashSource> globals;
  std::vector<HtmlHashes> pages;

  void add(std::string key, Bytes bytes) { data.emplace_back(std::move(key), std::move(bytes)); }
  void add_plain(std::string key, std::string_view plain) {
    add(std::move(key), pack_pages::brotli_compress(plain).value());
  }
  std::unique_ptr<AssetSource> source() {
    // Rebuilds the list from data, so a repeated call adds no duplicates.
    entries.clear();
    for (const auto& [k, b] : data) entries.push_back({k, b});
    return make_asset_source(
        {.entries = entries, .csp_hashes = {.global_hashes = globals, .html_hashes = pages}});
  }
};

TEST(Decompression, BrokenStreamsCountAsMissing) {
  const std::string page = "<!doctype html><p>fallback</p>";
  const Bytes good = pack_pages::brotli_compress(std::string(3000, 'x') + "tail").value();
  Bytes truncated(good.begin(), good.end() - 2);
  // A complete stream followed by one extra byte; this is rejected too, so decoding must consume
  // the input exactly.
  Bytes stray = good;
  stray.push_back(0x00);
  const Bytes garbage = {0xff, 0xfe, 0x01, 0x02, 0x03};

  TestTable table;
  table.add("/truncated.js", truncated);
  table.add("/stray.js", stray);
  table.add("/garbage.js", garbage);
  table.add("/empty.js", {});
  table.add_plain("/index.html", page);
  auto source = table.source();
  for (const char* key : {"/truncated.js", "/stray.js", "/garbage.js", "/empty.js"}) {
    EXPECT_FALSE(source->lookup(key).has_value()) << key;
    const AssetResponse response = serve(*source, key);
    // A broken entry acts like an absent one: the fallbacks run on to the index page. That page
    // has no nonce placeholder, so its text arrives unchanged.
    EXPECT_EQ(response.status, 200) << key;
    EXPECT_EQ(text_of(response.body), page) << key;
  }
}

TEST(Decompression, LargeEntriesDecodeWhole) {
  // Incompressible input makes the compressed stream larger than one input
  // step, and a repetitive one makes the output outgrow its first buffer.
  std::string noisy;
  std::uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of this kind of generator repeat after short
    // periods; the unsigned 32-bit arithmetic wraps by definition.
    noisy += static_cast<char>(x >> 24);
  }
  const std::string repetitive(200000, 'a');
  for (const std::string& plain : {noisy, repetitive}) {
    const Bytes compressed = pack_pages::brotli_compress(plain).value();
    auto decoded = brotli_decompress(compressed);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(text_of(*decoded), plain);
  }
  // Confirms that the noisy input really compresses to more than 4096 bytes, without which it
  // would prove no more than a small entry.
  EXPECT_GT(pack_pages::brotli_compress(noisy).value().size(), 4096u);
}

TEST(Serving, NothingDecodableAnswers500AndLogs) {
  TestTable table;
  // These two bytes are no valid stream, and the index page is the last fallback, so nothing
  // remains to be served.
  table.add("/index.html", {0x01, 0x02});
  auto source = table.source();
  (void)log_sink()->take();
  const AssetResponse response = serve(*source, "/index.html");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_FALSE(response.header("Content-Security-Policy").has_value());
  EXPECT_THAT(text_of(response.body), HasSubstr("index.html"));
  const auto records = log_sink()->take();
  // The sink was emptied just before the request, so the single record belongs to it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_THAT(records[0].text, HasSubstr(text_of(response.body)));
}

TEST(Serving, InvalidUtf8PageIsServedWithReplacementCharacters) {
  TestTable table;
  // 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte, which "(" is not. Each becomes
  // one replacement character, while the bracket is kept.
  table.add_plain("/index.html", "<!doctype html><p>a\xff\xc3(b</p>");
  auto source = table.source();
  const AssetResponse response = serve(*source, "/");
  EXPECT_EQ(text_of(response.body), "<!doctype html><p>a\xEF\xBF\xBD\xEF\xBF\xBD(b</p>");
  EXPECT_EQ(response.status, 200);
}

TEST(Serving, WithoutPolicyHtmlIsServedUnchanged) {
  TestTable table;
  // Contains the nonce placeholder, which must stay untouched when no policy is given.
  const std::string page = std::string("<!doctype html><style nonce=\"") +
                           std::string(kStyleNoncePlaceholder) + "\"></style>";
  table.add_plain("/index.html", page);
  auto source = table.source();
  const AssetResponse response =
      serve_asset(*source, "zentrel-app://localhost/", {.origin = kOrigin, .csp = std::nullopt});
  EXPECT_FALSE(response.header("Content-Security-Policy").has_value());
  EXPECT_EQ(text_of(response.body), page);
}

TEST(ContentType, ContentBeforeExtension) {
  const auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct Case {
    std::string_view key;
    std::string_view body;
    std::string_view type;
  };
  // Markup decides first: leading blanks and comments are skipped and tag case is ignored, so
  // "/page.txt" with "<HTML" is HTML. "<htmlx" fails because the tag name goes on. Without markup
  // the extension decides, and without a known extension the type is application/octet-stream.
  const Case cases[] = {
      {"/index.html", "<!-- zentrel-desktop-status-page -->\n<!doctype html>", "text/html"},
      {"/page", "\n  <!DOCTYPE html>", "text/html"},
      {"/page.txt", "<HTML lang=en>", "text/html"},
      {"/status.js", "// zentrel-desktop-status-page\nvar a;", "text/javascript"},
      {"/a.html", "plain words", "text/html"},
      {"/a.css", "body{}", "text/css"},
      {"/a.bin", "<htmlx", "application/octet-stream"},
      {"/a", "", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_type(c.key, bytes(c.body)), c.type) << c.key;
  }
}

TEST(Policy, DirectivesAreCompletedOnlyWhenThereIsSomethingToAdd) {
  const HashSource script_hash{HashKind::Script, "'sha256-AAA='"};
  const HashSource style_hash{HashKind::Style, "'sha256-BBB='"};
  const std::string script_ph(kScriptNoncePlaceholder);
  struct Case {
    std::string csp;
    std::string page;
    std::vector<HashSource> hashes;
    std::string expected;  // "N" stands for each nonce
  };
  // A missing directive is created with 'self' in front, and only when a hash needs it; existing
  // ones are extended, and blanks are tidied. The last page has two placeholders, one of them in
  // plain text, and gets two nonces ahead of the hash.
  const std::vector<Case> cases = {
      {"default-src 'self'", "<p>", {}, "default-src 'self'"},
      {"default-src 'self'",
       "<p>",
       {script_hash},
       "default-src 'self'; script-src 'self' 'sha256-AAA='"},
      {"script-src 'none'",
       "<p>",
       {style_hash},
       "script-src 'none'; style-src 'self' 'sha256-BBB='"},
      {" script-src  https://x  'self' ;img-src data:",
       "<p>",
       {script_hash, style_hash},
       "script-src https://x 'self' 'sha256-AAA='; img-src data:; style-src 'self' "
       "'sha256-BBB='"},
      {"script-src 'self'",
       "<script nonce=\"" + script_ph + "\"></script><i>" + script_ph + "</i>",
       {script_hash},
       "script-src 'self' 'nonce-N' 'nonce-N' 'sha256-AAA='"},
  };
  for (const Case& c : cases) {
    // A copy, since apply_csp rewrites the page in place and the case is const.
    std::string page = c.page;
    auto header = apply_csp(page, c.csp, c.hashes);
    ASSERT_TRUE(header.ok());
    const std::string normalised =
        std::regex_replace(*header, std::regex("'nonce-[0-9]+'"), "'nonce-N'");
    EXPECT_EQ(normalised, c.expected) << c.csp;
    EXPECT_EQ(page.find(script_ph), std::string::npos);
    // Every nonce in the header stands in the page, in order of occurrence.
    std::smatch m;
    std::string rest = *header;
    // Searching on from the previous hit makes the order count: a nonce that stands earlier in the
    // page than the one before it is not found.
    std::size_t at = 0;
    while (std::regex_search(rest, m, std::regex("'nonce-([0-9]+)'"))) {
      at = page.find(m[1].str(), at);
      EXPECT_NE(at, std::string::npos);
      rest = m.suffix();
    }
  }
}

}  // namespace
}  // namespace framework
