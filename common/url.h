// A URL parser after the WHATWG URL Standard for the part of it the system meets: http and https (and
// the other special schemes) in full — host classification (domain, IPv4 in all its shorthand and
// hexadecimal forms, IPv6), IDNA of domains, percent-encoding, dot segments, default ports, relative
// resolution — while other schemes are parsed far enough to know their scheme, host and path.
// The HTTP client, web research (URL admission, redirects, links), prompt URL extraction and credential
// masking call it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oxv::url {

enum class HostKind {
  none,    // no host at all (mailto:x, data:...)
  empty,   // an empty host (file:///x)
  domain,  // an ASCII domain name, lower-cased and IDNA-encoded
  ipv4,
  ipv6,
  opaque,  // the host of a non-special URL, kept as written (percent-encoded)
};

struct Host {
  HostKind kind = HostKind::none;
  // The serialised host: the domain, dotted IPv4, or IPv6 in brackets ("[::1]").
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

// The IPv6 address in its WHATWG serialisation, without brackets ("::ffff:a01:203").
std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces);
std::string ipv4_text(std::uint32_t address);

// 80, 443, 21, 80 (ws), 443 (wss) for the special schemes that have one; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

class Url {
 public:
  // An absolute URL, or `input` resolved against `base`. Errors (plain English): "relative URL without
  // a base", "relative URL with a cannot-be-a-base base", "empty host", "invalid port number",
  // "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
  // "invalid international domain name".
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // Lower-case, without the ":".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const { return is_special_scheme(scheme_); }
  // Percent-encoded as the serialisation writes them.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // True when the user part held a ":" — a password, possibly empty ("https://u:@host").
  bool has_password() const { return has_password_; }
  // A non-empty user name or any password, even an empty one.
  bool has_credentials() const { return !username_.empty() || has_password_; }

  const Host& host() const { return host_; }
  bool has_host() const { return host_.kind != HostKind::none; }
  // The port written in the URL, none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const { return port_ ? port_ : default_port(scheme_); }

  // The serialised path ("/a/b", or the opaque path of "mailto:x").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole serialisation.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other URL.
  std::string origin() const;

  // The same URL without user name and password.
  Url without_credentials() const;
  Url without_fragment() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  bool has_password_ = false;
  Host host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;                 // the path when opaque
  std::vector<std::string> segments_;  // the path otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Same scheme, same host text and the same port, counting the scheme's default where none is written.
bool same_origin(const Url& a, const Url& b);

// Percent-decoding of every valid "%XX" (others are kept as they are); bytes, not checked as UTF-8.
std::string percent_decode(std::string_view text);

// Whether `url` is `base` followed by a path that, read the way a server reads it (percent-escapes
// decoded, "\" taken as "/"; query and fragment left out), has no ".." segment, so it stays below the
// base's folder. For the trusted-prefix checks of download URLs: "<base>..%2fx" starts with the base's
// text but names a file beside it. A base that does not end in "/" must be followed by "/".
bool stays_under(std::string_view url, std::string_view base);

}  // namespace oxv::url
