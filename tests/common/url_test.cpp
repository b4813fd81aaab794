// The URL parser against the WHATWG behaviour the system relies on: serialisation, host kinds (IPv4
// shorthand and hexadecimal forms, IPv6 compression, IDNA), credentials, ports, dot segments,
// percent-encoding, relative resolution, origins and the failures; and whether a URL stays below a
// trusted base once its escapes are decoded.
#include "common/url.h"

#include <gtest/gtest.h>

#include "support/climbing_urls.h"

namespace {

using oxv::url::HostKind;
using oxv::url::Url;

TEST(Url, ParsesAndSerialises) {
  struct Case {
    std::string input;
    std::string href;
    HostKind kind;
    std::string host;
  } cases[] = {
      {"https://Example.COM", "https://example.com/", HostKind::domain, "example.com"},
      {"  HTTP://example.com:80/a/./b/../c?x=1 y#f g \n", "http://example.com/a/c?x=1%20y#f%20g", HostKind::domain, "example.com"},
      {"https://example.com:443/", "https://example.com/", HostKind::domain, "example.com"},
      {"https://example.com:8443", "https://example.com:8443/", HostKind::domain, "example.com"},
      {"http://example.com:/p", "http://example.com/p", HostKind::domain, "example.com"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", HostKind::domain, "example.com"},
      {"http:example.com/x", "http://example.com/x", HostKind::domain, "example.com"},
      {"https:///example.com", "https://example.com/", HostKind::domain, "example.com"},
      {"https://LOCALHOST./", "https://localhost./", HostKind::domain, "localhost."},
      {"http://ex%41mple.com/", "http://example.com/", HostKind::domain, "example.com"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/", HostKind::domain, "xn--bcher-kva.example"},
      {"http://例子。测试/", "http://xn--fsqu00a.xn--0zwm56d/", HostKind::domain, "xn--fsqu00a.xn--0zwm56d"},
      {"http://127.0.0.1/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://0x7f000001/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://127.1/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://10.0.0.1./", "http://10.0.0.1/", HostKind::ipv4, "10.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]:8080/", HostKind::ipv6, "[::1]"},
      {"http://[::ffff:10.1.2.3]/", "http://[::ffff:a01:203]/", HostKind::ipv6, "[::ffff:a01:203]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", HostKind::ipv6, "[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:0:0:0:0:0]/", "http://[1::]/", HostKind::ipv6, "[1::]"},
      {"https://user:pa:ss@example.com/", "https://user:pa%3Ass@example.com/", HostKind::domain, "example.com"},
      {"https://a@b@example.com/", "https://a%40b@example.com/", HostKind::domain, "example.com"},
      {"https://:@example.com/", "https://example.com/", HostKind::domain, "example.com"},
      {"http://h/%2e/a/%2E%2e/b/.", "http://h/b/", HostKind::domain, "h"},
      {"http://h/..", "http://h/", HostKind::domain, "h"},
      {"http://h/a b/ü?q='ü'#`x", "http://h/a%20b/%C3%BC?q=%27%C3%BC%27#%60x", HostKind::domain, "h"},
      {"mailto:someone@example.com", "mailto:someone@example.com", HostKind::none, ""},
      {"javascript:alert(1)", "javascript:alert(1)", HostKind::none, ""},
      {"ftp://user:pw@files.example/x", "ftp://user:pw@files.example/x", HostKind::domain, "files.example"},
      {"web+x://Host.EX/p", "web+x://Host.EX/p", HostKind::opaque, "Host.EX"},
      {"file:///etc/passwd", "file:///etc/passwd", HostKind::empty, ""},
      {"data:text/plain,hi", "data:text/plain,hi", HostKind::none, ""},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->host().kind, c.kind) << c.input;
    EXPECT_EQ(url->host().text, c.host) << c.input;
    // The serialisation reads back to itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << url->href();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, Failures) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"example.com", "relative URL without a base"},
      {"//example.com/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1..2/", "invalid IPv4 address"},
      {"http://09.1/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1::]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a^b/", "invalid domain character"},
      {"http://%FF.example/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " gave " << url->href();
    EXPECT_TRUE(url.error().starts_with(c.error)) << c.input << ": " << url.error();
  }
}

TEST(Url, ResolvesAgainstABase) {
  auto base = *Url::parse("https://user:pw@example.com:8443/a/b/c?q#f");
  struct Case {
    std::string input;
    std::string href;
  } cases[] = {
      {"d", "https://user:pw@example.com:8443/a/b/d"},
      {"../d?x", "https://user:pw@example.com:8443/a/d?x"},
      {"../../../../d", "https://user:pw@example.com:8443/d"},
      {"/d", "https://user:pw@example.com:8443/d"},
      {"\\d", "https://user:pw@example.com:8443/d"},
      {"//other.example/x", "https://other.example/x"},
      {"\\\\other.example", "https://other.example/"},
      {"?y", "https://user:pw@example.com:8443/a/b/c?y"},
      {"#g", "https://user:pw@example.com:8443/a/b/c?q#g"},
      {"", "https://user:pw@example.com:8443/a/b/c?q"},
      {"https:d", "https://user:pw@example.com:8443/a/b/d"},
      {"https:/d", "https://user:pw@example.com:8443/d"},
      {"http:d", "http://d/"},
      {"HTTP://X.example/..", "http://x.example/"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input, &base);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
  auto opaque = *Url::parse("mailto:x");
  EXPECT_EQ(Url::parse("#y", &opaque)->href(), "mailto:x#y");
  EXPECT_EQ(Url::parse("y", &opaque).error(), "relative URL with a cannot-be-a-base base");
}

TEST(Url, CredentialsOriginsAndPorts) {
  struct Case {
    std::string input;
    bool credentials;
    std::string stripped;
    std::string origin;
    std::optional<uint16_t> port;
  } cases[] = {
      {"https://user:secret@example.com/p?q", true, "https://example.com/p?q", "https://example.com", 443},
      {"https://user@example.com/", true, "https://example.com/", "https://example.com", 443},
      {"https://:pw@example.com/", true, "https://example.com/", "https://example.com", 443},
      {"https://u:@example.com/", true, "https://example.com/", "https://example.com", 443},
      {"https://@example.com/", false, "https://example.com/", "https://example.com", 443},
      {"http://example.com:8080/", false, "http://example.com:8080/", "http://example.com:8080", 8080},
      {"http://[::1]:81/", false, "http://[::1]:81/", "http://[::1]:81", 81},
      {"mailto:x@y", false, "mailto:x@y", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = *Url::parse(c.input);
    EXPECT_EQ(url.has_credentials(), c.credentials) << c.input;
    EXPECT_EQ(url.without_credentials().href(), c.stripped) << c.input;
    EXPECT_EQ(url.origin(), c.origin) << c.input;
    EXPECT_EQ(url.port_or_default(), c.port) << c.input;
  }
  EXPECT_TRUE(oxv::url::same_origin(*Url::parse("https://EXAMPLE.com:443/a"), *Url::parse("https://example.com/b")));
  EXPECT_FALSE(oxv::url::same_origin(*Url::parse("https://example.com/"), *Url::parse("http://example.com/")));
  EXPECT_FALSE(oxv::url::same_origin(*Url::parse("https://example.com/"), *Url::parse("https://example.com:444/")));
  EXPECT_FALSE(oxv::url::same_origin(*Url::parse("https://a.example/"), *Url::parse("https://b.example/")));
  auto v4 = *Url::parse("http://0x0A.1.2.3/");
  EXPECT_EQ(v4.host().ipv4, 0x0A010203u);
  auto v6 = *Url::parse("http://[::ffff:10.1.2.3]/");
  EXPECT_EQ(v6.host().ipv6[5], 0xffff);
  EXPECT_EQ(v6.host().ipv6[6], 0x0a01);
}

TEST(Url, StaysUnderABaseAfterDecoding) {
  const std::string base = "http://127.0.0.1:9999/downloads/oxvantis-bundles/";
  for (const auto& tail : oxv::testing::climbing_url_tails()) {
    EXPECT_FALSE(oxv::url::stays_under(base + tail, base)) << tail;
    EXPECT_FALSE(oxv::url::stays_under(base + "sub/" + tail, base)) << tail;
  }
  struct Case {
    std::string url;
    std::string base;
    bool under;
  } cases[] = {{base + "pack-1.zip", base, true},
               {base + "a/./b/%2e/pack..zip", base, true},
               {base + "a..b/..c/c..", base, true},
               {base + "x.zip?from=../y", base, true},
               {base + "x.zip#..", base, true},
               {base, base, true},
               {"http://127.0.0.1:9999/downloads/oxvantis-bundles", base, false},
               {"http://127.0.0.1:9999/downloads/other/x", base, false},
               {"HTTP://127.0.0.1:9999/downloads/oxvantis-bundles/x", base, false},
               {"http://127.0.0.1:9999/b/x", "http://127.0.0.1:9999/b", true},
               {"http://127.0.0.1:9999/b-extra/x", "http://127.0.0.1:9999/b", false},
               {"http://127.0.0.1:9999/b%2f..%2fx", "http://127.0.0.1:9999/b", false},
               {"anything", "", false}};
  for (const auto& c : cases) EXPECT_EQ(oxv::url::stays_under(c.url, c.base), c.under) << c.url << " under " << c.base;
}

}  // namespace
