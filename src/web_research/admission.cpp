/*
 * Decides whether a URL may be fetched, refusing hosts and addresses that belong to local, private
 * or reserved networks. The check has two stages: the text is parsed and judged without any
 * lookup, then a host name is resolved and its addresses are judged by the same range rules. Two
 * settings loosen this: one switches the network rules off, the other opens single sites by the
 * host as written. Refusals begin with a fixed code and, for blocked networks, name the list entry
 * that would open the site. The last functions resolve links and tidy page text and dimensions.
 */
#include "web_research/admission.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/settings.h"
#include "common/text.h"

namespace web_research {
namespace {

// Placed directly after the address in both address refusals, so it brings its own brackets and
// needs no space before it.
constexpr std::string_view kPrivateAddressHint =
    "（该域名解析到保留/内网地址段；若确认要访问，设环境变量 OXVANTIS_WEB_ALLOW_PRIVATE=1 后重试）";
// The site a refusal names when the caller does not know it.
constexpr std::string_view kAnySite = "<host:port>";

bool ipv4_blocked(std::uint32_t a) {
  const unsigned o1 = a >> 24, o2 = (a >> 16) & 0xff, o3 = (a >> 8) & 0xff;
  if (o1 == 0 || o1 == 10 || o1 == 127 || o1 >= 224) return true;
  if (o1 == 100 && o2 >= 64 && o2 <= 127) return true;
  if (o1 == 169 && o2 == 254) return true;
  if (o1 == 172 && o2 >= 16 && o2 <= 31) return true;
  if (o1 == 192 && o2 == 0 && (o3 == 0 || o3 == 2)) return true;
  if (o1 == 192 && o2 == 168) return true;
  if (o1 == 198 && o2 == 51 && o3 == 100) return true;
  if (o1 == 203 && o2 == 0 && o3 == 113) return true;
  return false;
}

// Recognises ::ffff:0:0/96, the IPv6 form of an IPv4 address.
bool ipv4_mapped(const std::array<std::uint16_t, 8>& p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xffff;
}

bool ipv6_blocked(const std::array<std::uint16_t, 8>& p) {
  if (ipv4_mapped(p)) return ipv4_blocked((std::uint32_t(p[6]) << 16) | p[7]);
  // NAT64 (64:ff9b::/96) reaches the IPv4 address in its last 32 bits: judged as that address.
  if (p[0] == 0x64 && p[1] == 0xff9b && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0)
    return ipv4_blocked((std::uint32_t(p[6]) << 16) | p[7]);
  const bool leading_zero = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0 && p[6] == 0;
  // With the first seven groups zero, these two are the unspecified address :: and the loopback
  // ::1.
  if (leading_zero && (p[7] == 0 || p[7] == 1)) return true;
  if ((p[0] & 0xff00) == 0xff00) return true;   // multicast
  if ((p[0] & 0xfe00) == 0xfc00) return true;   // unique local
  if ((p[0] & 0xff80) == 0xfe80) return true;   // link-local and the former site-local
  if (p[0] == 0x2002) return true;              // 6to4
  // In order: Teredo tunnelling, the benchmarking block and the documentation block.
  if (p[0] == 0x2001 && (p[1] == 0 || p[1] == 2 || p[1] == 0x0db8)) return true;
  return false;
}

class SystemResolver final : public Resolver {
 public:
  oxv::Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t port) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // On failure there is no list to free, so returning here leaks nothing.
    if (rc != 0) return oxv::fail(gai_strerror(rc));
    std::vector<IpAddress> out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      IpAddress address;
      if (ai->ai_family == AF_INET) {
        // Socket addresses hold network byte order; the range tests shift from the top octet and
        // need host order.
        address = IpAddress::ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr));
      } else if (ai->ai_family == AF_INET6) {
        const auto* bytes = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr;
        std::array<std::uint16_t, 8> pieces{};
        // Joins the bytes in pairs, high byte first, which gives the same pieces on any machine:
        // 0xfe, 0x80 becomes 0xfe80.
        for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        address = IpAddress::ipv6(pieces);
      } else {
        continue;
      }
      // Keeps the system's order of preference while dropping repeats.
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    freeaddrinfo(found);
    return out;
  }
};

