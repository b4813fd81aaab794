// Public URL admission: the address tables, the candidate rules with every refusal text, the private
// network switch read at each check, and name resolution through a resolver the test controls.
#include "web_research/admission.h"

#include <gtest/gtest.h>

#include <map>

#include "common/settings.h"

namespace {

using web_research::IpAddress;

// Shared by both refusals that name an address, `blocked` and the `name_refusal` lambda further
// down. The host name refusals word their bracketed part differently and so spell it out
// themselves. The tests compare whole strings, so a change of one character here shows up in each
// row built from it.
constexpr std::string_view kHint =
    "（该域名解析到保留/内网地址段；若确认要访问，设环境变量 OXVANTIS_WEB_ALLOW_PRIVATE=1 后重试）";

// The refusal of `address`, whose hint names `site` as the one entry of the allow list to set.
std::string blocked(std::string_view address, std::string_view site) {
  return "web-private-address-blocked: " + std::string(address) + std::string(kHint) +
         "只需访问这一站点时，改设 OXVANTIS_WEB_ALLOW_HOSTS=" + std::string(site) + "，其他主机仍受规则约束";
}

// The refusal of a local or internal `name`, whose hint names `site` as the entry to set.
std::string host_blocked(std::string_view name, std::string_view site) {
  // No address appears in this text because the name alone decides:
  // `validate_public_url_candidate` returns it without being given a resolver.
  return "web-private-host-blocked: " + std::string(name) +
         "（本机或内网主机名；若确认要访问，设环境变量 OXVANTIS_WEB_ALLOW_PRIVATE=1 后重试）只需访问这一站点时，改设 "
         "OXVANTIS_WEB_ALLOW_HOSTS=" + std::string(site) + "，其他主机仍受规则约束";
}

// The same when the allow list names `entry`, an address the name may stand for.
std::string host_blocked_by_entry(std::string_view name, std::string_view entry, std::string_view site) {
  // `entry` is quoted as the list writes it, so an IPv6 one keeps its brackets ("[::1]"). Unlike
  // `host_blocked`, this text leaves out the OXVANTIS_WEB_ALLOW_PRIVATE advice and the closing
  // clause about other hosts.
  return "web-private-host-blocked: " + std::string(name) +
         "（本机或内网主机名）OXVANTIS_WEB_ALLOW_HOSTS 按写下的主机名匹配，不按解析出的地址：其中的 " + std::string(entry) +
         " 不放行 " + std::string(name) + "；只需访问这一站点时，改设 OXVANTIS_WEB_ALLOW_HOSTS=" + std::string(site);
}

// Names the test gives answers for; any other name fails to resolve.
class TableResolver final : public web_research::Resolver {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  // The port is ignored, so a name has the same addresses on every port and a difference between
  // ports in a test comes from the allow list.
  oxv::Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t) const override {
    auto it = answers.find(host);
    if (it == answers.end()) return oxv::fail("no such host");
    std::vector<IpAddress> out;
    // The parse result is dereferenced unchecked, so each text in `answers` must be a valid
    // address. Table order is kept, which the mixed.test case depends on.
    for (const auto& text : it->second) out.push_back(*IpAddress::parse(text));
    return out;
  }
};

std::string admit_text(std::string_view url) {
  auto admitted = web_research::validate_public_url_candidate(url);
  return admitted ? "ok " + admitted->href() : admitted.error();
}

TEST(UrlAdmission, AddressTables) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"0.1.2.3", true},        {"10.0.0.1", true},          {"100.63.255.255", false}, {"100.64.0.1", true},
      {"100.127.255.255", true}, {"100.128.0.1", false},     {"127.0.0.1", true},       {"169.254.1.1", true},
      {"169.253.1.1", false},   {"172.15.255.255", false},   {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.32.0.1", false},    {"192.0.0.1", true},         {"192.0.1.1", false},      {"192.0.2.1", true},
      {"192.168.1.1", true},    {"198.18.0.1", false},       {"198.51.100.1", true},    {"203.0.113.1", true},
      {"223.255.255.255", false}, {"224.0.0.1", true},       {"255.255.255.255", true}, {"8.8.8.8", false},
      {"::", true},             {"::1", true},               {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false},
      {"::8.8.8.8", false},     {"::10.0.0.1", false},       {"ff02::1", true},         {"fc00::1", true},
      {"fdff::1", true},        {"fe80::1", true},           {"fec0::1", true},         {"feff::1", true},
      {"fe7f::1", false},       {"2002::1", true},           {"2001::1", true},         {"2001:2::1", true},
      {"2001:db8::1", true},    {"2001:4860::1", false},     {"2606:4700::1111", false},
      {"64:ff9b::7f00:1", true}, {"64:ff9b::a01:203", true},  {"64:ff9b::808:808", false},
  };
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    auto checked = web_research::check_public_ip(*address);
    EXPECT_EQ(!checked, c.blocked) << c.address;
    if (!checked) {
      // The check is given an address without host or port, so its hint carries the literal
      // placeholder "<host:port>" where a URL's refusal names the site.
      EXPECT_EQ(checked.error(), blocked(c.address, "<host:port>"));
    }
  }
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", "1");
  EXPECT_TRUE(web_research::check_public_ip(*IpAddress::parse("127.0.0.1")));
}

