/*
 * Pins down how address text, YAML configuration and tokens become a web target, how that target
 * becomes URLs, and how a URL is sorted into in-app, external, restart or refused. Most tests walk
 * a table and stream the row's text or name into the failure message, because all rows share the
 * same assertion lines. The load tests hand whole YAML documents to WebTarget::load and judge the
 * result mainly through base_url. No state passes from one test to another.
 */
#include "core/web_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentrel_desktop_core {
namespace {

// Nests the given lines under general and web. The body brings its own four-space indentation and
// final line feed, since some rows append further top-level keys right after it.
std::string yaml_web(const std::string& web_body) { return "general:\n  web:\n" + web_body; }

TEST(SocketAddr, ParsesAndPrintsLikeTheBackendWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:7823", "127.0.0.1:7823"},
      {"0.0.0.0:9000", "0.0.0.0:9000"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"1.2.3.4:007", "1.2.3.4:7"},
      {"[::1]:7823", "[::1]:7823"},
      {"[::]:80", "[::]:80"},
      {"[FE80::1]:8080", "[fe80::1]:8080"},
      {"[fe80::1%3]:8080", "[fe80::1%3]:8080"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:1", "[2001:db8::1]:1"},
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},  // one zero group is not compressed
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},       // the longer run wins
      {"[1:0:0:2:3:0:0:4]:1", "[1::2:3:0:0:4]:1"},     // the first of equal runs wins
      {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"},
      {"[::192.0.2.1]:1", "[::c000:201]:1"},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
  };
  for (const auto& [text, printed] : cases) {
    auto addr = SocketAddr::parse(text);
    // Stops the test here on a failed parse, because the next lines dereference the result.
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(addr->to_string(), printed) << text;
    // The printed form must parse back to an equal address, including the scope in the %3 row.
    EXPECT_EQ(SocketAddr::parse(addr->to_string()), addr) << text;
  }
}

TEST(SocketAddr, RefusesWhatIsNotAnAddressAndPort) {
  // Near misses of the accepted forms. Ports are plain digits up to 65535 with no sign or space;
  // octets take no leading zero, although port 007 is accepted above. IPv6 needs brackets, a
  // numeric scope and at most one "::", which must stand for at least one group, so eight written
  // groups plus "::" fail. Dotted IPv4 may only end an IPv6 address, and host names are not
  // resolved.
  for (const char* text : {"",
                           "localhost:7823",
                           "127.0.0.1",
                           "127.0.0.1:",
                           "127.0.0.1:65536",
                           "127.0.0.1:+80",
                           "127.0.0.1:-1",
                           "127.0.0.1:80 ",
                           " 127.0.0.1:80",
                           "127.0.0.01:80",
                           "256.0.0.1:80",
                           "1.2.3:80",
                           "1.2.3.4.5:80",
                           "0x7f.0.0.1:80",
                           "::1:7823",
                           "[::1]",
                           "[::1]7823",
                           "[::1]:",
                           "[1::2::3]:80",
                           "[1:2:3:4:5:6:7:8:9]:80",
                           "[1:2:3:4:5:6:7]:80",
                           "[12345::]:80",
                           "[::1%]:80",
                           "[::1%eth0]:80",
                           "[1.2.3.4::]:80",
                           "[::1.2.3]:80",
                           "[:1]:80",
                           "[1:]:80",
                           "[1:2:3:4:5:6:7:8::]:80"}) {
    EXPECT_FALSE(SocketAddr::parse(text)) << text;
  }
}

TEST(SocketAddr, EqualityCoversScopeAndFlow) {
  auto a = *SocketAddr::parse("[fe80::1%1]:80");
  auto b = *SocketAddr::parse("[fe80::1%2]:80");
  EXPECT_NE(a, b);
  auto c = a;
  // Set on a copy, so that the flow value is the only difference from a.
  c.flowinfo = 5;
  EXPECT_NE(a, c);
  EXPECT_NE(*SocketAddr::parse("127.0.0.1:80"), *SocketAddr::parse("127.0.0.1:81"));
}

// One row of the load test, with the base URL and token expected from its YAML.
struct LoadCase {
  const char* name;
  // Absent stands for no file at all, which is a different input from an empty file.
  std::optional<std::string> yaml;
  std::string base;
  std::optional<std::string> token;
};