// Brings a name to the form used in comparisons. The dot of a fully qualified name is removed, so
// "LOCALHOST." cannot slip past a test for "localhost".
std::string lower_domain(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return oxv::text::ascii_lower(host);
}

// One entry of OXVANTIS_WEB_ALLOW_HOSTS: the host serialised as the URL parser does, so that the
// entry "LOCALHOST." and the URL http://localhost/ meet, and the port when one is named.
struct AllowedHost {
  std::string host;
  // Empty when the entry names no port; it then matches the host on any port.
  std::optional<std::uint16_t> port;
};

// Splits off the port, then lets the URL parser read the host. "[::1]:8080" gives host and port,
// "example.com" the host alone; "example.com:", "example.com:0" and a bare "::1" give nullopt, and
// callers skip such an entry.
std::optional<AllowedHost> parse_allowed_host(std::string_view entry) {
  std::string_view host = entry;
  std::optional<std::uint16_t> port;
  std::string_view port_text;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(0, close + 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const auto colon = entry.find(':');
    host = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
  } else if (entry.find(':') != std::string_view::npos) {
    host = "";  // a bare IPv6 address is written in brackets here
  }
  // The second test catches a colon with nothing after it, which is refused and not read as "any
  // port".
  if (!port_text.empty() || entry.ends_with(':')) {
    unsigned value = 0;
    // Five digits are enough for 65535 and keep `value` far from overflow.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return std::nullopt;
  auto parsed = oxv::url::Url::parse("http://" + std::string(host) + "/");
  if (!parsed || !parsed->has_host()) return std::nullopt;
  const oxv::url::Host& h = parsed->host();
  return AllowedHost{h.kind == oxv::url::HostKind::domain ? lower_domain(h.text) : h.text, port};
}

// The entries of OXVANTIS_WEB_ALLOW_HOSTS, trimmed, empty ones left out.
std::vector<std::string_view> allow_list_entries(std::string_view value) {
  // The entries are views into `value`, so the caller must keep the setting's text alive while it
  // uses them. "a, ,b" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view entry = oxv::text::trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!entry.empty()) out.push_back(entry);
  }
  return out;
}