TEST(UrlAdmission, CandidateRules) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  struct Case {
    const char* url;
    std::string expected;
  } cases[] = {
      {"  WwW.Example.COM/a ", "ok https://www.example.com/a"},
      {"www.example.com", "ok https://www.example.com/"},
      {"example.com", "web-invalid-url: relative URL without a base"},
      {"//example.com/x", "web-invalid-url: relative URL without a base"},
      {"ftp://example.com/f", "web-invalid-scheme"},
      {"ftp://user:pw@example.com/f", "web-invalid-scheme"},
      {"https://user@example.com/", "web-embedded-credentials"},
      {"https://:pw@example.com/", "web-embedded-credentials"},
      {"https://user:@example.com/", "web-embedded-credentials"},
      {"https://@example.com/", "ok https://example.com/"},
      {"http://LOCALHOST./", host_blocked("localhost", "localhost:80")},
      {"http://a.localhost/", host_blocked("a.localhost", "a.localhost:80")},
      {"http://printer.local/", host_blocked("printer.local", "printer.local:80")},
      {"http://api.internal/", host_blocked("api.internal", "api.internal:80")},
      {"http://internal/", "ok http://internal/"},
      {"http://local/", "ok http://local/"},
      {"http://127.0.0.1/", blocked("127.0.0.1", "127.0.0.1:80")},
      {"http://0x7f000001:8080/", blocked("127.0.0.1", "127.0.0.1:8080")},
      {"https://[::1]/", blocked("::1", "[::1]:443")},
      {"http://[::ffff:10.1.2.3]/", blocked("::ffff:10.1.2.3", "[::ffff:a01:203]:80")},
      {"http://8.8.8.8:8080/x", "ok http://8.8.8.8:8080/x"},
      {"https://example.com:443/", "ok https://example.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(admit_text(c.url), c.expected) << c.url;
}

TEST(UrlAdmission, PrivateSwitchIsReadAtEachCheck) {
  oxv::settings::ScopedOverrides env;
  // Values outside the accepted words, the empty one included, leave the rules on. Each pass
  // checks the switch and an admission, so a value remembered from an earlier pass would fail
  // here.
  for (const char* off : {"2", "enabled", "", "no"}) {
    env.set("OXVANTIS_WEB_ALLOW_PRIVATE", off);
    EXPECT_FALSE(web_research::allow_private_network()) << off;
    EXPECT_EQ(admit_text("http://localhost/"), host_blocked("localhost", "localhost:80")) << off;
  }
  // Case and surrounding spaces do not matter: " Yes " counts as on.
  for (const char* on : {" Yes ", "1", "TRUE", "on"}) {
    env.set("OXVANTIS_WEB_ALLOW_PRIVATE", on);
    EXPECT_TRUE(web_research::allow_private_network()) << on;
    EXPECT_EQ(admit_text("http://localhost/"), "ok http://localhost/") << on;
    EXPECT_EQ(admit_text("http://10.0.0.1/"), "ok http://10.0.0.1/") << on;
  }
  // With the rules off a name that does not resolve is still refused.
  TableResolver resolver;
  // Relies on the last pass of the loop above having left the switch on. The resolver's table is
  // empty, so the lookup fails.
  auto admitted = web_research::validate_public_url("http://nowhere.test/", resolver);
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error(), "web-dns-failed: no such host");
}