TEST(WebTargetLoad, ReadsBindTlsAndToken) {
  // The kind of a scalar decides, not just its text. Plain true and True switch tls on, whereas
  // yes, 1 and a quoted "true" do not. A token must be a string, so 12345 is dropped and '12345'
  // is kept. In the same way the keys 1 and '1' are not duplicates of each other.
  const LoadCase cases[] = {
      {"missing file", std::nullopt, "http://127.0.0.1:7823", std::nullopt},
      {"empty file", "", "http://127.0.0.1:7823", std::nullopt},
      {"unspecified and tls", yaml_web("    bind: \"0.0.0.0:9000\"\n    tls: true\n"),
       "https://127.0.0.1:9000", std::nullopt},
      {"plain bind", yaml_web("    bind: 192.168.1.5:80\n"), "http://192.168.1.5:80", std::nullopt},
      {"ipv6 loopback", yaml_web("    bind: '[::1]:7823'\n"), "http://127.0.0.1:7823",
       std::nullopt},
      {"ipv6 link-local", yaml_web("    bind: '[fe80::1]:8080'\n"), "http://[fe80::1]:8080",
       std::nullopt},
      {"ipv6 mapped", yaml_web("    bind: '[::ffff:127.0.0.1]:1'\n"), "http://[::ffff:127.0.0.1]:1",
       std::nullopt},
      {"other loopback", yaml_web("    bind: 127.4.5.6:81\n"), "http://127.0.0.1:81", std::nullopt},
      {"host name", yaml_web("    bind: localhost:7823\n"), "http://127.0.0.1:7823", std::nullopt},
      {"no port", yaml_web("    bind: 127.0.0.1\n"), "http://127.0.0.1:7823", std::nullopt},
      {"bind a number", yaml_web("    bind: 7823\n"), "http://127.0.0.1:7823", std::nullopt},
      {"bind a mapping", yaml_web("    bind: {a: 1}\n"), "http://127.0.0.1:7823", std::nullopt},
      {"tagged bind", yaml_web("    bind: !addr 10.0.0.1:90\n"), "http://10.0.0.1:90",
       std::nullopt},
      {"str-tagged bind", yaml_web("    bind: !!str 10.0.0.1:90\n"), "http://10.0.0.1:90",
       std::nullopt},
      {"quoted tls", yaml_web("    tls: \"true\"\n"), "http://127.0.0.1:7823", std::nullopt},
      {"tls a number", yaml_web("    tls: 1\n"), "http://127.0.0.1:7823", std::nullopt},
      {"tls false", yaml_web("    tls: false\n"), "http://127.0.0.1:7823", std::nullopt},
      {"tls True", yaml_web("    tls: True\n"), "https://127.0.0.1:7823", std::nullopt},
      {"tagged tls", yaml_web("    tls: !flag true\n"), "https://127.0.0.1:7823", std::nullopt},
      {"tls under a verbatim bool tag", yaml_web("    tls: !<tag:yaml.org,2002:bool> true\n"),
       "https://127.0.0.1:7823", std::nullopt},
      {"tls tagged as a string", yaml_web("    tls: !!str true\n"), "http://127.0.0.1:7823",
       std::nullopt},
      // A quoted or block scalar is a string whatever its tag says.
      {"tagged quoted tls", yaml_web("    tls: !!str \"true\"\n"), "http://127.0.0.1:7823",
       std::nullopt},
      {"bool-tagged quoted tls", yaml_web("    tls: !!bool 'true'\n"), "http://127.0.0.1:7823",
       std::nullopt},
      {"anchored, tagged, quoted tls", yaml_web("    tls: &a !flag \"true\"\n"),
       "http://127.0.0.1:7823", std::nullopt},
      {"tag on the line before the quoted tls", yaml_web("    tls: !flag # why\n      \"true\"\n"),
       "http://127.0.0.1:7823", std::nullopt},
      {"tagged block tls", yaml_web("    tls: !flag |\n      true\n"), "http://127.0.0.1:7823",
       std::nullopt},
      {"tagged quoted tls in flow style", "{general: {web: {tls: !t \"true\"}}}",
       "http://127.0.0.1:7823", std::nullopt},
      {"tagged plain tls in flow style", "{general: {web: {tls: !t true}}}",
       "https://127.0.0.1:7823", std::nullopt},
      {"byte order mark, tagged quoted tls", "\xEF\xBB\xBF" + yaml_web("    tls: !flag \"true\"\n"),
       "http://127.0.0.1:7823", std::nullopt},
      {"byte order mark, tagged plain tls", "\xEF\xBB\xBF" + yaml_web("    tls: !flag true\n"),
       "https://127.0.0.1:7823", std::nullopt},
      {"tls yes is not YAML 1.2", yaml_web("    tls: yes\n"), "http://127.0.0.1:7823",
       std::nullopt},
      {"trimmed token", yaml_web("    token: \"  abc+/=  \"\n"), "http://127.0.0.1:7823", "abc+/="},
      {"tagged token", yaml_web("    token: !secret s3cr3t\n"), "http://127.0.0.1:7823", "s3cr3t"},
      {"token with space", yaml_web("    token: \"a b\"\n"), "http://127.0.0.1:7823", std::nullopt},
      {"empty token", yaml_web("    token: \"\"\n"), "http://127.0.0.1:7823", std::nullopt},
      {"token of spaces", yaml_web("    token: \"   \"\n"), "http://127.0.0.1:7823", std::nullopt},
      {"token a number", yaml_web("    token: 12345\n"), "http://127.0.0.1:7823", std::nullopt},
      {"token a float", yaml_web("    token: 1.5e3\n"), "http://127.0.0.1:7823", std::nullopt},
      {"token null", yaml_web("    token: ~\n"), "http://127.0.0.1:7823", std::nullopt},
      {"token bool", yaml_web("    token: true\n"), "http://127.0.0.1:7823", std::nullopt},
      {"quoted number token", yaml_web("    token: '12345'\n"), "http://127.0.0.1:7823", "12345"},
      {"word token", yaml_web("    token: hello\n"), "http://127.0.0.1:7823", "hello"},
      {"keys are case-sensitive", "General:\n  web:\n    tls: true\n", "http://127.0.0.1:7823",
       std::nullopt},
      {"web not a mapping", "general:\n  web: 5\n", "http://127.0.0.1:7823", std::nullopt},
      {"general a list", "general:\n  - web\n", "http://127.0.0.1:7823", std::nullopt},
      {"top level a scalar", "hello", "http://127.0.0.1:7823", std::nullopt},
      {"other keys around",
       "other: 1\ngeneral:\n  name: x\n  web:\n    extra: [1, 2]\n    tls: true\n"
       "    token: t\n",
       "https://127.0.0.1:7823", "t"},
      {"broken YAML", "general:\n  web:\n    tls: true\n   bind: [\n", "http://127.0.0.1:7823",
       std::nullopt},
      {"broken YAML after the keys", yaml_web("    tls: true\n") + "x: [1, 2\n",
       "http://127.0.0.1:7823", std::nullopt},
      {"duplicate web key", "general:\n  web:\n    tls: true\n    tls: false\n",
       "http://127.0.0.1:7823", std::nullopt},
      {"duplicate key elsewhere", yaml_web("    tls: true\n") + "other: {a: 1, a: 2}\n",
       "http://127.0.0.1:7823", std::nullopt},
      {"same text, different kinds", yaml_web("    tls: true\n") + "other: {1: a, '1': b}\n",
       "https://127.0.0.1:7823", std::nullopt},
      {"two documents", yaml_web("    tls: true\n") + "---\nb: 1\n", "http://127.0.0.1:7823",
       std::nullopt},
      {"flow style", "{general: {web: {bind: '[::]:1234', tls: true, token: abc}}}",
       "https://127.0.0.1:1234", "abc"},
  };
  for (const auto& c : cases) {
    WebTarget target = WebTarget::load(c.yaml);
    // The base URL holds scheme, host and port, so this one comparison covers both bind and tls.
    EXPECT_EQ(base_url(target), c.base) << c.name;
    EXPECT_EQ(target.token, c.token) << c.name;
  }
}