std::string collapse_spaces(std::string_view line) {
  std::string out;
  bool pending_space = false;
  const std::u32string chars = oxv::text::to_chars32(line);
  for (char32_t c : chars) {
    if (oxv::text::is_white_space(c)) {
      // The blank waits for the next visible character, so none is left at either end of the line.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    oxv::text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

IpAddress IpAddress::ipv4(std::uint32_t address) {
  IpAddress out;
  out.v4 = address;
  return out;
}

IpAddress IpAddress::ipv6(const std::array<std::uint16_t, 8>& pieces) {
  IpAddress out;
  out.v6 = true;
  out.pieces = pieces;
  return out;
}

// Reads dotted IPv4 first, then IPv6. Brackets are not accepted, so callers strip them from a URL
// host before calling; a host name gives nullopt.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return ipv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::array<std::uint16_t, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((v6.s6_addr[2 * i] << 8) | v6.s6_addr[2 * i + 1]);
    return ipv6(pieces);
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  if (!v6) return oxv::url::ipv4_text(v4);
  // Shows the embedded IPv4 address in its usual dotted form, so a refusal makes clear which
  // address was judged.
  if (ipv4_mapped(pieces)) return "::ffff:" + oxv::url::ipv4_text((std::uint32_t(pieces[6]) << 16) | pieces[7]);
  return oxv::url::ipv6_text(pieces);
}

// Built on first use and kept until the program ends, so the reference may be held. The resolver
// has no state of its own.
const Resolver& system_resolver() {
  static const SystemResolver resolver;
  return resolver;
}

// Only these four words, in any letter case, turn the rules off. An unset variable or any other
// text leaves them on. The setting is looked up on each call.
bool allow_private_network() {
  const auto value = oxv::settings::get("OXVANTIS_WEB_ALLOW_PRIVATE");
  if (!value) return false;
  const std::string word = oxv::text::ascii_lower(oxv::text::trim(*value));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

bool host_allowed_by_setting(const oxv::url::Url& url) {
  const auto value = oxv::settings::get("OXVANTIS_WEB_ALLOW_HOSTS");
  if (!value || !url.has_host()) return false;
  const oxv::url::Host& host = url.host();
  const std::string name = host.kind == oxv::url::HostKind::domain ? lower_domain(host.text) : host.text;
  const auto port = url.port_or_default();
  for (std::string_view entry : allow_list_entries(*value)) {
    const auto allowed = parse_allowed_host(entry);
    // An entry without a port matches on the host alone; "localhost:8080" matches only when the
    // URL's port, given or implied by its scheme, is 8080.
    if (allowed && allowed->host == name && (!allowed->port || allowed->port == port)) return true;
  }
  return false;
}

namespace {

// The URL's site as an entry of OXVANTIS_WEB_ALLOW_HOSTS names it: the host and the port in use.
std::string allow_list_site(const oxv::url::Url& url) {
  const oxv::url::Host& host = url.host();
  const std::string name = host.kind == oxv::url::HostKind::domain ? lower_domain(host.text) : host.text;
  const std::uint16_t port = url.port_or_default().value_or(url.scheme() == "http" ? 80 : 443);
  return name + ":" + std::to_string(port);
}

// The entry of OXVANTIS_WEB_ALLOW_HOSTS, as the user wrote it, that names `address` (with `port`, when
// the entry names one), if any.
std::optional<std::string> allow_list_entry_for_address(const IpAddress& address, std::uint16_t port) {
  const auto value = oxv::settings::get("OXVANTIS_WEB_ALLOW_HOSTS");
  if (!value) return std::nullopt;
  for (std::string_view entry : allow_list_entries(*value)) {
    const auto allowed = parse_allowed_host(entry);
    if (!allowed || (allowed->port && allowed->port != port)) continue;
    std::string_view host = allowed->host;
    // `IpAddress::parse` does not read the brackets of a URL host.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    // An entry that is a name parses to nullopt, which equals no address, so only address entries
    // can match.
    if (IpAddress::parse(host) == address) return std::string(entry);
  }
  return std::nullopt;
}

// The switch goes first and clears any address. The allow list has no say here; callers that
// honour it ask before they come to this test.
bool address_blocked(const IpAddress& address) {
  return !allow_private_network() && (address.v6 ? ipv6_blocked(address.pieces) : ipv4_blocked(address.v4));
}

// The refusal of a blocked address: the address, the switch that turns every rule off, then the one
// that opens `site` alone.
std::string private_address_refusal(const IpAddress& address, std::string_view site) {
  return fmt::format("web-private-address-blocked: {}{}只需访问这一站点时，改设 OXVANTIS_WEB_ALLOW_HOSTS={}，其他主机仍受规则约束",
                     address.text(), kPrivateAddressHint, site);
}

// The refusal of a blocked address that a host name resolved to. When the allow list names the
// address itself, the refusal says why that entry did not open the name.
std::string resolved_address_refusal(const IpAddress& address, const oxv::url::Url& url, std::uint16_t port) {
  const std::string site = allow_list_site(url);
  const auto entry = allow_list_entry_for_address(address, port);
  // With no entry for this address there is nothing to explain, so the plain refusal is used.
  if (!entry) return private_address_refusal(address, site);
  return fmt::format(
      "web-private-address-blocked: {}{}OXVANTIS_WEB_ALLOW_HOSTS 按写下的主机名匹配，不按解析出的地址：其中的 {} 不放行 "
      "{}；只需访问这一站点时，改设 OXVANTIS_WEB_ALLOW_HOSTS={}",
      address.text(), kPrivateAddressHint, *entry, lower_domain(url.host().text), site);
}

bool is_loopback(const IpAddress& address) {
  if (!address.v6) return (address.v4 >> 24) == 127;
  constexpr std::array<std::uint16_t, 8> kLoopback{0, 0, 0, 0, 0, 0, 0, 1};
  return address.pieces == kLoopback;
}

// The refusal of a local or internal host name (localhost, *.local...). The list matches names as
// written, so the entry that opens the site names the host; when the list names an address the name
// may stand for instead (a user who opened 127.0.0.1:8080 and then asked for localhost:8080), the
// refusal says that entry does not open the name. Nothing is resolved for this: a loopback entry is
// taken to be meant for localhost, a private one for the other names.
std::string private_host_refusal(const oxv::url::Url& url, std::string_view name) {
  const std::string site = allow_list_site(url);
  const std::uint16_t port = url.port_or_default().value_or(url.scheme() == "http" ? 80 : 443);
  const bool local_name = name == "localhost" || name.ends_with(".localhost");
  std::string unused_entry;
  if (const auto value = oxv::settings::get("OXVANTIS_WEB_ALLOW_HOSTS")) {
    for (std::string_view entry : allow_list_entries(*value)) {
      const auto allowed = parse_allowed_host(entry);
      if (!allowed || (allowed->port && allowed->port != port)) continue;
      std::string_view host = allowed->host;
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
      const auto address = IpAddress::parse(host);
      if (!address) continue;
      const bool private_range = address->v6 ? ipv6_blocked(address->pieces) : ipv4_blocked(address->v4);
      if (local_name ? is_loopback(*address) : (private_range && !is_loopback(*address))) {
        unused_entry = std::string(entry);
        break;
      }
    }
  }
  if (unused_entry.empty()) {
    return fmt::format("web-private-host-blocked: {}（本机或内网主机名；若确认要访问，设环境变量 OXVANTIS_WEB_ALLOW_PRIVATE=1 "
                       "后重试）只需访问这一站点时，改设 OXVANTIS_WEB_ALLOW_HOSTS={}，其他主机仍受规则约束",
                       name, site);
  }
  return fmt::format("web-private-host-blocked: {}（本机或内网主机名）OXVANTIS_WEB_ALLOW_HOSTS 按写下的主机名匹配，不按解析出的"
                     "地址：其中的 {} 不放行 {}；只需访问这一站点时，改设 OXVANTIS_WEB_ALLOW_HOSTS={}",
                     name, unused_entry, name, site);
}

}  // namespace

// Judges an address on its own. No URL is known here, so the allow list is not consulted and the
// refusal shows a placeholder for the site.
oxv::Status check_public_ip(const IpAddress& address) {
  if (address_blocked(address)) return oxv::fail(private_address_refusal(address, kAnySite));
  return {};
}

// The stage that needs no network. A name that passes has been judged by its spelling only;
// `admit_public_url` goes on to judge the addresses behind it.
oxv::Result<oxv::url::Url> validate_public_url_candidate(std::string_view text) {
  const std::string_view trimmed = oxv::text::trim(text);
  std::string candidate(trimmed);
  if (oxv::text::ascii_lower(trimmed.substr(0, 4)) == "www.") candidate = "https://" + candidate;
  auto parsed = oxv::url::Url::parse(candidate);
  if (!parsed) return oxv::fail("web-invalid-url: " + parsed.error());
  const oxv::url::Url& url = *parsed;
  if (url.scheme() != "http" && url.scheme() != "https") return oxv::fail("web-invalid-scheme");
  // Scheme and credentials are tested before the allow list, so listing a host lifts only the
  // network rules, not these two.
  if (url.has_credentials()) return oxv::fail("web-embedded-credentials");
  const oxv::url::Host& host = url.host();
  // A listed site returns here, before the address and name rules that would refuse it.
  if ((host.kind == oxv::url::HostKind::domain || host.kind == oxv::url::HostKind::ipv4 ||
       host.kind == oxv::url::HostKind::ipv6) &&
      host_allowed_by_setting(url)) {
    return std::move(*parsed);
  }
  switch (host.kind) {
    case oxv::url::HostKind::none:
    case oxv::url::HostKind::empty: return oxv::fail("web-missing-host");
    case oxv::url::HostKind::ipv4:
    case oxv::url::HostKind::ipv6: {
      const IpAddress address = host.kind == oxv::url::HostKind::ipv4 ? IpAddress::ipv4(host.ipv4) : IpAddress::ipv6(host.ipv6);
      if (address_blocked(address)) return oxv::fail(private_address_refusal(address, allow_list_site(url)));
      break;
    }
    case oxv::url::HostKind::domain:
    case oxv::url::HostKind::opaque: {
      const std::string name = lower_domain(host.text);
      // The name is already in lower case without a final dot. These suffixes are refused without
      // a lookup, whatever address they would give.
      if (!allow_private_network() && (name == "localhost" || name.ends_with(".localhost") ||
                                       name.ends_with(".local") || name.ends_with(".internal"))) {
        return oxv::fail(private_host_refusal(url, name));
      }
      break;
    }
  }
  return std::move(*parsed);
}

// Returns the URL with the very addresses that were judged. For an address literal the list stays
// empty, because the first stage has already judged the host itself.
oxv::Result<AdmittedUrl> admit_public_url(std::string_view text, const Resolver& resolver) {
  OXV_TRY(oxv::url::Url url, validate_public_url_candidate(text));
  AdmittedUrl admitted{std::move(url), {}};
  // Taken from `admitted`, not from `url`, whose content has been moved away.
  const oxv::url::Host& host = admitted.url.host();
  if (host.kind == oxv::url::HostKind::ipv4 || host.kind == oxv::url::HostKind::ipv6) return admitted;
  const std::uint16_t port = admitted.url.port_or_default().value_or(admitted.url.scheme() == "http" ? 80 : 443);
  // Resolved even while private networks are allowed: then only a failure to resolve matters.
  auto addresses = resolver.resolve(lower_domain(host.text), port);
  if (!addresses) return oxv::fail("web-dns-failed: " + addresses.error());
  // A single blocked address refuses the whole name, even beside public ones, since a connection
  // could use any of them. A listed site skips this test but must still resolve.
  if (!host_allowed_by_setting(admitted.url)) {
    for (const IpAddress& address : *addresses)
      if (address_blocked(address)) return oxv::fail(resolved_address_refusal(address, admitted.url, port));
  }
  // A lookup can succeed and still yield nothing, as when the resolver skipped entries that were
  // neither IPv4 nor IPv6.
  if (addresses->empty()) return oxv::fail("web-dns-empty");
  admitted.addresses = std::move(*addresses);
  return admitted;
}

// Runs the full check, lookup included, and drops the addresses.
oxv::Result<oxv::url::Url> validate_public_url(std::string_view text, const Resolver& resolver) {
  OXV_TRY(AdmittedUrl admitted, admit_public_url(text, resolver));
  return std::move(admitted.url);
}

bool same_origin(const oxv::url::Url& a, const oxv::url::Url& b) { return oxv::url::same_origin(a, b); }

std::optional<std::string> resolve_http_link(const oxv::url::Url& base, std::string_view link) {
  const std::string_view trimmed = oxv::text::trim(link);
  if (trimmed.empty()) return std::nullopt;
  auto resolved = oxv::url::Url::parse(trimmed, &base);
  if (!resolved || (resolved->scheme() != "http" && resolved->scheme() != "https")) return std::nullopt;
  return resolved->href();
}

// Cleans each line and drops the blank ones: "a\r\n\n  b   c" becomes "a\nb c", with no line break
// at the end.
std::string normalize_text_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string cleaned = collapse_spaces(line);
    if (!cleaned.empty()) {
      if (!out.empty()) out += '\n';
      out += cleaned;
    }
    // At the last line `end` equals the size, so `start` passes it and the loop ends, also for
    // empty text.
    start = end + 1;
  }
  return out;
}

// Accepts whole decimal numbers only: " +640 " gives 640, while "50%", "12.5" and "-1" give
// nullopt.
std::optional<std::uint32_t> parse_dimension(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = oxv::text::trim(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `number` stays far below the 64-bit limit however long the text
    // is; 4294967295 passes, 4294967296 does not.
    if (number > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(number);
}

}  // namespace web_research