TEST(UrlAdmission, ResolvedAddressesAreEachChecked) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  TableResolver resolver;
  resolver.answers["public.test"] = {"93.184.216.34", "2606:2800:220:1::1"};
  resolver.answers["mixed.test"] = {"93.184.216.34", "192.168.1.5", "10.0.0.1"};
  resolver.answers["empty.test"] = {};
  resolver.answers["mapped.test"] = {"::ffff:127.0.0.1"};

  auto ok = web_research::admit_public_url("https://Public.Test./p", resolver);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->addresses.size(), 2u);
  EXPECT_EQ(ok->addresses[1].text(), "2606:2800:220:1::1");

  EXPECT_EQ(web_research::validate_public_url("https://mixed.test/", resolver).error(),
            blocked("192.168.1.5", "mixed.test:443"));
  EXPECT_EQ(web_research::validate_public_url("https://mapped.test/", resolver).error(),
            blocked("::ffff:127.0.0.1", "mapped.test:443"));
  EXPECT_EQ(web_research::validate_public_url("https://empty.test/", resolver).error(), "web-dns-empty");
  EXPECT_EQ(web_research::validate_public_url("https://unknown.test/", resolver).error(), "web-dns-failed: no such host");
  // A literal is admitted without asking the resolver.
  auto literal = web_research::admit_public_url("https://8.8.8.8/", resolver);
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->addresses.empty());
}

TEST(UrlAdmission, NamedHostsAloneAreExempt) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  // Entries are trimmed, lower-cased and freed of a trailing dot, and empty ones are skipped. A
  // bad port voids its whole entry instead of widening it to every port: 0, x and 99999 (above
  // 65535) leave those hosts refused.
  env.set("OXVANTIS_WEB_ALLOW_HOSTS",
          " LocalHost. , 127.0.0.1:8080,[::1], intranet.test:8443, 10.0.0.1:0, 10.0.0.2:x, 10.0.0.3:99999,,");
  TableResolver resolver;
  // Needed although localhost is listed: a listed name is still resolved, and without an answer
  // its rows would end in web-dns-failed.
  resolver.answers["localhost"] = {"127.0.0.1"};
  resolver.answers["intranet.test"] = {"10.1.2.3"};
  struct Case {
    const char* url;
    std::string expected;
  } cases[] = {
      {"http://localhost/", "ok"},
      {"http://localhost:9999/x", "ok"},  // a host named without a port: every port
      {"http://127.0.0.1:8080/", "ok"},
      {"http://0x7f000001:8080/", "ok"},  // the same host however it is written
      {"http://127.0.0.1:8081/", blocked("127.0.0.1", "127.0.0.1:8081")},
      {"http://127.0.0.1/", blocked("127.0.0.1", "127.0.0.1:80")},
      {"http://[::1]:5/", "ok"},
      {"https://intranet.test:8443/", "ok"},
      {"https://intranet.test/", blocked("10.1.2.3", "intranet.test:443")},
      {"http://10.0.0.1/", blocked("10.0.0.1", "10.0.0.1:80")},  // entries that do not parse name nothing
      {"http://10.0.0.2/", blocked("10.0.0.2", "10.0.0.2:80")},
      {"http://10.0.0.3:99/", blocked("10.0.0.3", "10.0.0.3:99")},
      {"http://printer.local/", host_blocked("printer.local", "printer.local:80")},
      {"https://user@localhost/", "web-embedded-credentials"},
      {"ftp://localhost/", "web-invalid-scheme"},
  };
  // The list lifts the address and local name rules alone: localhost is listed, yet its rows with
  // credentials or an ftp scheme are still refused.
  for (const auto& c : cases) {
    auto admitted = web_research::validate_public_url(c.url, resolver);
    EXPECT_EQ(admitted ? "ok" : admitted.error(), c.expected) << c.url;
  }
  // The list matches names as written: a name that resolves to a listed address stays refused, and the
  // refusal says so, naming the entry that did not open it and the one that would.
  resolver.answers["site.test"] = {"127.0.0.1"};
  resolver.answers["v6.test"] = {"::1"};
  // Starts like `blocked`, then explains the entry that did not help. The address is printed bare
  // and the entry as listed, so for v6.test they are ::1 and [::1].
  auto name_refusal = [](std::string_view address, std::string_view entry, std::string_view name, std::string_view site) {
    return "web-private-address-blocked: " + std::string(address) + std::string(kHint) +
           "OXVANTIS_WEB_ALLOW_HOSTS 按写下的主机名匹配，不按解析出的地址：其中的 " + std::string(entry) + " 不放行 " +
           std::string(name) + "；只需访问这一站点时，改设 OXVANTIS_WEB_ALLOW_HOSTS=" + std::string(site);
  };
  EXPECT_EQ(web_research::validate_public_url("http://Site.Test:8080/", resolver).error(),
            name_refusal("127.0.0.1", "127.0.0.1:8080", "site.test", "site.test:8080"));
  EXPECT_EQ(web_research::validate_public_url("http://v6.test:7/", resolver).error(),
            name_refusal("::1", "[::1]", "v6.test", "v6.test:7"));
  // An entry for the address on another port does not name it.
  EXPECT_EQ(web_research::validate_public_url("http://site.test:9090/", resolver).error(),
            blocked("127.0.0.1", "site.test:9090"));
  // The addresses of a named host are still looked up and handed on for the request.
  auto intranet = web_research::admit_public_url("https://intranet.test:8443/", resolver);
  ASSERT_TRUE(intranet);
  ASSERT_EQ(intranet->addresses.size(), 1u);
  EXPECT_EQ(intranet->addresses[0].text(), "10.1.2.3");
  env.set("OXVANTIS_WEB_ALLOW_HOSTS", std::nullopt);
  EXPECT_EQ(admit_text("http://localhost/"), host_blocked("localhost", "localhost:80"));
  // A name is not opened by an entry for an address it may stand for; the refusal names that entry
  // (a loopback one for localhost, a private one for the other names) and the one that would open it.
  struct NameCase {
    const char* allow;
    const char* url;
    std::string expected;
  } name_cases[] = {
      {"127.0.0.1:8080", "http://localhost:8080/", host_blocked_by_entry("localhost", "127.0.0.1:8080", "localhost:8080")},
      {"[::1]", "https://app.localhost/", host_blocked_by_entry("app.localhost", "[::1]", "app.localhost:443")},
      {"127.0.0.1:8080", "http://localhost:9090/", host_blocked("localhost", "localhost:9090")},  // another port
      {"10.0.0.5, 127.0.0.1", "http://printer.local/", host_blocked_by_entry("printer.local", "10.0.0.5", "printer.local:80")},
      {"127.0.0.1, 8.8.8.8", "http://api.internal/", host_blocked("api.internal", "api.internal:80")},
      {"10.0.0.5", "http://localhost/", host_blocked("localhost", "localhost:80")},
  };
  for (const auto& c : name_cases) {
    env.set("OXVANTIS_WEB_ALLOW_HOSTS", c.allow);
    EXPECT_EQ(admit_text(c.url), c.expected) << c.allow << " " << c.url;
  }
}