TEST(WebTargetLoad, DefaultsAreTheStandardTarget) {
  WebTarget target = WebTarget::load(std::nullopt);
  EXPECT_EQ(target, WebTarget{});
  // The comparison above would still hold if the defaults changed on both sides, so the address
  // and tls are also spelled out.
  EXPECT_EQ(target.bind.to_string(), "127.0.0.1:7823");
  EXPECT_FALSE(target.tls);
}

TEST(WebTargetLoad, SurvivesHostileDocuments) {
  // Deep nesting and an alias bomb must neither crash nor expand.
  EXPECT_EQ(WebTarget::load(std::string(100000, '[')), WebTarget{});
  // Each later anchor repeats the one before it five times: b stands for 50 items, c for 250, and
  // z for 10 times 5 to the 25th power if expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + "]\n";
  }
  // The bomb is well-formed YAML, so refusing it is not enough: the setting that follows must
  // still be read.
  EXPECT_TRUE(WebTarget::load(bomb + "general: {web: {tls: true}}\n").tls);
  // The explicit length keeps the bytes after the embedded NUL, which would otherwise end the
  // string.
  EXPECT_EQ(WebTarget::load(std::string("\xff\xfe\x00general", 10)), WebTarget{});
  EXPECT_EQ(WebTarget::load(std::string("*undefined_alias")), WebTarget{});
  // The alias points back at the mapping that contains it, so following it blindly would never
  // finish; tls must still be found.
  EXPECT_TRUE(WebTarget::load(std::string("general: &g\n  web: {tls: true, self: *g}\n")).tls);
  // The YAML reader emits events without end for this one.
  EXPECT_EQ(WebTarget::load(std::string(",eneral:\n 1web:\n    bind: #\n    tls: tr \"\n")),
            WebTarget{});
}

