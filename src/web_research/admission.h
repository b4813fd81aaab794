// Public URL admission: whether a URL may be fetched on the user's behalf at all (public http or https,
// no credentials, no local or private names or addresses), with the host's addresses checked one by
// one. Every web request of the agent (page fetch, browser render, research, the search endpoint and
// the search results) passes here first. The addresses a full admission checked are handed back, so
// the request that follows connects to exactly those and never looks the name up again.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"

namespace web_research {

struct IpAddress {
  bool v6 = false;
  std::uint32_t v4 = 0;
  std::array<std::uint16_t, 8> pieces{};

  static IpAddress ipv4(std::uint32_t address);
  static IpAddress ipv6(const std::array<std::uint16_t, 8>& pieces);
  // Dotted IPv4 or IPv6 text (without brackets); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  // The standard text form: dotted IPv4; IPv6 with the longest run of zero groups shortened, and an
  // IPv4-mapped address ending in its dotted IPv4 ("::ffff:10.1.2.3").
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// Host-name resolution, an interface so that tests can say what a name resolves to.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses in the order the resolver gives them, or its error text.
  virtual oxv::Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t port) const = 0;
};

// The system's resolver (getaddrinfo); duplicates dropped, order kept.
const Resolver& system_resolver();

// OXVANTIS_WEB_ALLOW_PRIVATE trimmed and lower-cased is "1", "true", "yes" or "on"; read at every call.
bool allow_private_network();

// Success, or "web-private-address-blocked: <address>（…）" followed by a hint naming
// OXVANTIS_WEB_ALLOW_HOSTS=<host:port> (the admission of a URL names its own site there). Every address
// passes while private networks are allowed.
oxv::Status check_public_ip(const IpAddress& address);

// Whether the user named this URL's host in OXVANTIS_WEB_ALLOW_HOSTS: a comma-separated list of hosts
// ("intranet.example", "127.0.0.1", "[::1]"), each optionally with ":port" to name one site of that host
// only. A named host is exempt from the private name and address rules; nothing else about the URL is
// relaxed, and every other host keeps them. This is how one local or intranet site is opened without
// OXVANTIS_WEB_ALLOW_PRIVATE switching the rules off for every host. Read at every call.
bool host_allowed_by_setting(const oxv::url::Url& url);

// The syntactic admission, without network access. A local or internal name (localhost, *.localhost,
// *.local, *.internal) is refused with "web-private-host-blocked: <name>" and a hint naming the
// OXVANTIS_WEB_ALLOW_HOSTS=<name:port> entry that opens the site.
oxv::Result<oxv::url::Url> validate_public_url_candidate(std::string_view text);

struct AdmittedUrl {
  oxv::url::Url url;
  // The checked addresses of a domain host, in resolver order; empty for an address literal.
  std::vector<IpAddress> addresses;
};

// The candidate admission plus name resolution with every address checked.
oxv::Result<AdmittedUrl> admit_public_url(std::string_view text, const Resolver& resolver = system_resolver());
oxv::Result<oxv::url::Url> validate_public_url(std::string_view text, const Resolver& resolver = system_resolver());

// Same scheme, host text and port (the scheme's default where none is written).
bool same_origin(const oxv::url::Url& a, const oxv::url::Url& b);

// The link resolved against `base` when it is an http or https URL (fragment kept); none otherwise.
std::optional<std::string> resolve_http_link(const oxv::url::Url& base, std::string_view link);

// Lines split at "\n" (a "\r" before it belongs to the break), white-space runs made one space, ends
// trimmed, empty lines dropped, joined with "\n".
std::string normalize_text_lines(std::string_view text);

// An attribute such as width: the trimmed text as an unsigned 32-bit decimal with an optional "+".
std::optional<std::uint32_t> parse_dimension(std::optional<std::string_view> value);

}  // namespace web_research