TEST(UrlAdmission, TextHelpers) {
  // Runs of blanks inside a line become one space, line ends become \n, and lines with nothing but
  // blanks vanish, the ideographic space U+3000 included.
  EXPECT_EQ(web_research::normalize_text_lines("  a \t b\r\n\n \u3000 \nc  d\r\n"), "a b\nc d");
  EXPECT_EQ(web_research::normalize_text_lines(""), "");
  struct Dim {
    std::optional<std::string_view> text;
    // 4294967296 is one more than 32 bits hold and must give no value, not wrap to 0. A unit or a
    // percent sign also voids the number instead of being cut off.
    std::optional<std::uint32_t> value;
  } dims[] = {{"100", 100}, {" +7 ", 7}, {"100px", std::nullopt}, {"50%", std::nullopt}, {std::nullopt, std::nullopt},
              {"", std::nullopt}, {"4294967296", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& d : dims) EXPECT_EQ(web_research::parse_dimension(d.text), d.value) << d.text.value_or("(none)");

  auto base = oxv::url::Url::parse("https://example.com/a/b.html");
  ASSERT_TRUE(base);
  // The base's folder is /a/, so ../c lands on /c; the fragment is kept.
  EXPECT_EQ(web_research::resolve_http_link(*base, " ../c#top "), "https://example.com/c#top");
  EXPECT_EQ(web_research::resolve_http_link(*base, "mailto:x@example.com"), std::nullopt);
  EXPECT_EQ(web_research::resolve_http_link(*base, "javascript:void(0)"), std::nullopt);
  // A blank link gives nothing, though by URL rules an empty reference would resolve to the base
  // page itself.
  EXPECT_EQ(web_research::resolve_http_link(*base, "   "), std::nullopt);
  EXPECT_EQ(web_research::resolve_http_link(*base, "//cdn.example.org/i.png"), "https://cdn.example.org/i.png");
}

}  // namespace