TEST(WebTargetUrls, BuildTheBackendAddresses) {
  struct Case {
    const char* bind;
    bool tls;
    std::optional<std::string> token;
    // Unlike the three URLs after it, the base keeps a default port: with tls, port 443 appears
    // here but not in the others.
    const char* base;
    const char* ui;
    const char* feed;
    const char* commands;
  };
  // Tokens are percent-encoded byte by byte: a+b/c becomes a%2Bb%2Fc, and the two bytes of U+00E9
  // become %C3%A9. Letters, digits and * - . _ pass unchanged, while ~ becomes %7E.
  const Case cases[] = {
      {"127.0.0.1:7823", false, std::nullopt, "http://127.0.0.1:7823", "http://127.0.0.1:7823/",
       "http://127.0.0.1:7823/api/notify/stream", "http://127.0.0.1:7823/commands"},
      {"127.0.0.1:443", true, std::nullopt, "https://127.0.0.1:443", "https://127.0.0.1/",
       "https://127.0.0.1/api/notify/stream", "https://127.0.0.1/commands"},
      {"0.0.0.0:80", false, "a+b/c", "http://127.0.0.1:80", "http://127.0.0.1/?token=a%2Bb%2Fc",
       "http://127.0.0.1/api/notify/stream?token=a%2Bb%2Fc",
       "http://127.0.0.1/commands?token=a%2Bb%2Fc"},
      {"[fe80::1]:8080", false, "Az09*-._~", "http://[fe80::1]:8080",
       "http://[fe80::1]:8080/?token=Az09*-._%7E",
       "http://[fe80::1]:8080/api/notify/stream?token=Az09*-._%7E",
       "http://[fe80::1]:8080/commands?token=Az09*-._%7E"},
      {"[::]:7823", true, "\xC3\xA9=&#", "https://127.0.0.1:7823",
       "https://127.0.0.1:7823/?token=%C3%A9%3D%26%23",
       "https://127.0.0.1:7823/api/notify/stream?token=%C3%A9%3D%26%23",
       "https://127.0.0.1:7823/commands?token=%C3%A9%3D%26%23"},
  };
  for (const auto& c : cases) {
    // Each bind in the table has to be a valid address, because the parse result is dereferenced
    // at once.
    WebTarget target{.bind = *SocketAddr::parse(c.bind), .tls = c.tls, .token = c.token};
    EXPECT_EQ(base_url(target), c.base) << c.bind;
    EXPECT_EQ(ui_url(target).href(), c.ui) << c.bind;
    EXPECT_EQ(notify_stream_url(target).href(), c.feed) << c.bind;
    EXPECT_EQ(commands_url(target).href(), c.commands) << c.bind;
  }
}

TEST(WebTargetUrls, TokenFromConfigReachesTheQuery) {
  // The outer spaces are trimmed on loading. The plus sign must reach the query as %2B, since
  // form-style decoding reads a bare plus as a space.
  WebTarget target = WebTarget::load(yaml_web("    token: \" tok+en \"\n"));
  EXPECT_EQ(ui_url(target).href(), "http://127.0.0.1:7823/?token=tok%2Ben");
  EXPECT_EQ(host_port(target), "127.0.0.1:7823");
}

