/*
 * Pins down how pages are packed: style elements get a nonce placeholder, scripts are collected
 * and hashed, files are Brotli-compressed, and the result is printed as C++ source. prepare_html
 * and hash_source are checked against literal values; the directory test then uses both to work
 * out what pack_directory should return. That test writes a small site into a scratch folder that
 * the fixture builds and removes around it.
 */
#include "tools/pack_pages.hpp"

#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace pack_pages {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kPh = "PH";

TEST(PrepareHtml, MarksEveryStyleElementAndNothingElse) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The tag name must match whole, in either letter case, and the nonce goes right after it, ahead
  // of existing attributes. A style tag inside a comment or script is plain text, and a script tag
  // inside a style must not swallow the real script that follows. An unclosed style is still
  // marked.
  const Case cases[] = {
      {"<style>a{}</style>", "<style nonce=\"PH\">a{}</style>"},
      {"<STYLE media=\"x\">a{}</STYLE><style>b{}</style>",
       "<STYLE nonce=\"PH\" media=\"x\">a{}</STYLE><style nonce=\"PH\">b{}</style>"},
      {"<styles></styles><p style=\"x\">", "<styles></styles><p style=\"x\">"},
      {"<!-- <style> --><style>x</style>", "<!-- <style> --><style nonce=\"PH\">x</style>"},
      {"<script>var s = '<style>';</script>", "<script>var s = '<style>';</script>"},
      {"<style>/* <script> */</style><script src=a.js></script>",
       "<style nonce=\"PH\">/* <script> */</style><script src=a.js></script>"},
      {"<style>unterminated", "<style nonce=\"PH\">unterminated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prepare_html(c.in, kPh).html, c.out) << c.in;
  }
}

TEST(PrepareHtml, CollectsInlineScriptsExactlyAndFileScriptsBySrc) {
  const PreparedHtml page = prepare_html(
      "<script src=\"theme.js\"></script><script>\n  one();\n</script >"
      "<SCRIPT type=module>two()</SCRIPT><script src='sub/x.js' defer></script>"
      "<script src=y.js></script><script></script>",
      kPh);
  // Bodies keep their newlines and spaces because a browser hashes the exact text between the
  // tags. An empty script still yields an entry.
  EXPECT_THAT(page.inline_scripts, ElementsAre("\n  one();\n", "two()", ""));
  EXPECT_THAT(page.script_srcs, ElementsAre("theme.js", "sub/x.js", "y.js"));
}

TEST(HashSource, IsSha256InBase64BetweenQuotes) {
  EXPECT_EQ(hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // A 32-byte digest takes 44 Base64 characters; "sha256-" adds 7 and the quotes 2, giving 53.
  EXPECT_EQ(hash_source("abc").size(), 53u);
}

std::string decompress(const std::vector<std::uint8_t>& bytes) {
  // Decoded data must fit in 1 MiB. The size variable passes that capacity in and brings the
  // decoded length back.
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(bytes.size(), bytes.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

class PackDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir = std::filesystem::path(ZD_BINARY_DIR) / "test-tmp" /
          ("pack_pages_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // packing starts.
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::filesystem::path dir;
};

TEST_F(PackDirectory, CompressesEveryFileAndHashesTheScripts) {
  // The three src forms must all resolve to keys: "b.js?v=1" to /b.js without its query,
  // "/sub/c.js" from the packed root, and "../a.js" in sub/page.html to /a.js. No page loads z.js,
  // so its hash comes last.
  const std::string index =
      "<!doctype html><style>p{}</style><script src=\"b.js?v=1\"></script>"
      "<script>inline()</script><script src=\"/sub/c.js\"></script>";
  write("index.html", index);
  write("sub/page.html", "<script src=\"../a.js\"></script>");
  write("a.js", "a()");
  write("b.js", "b()");
  write("sub/c.js", "c()");
  write("z.js", "z()");
  write("logo.svg", "<svg/>");

  auto packed = pack_directory(dir, kPh);
  ASSERT_TRUE(packed.ok()) << packed.error().text;
  std::vector<std::string> keys;
  for (const auto& f : packed->files) keys.push_back(f.key);
  // The keys come in sorted order, which the indexes below rely on: 0 is a.js, 2 is index.html and
  // 3 is logo.svg.
  EXPECT_THAT(keys, ElementsAre("/a.js", "/b.js", "/index.html", "/logo.svg", "/sub/c.js",
                                "/sub/page.html", "/z.js"));
  EXPECT_EQ(decompress(packed->files[2].compressed), prepare_html(index, kPh).html);
  EXPECT_EQ(decompress(packed->files[0].compressed), "a()");
  EXPECT_EQ(decompress(packed->files[3].compressed), "<svg/>");

  // In the order the pages load them (index.html before sub/page.html), then the rest.
  EXPECT_THAT(packed->global_hashes, ElementsAre(hash_source("b()"), hash_source("c()"),
                                                 hash_source("a()"), hash_source("z()")));
  ASSERT_EQ(packed->html_hashes.size(), 2u);
  EXPECT_EQ(packed->html_hashes[0].key, "/index.html");
  // An inline script's hash is listed under its own page and stays out of global_hashes. A page
  // with no inline script still gets an entry, with empty sources.
  EXPECT_THAT(packed->html_hashes[0].sources, ElementsAre(hash_source("inline()")));
  EXPECT_EQ(packed->html_hashes[1].key, "/sub/page.html");
  EXPECT_TRUE(packed->html_hashes[1].sources.empty());
}

TEST_F(PackDirectory, MissingDirectoryIsAnError) {
  auto packed = pack_directory(dir / "absent", kPh);
  ASSERT_FALSE(packed.ok());
  EXPECT_THAT(packed.error().text, HasSubstr("absent"));
}

TEST(EmitSource, KeysAndSourcesAreEscapedLiterals) {
  PackedPages pages;
  // The quote, the question mark and the two non-ASCII bytes each need escaping. Octal escapes
  // stop after three digits, so the text that follows cannot run into them: 0xC3 becomes \303.
  pages.files.push_back({.key = "/a\"b?\xC3\xA9.js", .compressed = {0x0b, 0x01}});
  pages.global_hashes.push_back("'sha256-x='");
  const std::string source = emit_source(pages, "ns", "table");
  EXPECT_THAT(source, HasSubstr(R"("/a\"b\077\303\251.js")"));
  EXPECT_THAT(source, HasSubstr("0x0b, 0x01,"));
  EXPECT_THAT(source, HasSubstr("framework::AssetTable table()"));
  EXPECT_THAT(source, HasSubstr(".html_hashes = {}"));
}

}  // namespace
}  // namespace pack_pages