TEST(ValidToken, TrimsAndRefusesWhiteSpaceAndControls) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows it:
  // "\xA0abc" would read abc as part of the escape. The row with a NUL gives its length for the
  // same reason as any text with one inside.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abc", "abc"},
      {" \t abc \r\n", "abc"},
      {"\xC2\xA0"
       "abc\xE3\x80\x80",
       "abc"},  // no-break space and ideographic space trimmed
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\xC2\xA0"
       "b",
       std::nullopt},  // no-break space inside
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7F"
       "b",
       std::nullopt},
      {"a\xC2\x85"
       "b",
       std::nullopt},  // U+0085
      {"a\xC2\x9F"
       "b",
       std::nullopt},  // U+009F, a control
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(valid_token(text), expected) << text;
  }
}

TEST(ClassifyUrl, DecidesWhereAUrlOpens) {
  const std::optional<std::string> base = "http://127.0.0.1:7823";
  // With no base to compare against, the http and https rows below all open externally.
  const std::optional<std::string> none;
  struct Case {
    const char* url;
    std::optional<std::string> base;
    UrlClass expected;
  };
  const Case cases[] = {
      {"zentrel-desktop:restart", none, UrlClass::Restart},
      {"ZENTREL-DESKTOP:restart", base, UrlClass::Restart},
      {"zentrel-desktop:restart?x", base, UrlClass::Refuse},
      {"zentrel-desktop:restart#x", base, UrlClass::Refuse},
      {"zentrel-desktop:restart/now", base, UrlClass::Refuse},
      {"http://127.0.0.1:7823/x", base, UrlClass::InApp},
      {"http://127.0.0.1:7823", base, UrlClass::InApp},
      {"http://localhost:7823/x", base, UrlClass::External},
      {"https://127.0.0.1:7823/", base, UrlClass::External},
      {"http://127.0.0.1:7824/", base, UrlClass::External},
      {"http://127.0.0.1/", "http://127.0.0.1:80", UrlClass::InApp},
      {"https://127.0.0.1:443/", "https://127.0.0.1", UrlClass::InApp},
      {"http://127.0.0.1:7823/x", none, UrlClass::External},
      {"https://example.com/", none, UrlClass::External},
      {"http://127.0.0.1:7823/x", "not a url", UrlClass::External},
      {"mailto:someone", none, UrlClass::External},
      {"mailto:someone", base, UrlClass::External},
      {"file:///C:/x", base, UrlClass::Refuse},
      {"javascript:alert(1)", base, UrlClass::Refuse},
      {"data:text/html,hi", base, UrlClass::Refuse},
      {"ftp://127.0.0.1:7823/", base, UrlClass::Refuse},
      {"zentrel-app://localhost/index.html", none, UrlClass::InApp},
      {"ZENTREL-APP://localhost/", base, UrlClass::InApp},
      {"zentrel-app://evil/index.html", none, UrlClass::Refuse},
      {"zentrel-app:index.html", none, UrlClass::Refuse},
      // Only the origin the web view really serves is a built-in page; the
      // http host under .localhost reaches whatever listens on loopback.
      {"http://zentrel-app.localhost/index.html", none, UrlClass::External},
      {"https://ZENTREL-APP.localhost:9999/x", none, UrlClass::External},
      {"http://zentrel-app.localhost:7823/", base, UrlClass::External},
      {"http://zentrel-app.localhost.evil.com/", none, UrlClass::External},
      {"http://evil.zentrel-app.localhost/", none, UrlClass::External},
      {"zentrel-app://localhost:8080/index.html", none, UrlClass::Refuse},
      {"zentrel-app://localhost:0/", base, UrlClass::Refuse},
      {"zentrel-app://user@localhost/index.html", none, UrlClass::Refuse},
      {"zentrel-app://user:pw@localhost/", none, UrlClass::Refuse},
      {"zentrel-app://LOCALHOST/status.js", none, UrlClass::Refuse},
  };
  for (const auto& c : cases) {
    // The local variable base does not hide the namespace here, because name lookup before "::"
    // ignores variables.
    auto url = base::Url::parse(c.url);
    // Each row must parse, so that a Refuse result comes from classify_url and not from the URL
    // parser.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(classify_url(*url, c.base), c.expected)
        << c.url << " with base " << c.base.value_or("(none)");
  }
}

}  // namespace
}  // namespace zentrel_desktop_core
