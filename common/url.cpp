/*
 * Parses URLs into normalised parts, writes them back, and answers questions about origin and
 * folder. The parser cleans the input, looks for a scheme and picks one of three routes: authority
 * and path, a reference resolved against a base, or an opaque path. Each route passes the Url
 * along by value together with the text still unread, and finishes with query and fragment. Parts
 * are percent-encoded and hosts brought to one spelling as they are stored, so writing a URL out
 * is plain joining. The scheme must be set first, because whether it is special decides how
 * slashes, hosts and queries are read.
 */
#include "common/url.h"

#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/text.h"

namespace oxv::url {
namespace {

// ---- Percent-encode sets -------------------------------------------------------------------------

enum class UrlEncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The percent sign is in no set, so escapes already in the input are kept and encoding a stored
// part again changes nothing.
bool url_in_set(unsigned char c, UrlEncodeSet set) {
  // Control characters, DEL and every byte of multi-byte UTF-8 are escaped whatever the set:
  // U+00E9 becomes %C3%A9.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case UrlEncodeSet::c0_control:
      return false;
    case UrlEncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case UrlEncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case UrlEncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case UrlEncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case UrlEncodeSet::userinfo:
      // The range from "[" to "^" also takes in the backslash and "]".
      return url_in_set(c, UrlEncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void url_encode_into(std::string& out, std::string_view text, UrlEncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (url_in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string url_encode(std::string_view text, UrlEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  url_encode_into(out, text, set);
  return out;
}

bool url_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_is_digit(char c) { return c >= '0' && c <= '9'; }

bool url_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool url_forbidden_domain_char(unsigned char c) {
  // Stricter than for opaque hosts: "%" is refused here because the name has been decoded already,
  // so one that remains is no escape.
  return url_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----------------------------------------------------------------------------------------

// One part of an IPv4 text: decimal, octal with a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> url_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Reached by "0x" with no digits, which counts as zero. A lone "0" keeps its digit and is read
  // as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = oxv::text::hex_digit_value(c);
    // The digit helper accepts a to f for any radix, so this test is what refuses "1a" in decimal
    // and "08" in octal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Anything this large is already out of range; stop before the arithmetic wraps.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// The dot-separated labels of a host, empty ones included.
std::vector<std::string_view> url_split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    // An empty host still gives one empty label, so callers may use back() without a check.
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool url_ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = url_split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." still ends in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even if they make a bad number: "a.09" goes to the IPv4 parser and is
  // refused there, rather than passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), url_is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return oxv::text::hex_digit_value(c) >= 0; });
  return false;
}

// Accepts one to four parts, where the last one fills all the bytes that the others leave. "127.1"
// has the parts 127 and 1, and gives 0x7F000001, that is 127.0.0.1.
Result<std::uint32_t> url_parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = url_split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = url_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // With two parts the last may use 24 bits, with four only 8. With a single part the limit is
  // 2^32, hence the 64-bit shift.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // Part 0 goes to the top byte, part 1 to the next: shifts of 24, 16 and 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// ---- IPv6 ----------------------------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> url_parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // Index of the piece just after the "::", or -1 while none has been seen.
  int compress = -1;
  std::size_t i = 0;
  // Gives -1 past the end, so the code can look ahead without bounds checks and still tell the end
  // from a zero byte.
  const auto at = [&](std::size_t k) -> int { return k < input.size() ? static_cast<unsigned char>(input[k]) : -1; };
  const auto invalid = [] { return fail("invalid IPv6 address"); };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return invalid();
    i += 2;
    // The piece is stepped over and left zero, so "::" stands for at least one piece.
    compress = ++piece;
  }
  while (at(i) != -1) {
    if (piece == 8) return invalid();
    if (at(i) == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (compress != -1) return invalid();
      ++i;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(i) != -1 && oxv::text::hex_digit_value(static_cast<char>(at(i))) >= 0) {
      value = value * 16 + oxv::text::hex_digit_value(static_cast<char>(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return invalid();
      // The digits were read as hexadecimal, but turn out to begin a dotted IPv4 tail, so they are
      // read again as decimal.
      i -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (at(i) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) ++i;
          else return invalid();
        }
        if (!url_is_digit(static_cast<char>(at(i)))) return invalid();
        while (at(i) != -1 && url_is_digit(static_cast<char>(at(i)))) {
          int number = at(i) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return invalid();
          else ipv4_piece = ipv4_piece * 10 + number;
          // Checked after each digit, which also keeps the number small however many digits
          // follow.
          if (ipv4_piece > 255) return invalid();
          ++i;
        }
        // Two decimal numbers share one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // The tail must have all four numbers; the short forms of a plain IPv4 host are refused
      // here.
      if (numbers_seen != 4) return invalid();
      break;
    } else if (at(i) == ':') {
      ++i;
      // A single colon must be followed by something, so "1:" fails. After "1::" the second colon
      // is still there and is handled at the top of the loop.
      if (at(i) == -1) return invalid();
    } else if (at(i) != -1) {
      return invalid();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The pieces read after the "::" move to the end, last one first. For "::1", compress is 1 and
    // piece is 2, so one swap takes the 1 from index 1 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

// ---- Hosts ---------------------------------------------------------------------------------------

Result<std::string> url_domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return oxv::text::ascii_lower(domain);
  char* output = nullptr;
  // Nontransitional processing keeps letters such as the German sharp s instead of turning them
  // into "ss". The input is brought to NFC first.
  const int rc = idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || !output) {
    if (output) idn2_free(output);
    return fail("invalid international domain name");
  }
  std::string result = oxv::text::ascii_lower(output);
  // The library allocated the text, so it is released with the library's own call once it has been
  // copied.
  idn2_free(output);
  return result;
}

// Settles the kind of host in a fixed order: brackets, opaque, IPv4, domain. The text is rebuilt
// from the parsed address, so different spellings of one address give equal hosts.
Result<Host> url_parse_host(std::string_view input, bool special) {
  Host host;
  if (input.starts_with('[')) {
    // A lone "[" fails here too, so the length below can't wrap.
    if (!input.ends_with(']')) return fail("invalid IPv6 address");
    OXV_TRY(host.ipv6, url_parse_ipv6(input.substr(1, input.size() - 2)));
    host.kind = HostKind::ipv6;
    host.text = "[" + ipv6_text(host.ipv6) + "]";
    return host;
  }
  if (!special) {
    for (unsigned char c : input)
      if (url_forbidden_host_char(c)) return fail("invalid domain character");
    host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    // Hosts of other schemes are neither decoded nor lower-cased; only control and non-ASCII bytes
    // are escaped.
    host.text = url_encode(input, UrlEncodeSet::c0_control);
    return host;
  }
  // Decoding may yield bytes that are no valid UTF-8, and they are repaired before the name is
  // converted.
  std::string decoded = oxv::text::to_valid_utf8(percent_decode(input));
  OXV_TRY(std::string ascii, url_domain_to_ascii(decoded));
  if (ascii.empty()) return fail("empty host");
  for (unsigned char c : ascii)
    if (url_forbidden_domain_char(c)) return fail("invalid domain character");
  if (url_ends_in_number(ascii)) {
    OXV_TRY(host.ipv4, url_parse_ipv4(ascii));
    host.kind = HostKind::ipv4;
    host.text = ipv4_text(host.ipv4);
    return host;
  }
  host.kind = HostKind::domain;
  host.text = std::move(ascii);
  return host;
}

// ---- Paths ---------------------------------------------------------------------------------------

bool url_single_dot(std::string_view s) { return s == "." || oxv::text::equal_ignoring_ascii_case(s, "%2e"); }
// The escaped spellings count as dots too; otherwise "%2e%2e" would be stored as an ordinary
// segment.
bool url_double_dot(std::string_view s) {
  return s == ".." || oxv::text::equal_ignoring_ascii_case(s, ".%2e") ||
         oxv::text::equal_ignoring_ascii_case(s, "%2e.") || oxv::text::equal_ignoring_ascii_case(s, "%2e%2e");
}

// Appends the segments of `path` (without its leading slash) to `segments`, folding dot segments.
void url_push_path(std::vector<std::string>& segments, std::string_view path, bool special) {
  // Each round takes one segment, and a path that ends in a slash yields a final empty one. An
  // empty path therefore adds a single empty segment, which is written as "/".
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && !(path[end] == '/' || (special && path[end] == '\\'))) ++end;
    const bool last = end >= path.size();
    std::string_view token = path.substr(start, end - start);
    if (url_double_dot(token)) {
      // A ".." at the root has nothing to remove and is dropped.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end names a folder, so an empty segment keeps the closing slash:
      // "a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (url_single_dot(token)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(url_encode(token, UrlEncodeSet::path));
    }
    if (last) break;
    start = end + 1;
  }
}

}  // namespace

// ---- Parser ---------------------------------------------------------------------------------------

class UrlParser {
 public:
  // The text is cleaned into a local string that the later steps only view. What they store in the
  // Url are copies, so nothing refers to it after the return. The base may be null.
  static Result<Url> parse(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
      if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    std::string_view rest = input;
    if (auto colon = scheme_end(rest)) {
      url.scheme_ = oxv::text::ascii_lower(rest.substr(0, *colon));
      rest.remove_prefix(*colon + 1);
      const bool special = url.is_special();
      if (url.scheme_ == "file") return parse_file(std::move(url), rest, base);
      if (special) {
        // "http:foo" and "http:/foo" are relative to a base of the same scheme; "http://" never is.
        if (base && base->scheme_ == url.scheme_ && !rest.starts_with("//"))
          return parse_relative(std::move(url), rest, *base);
        while (starts_with_slash(rest, true)) rest.remove_prefix(1);
        return parse_authority_and_rest(std::move(url), rest);
      }
      if (rest.starts_with("//")) return parse_authority_and_rest(std::move(url), rest.substr(2));
      if (rest.starts_with('/')) {
        url.host_.kind = HostKind::none;
        return parse_path_query_fragment(std::move(url), rest);
      }
      // As in "mailto:someone": what follows the scheme is kept as one text and not split into
      // segments.
      url.opaque_path_ = true;
      return parse_opaque(std::move(url), rest);
    }
    if (!base) return fail("relative URL without a base");
    if (base->opaque_path_) {
      // An opaque path has no folders to resolve against, so only a new fragment can be applied to
      // such a base.
      if (!rest.starts_with('#')) return fail("relative URL with a cannot-be-a-base base");
      Url out = *base;
      out.fragment_ = url_encode(rest.substr(1), UrlEncodeSet::fragment);
      return out;
    }
    url.scheme_ = base->scheme_;
    if (url.scheme_ == "file") return parse_file(std::move(url), rest, base);
    return parse_relative(std::move(url), rest, *base);
  }

 private:
  // Returns the index of the colon that ends the scheme. Any other character first means there is
  // none: "a/b:c" stops at the slash and is read as a relative path.
  static std::optional<std::size_t> scheme_end(std::string_view s) {
    if (s.empty() || !url_is_alpha(s[0])) return std::nullopt;
    for (std::size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == ':') return i;
      if (!(url_is_alpha(c) || url_is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    return std::nullopt;
  }

  static bool starts_with_slash(std::string_view s, bool special) {
    // A backslash counts as a slash for special schemes alone.
    return !s.empty() && (s[0] == '/' || (special && s[0] == '\\'));
  }

  static Result<Url> parse_relative(Url url, std::string_view rest, const Url& base) {
    const bool special = url.is_special();
    if (starts_with_slash(rest, special)) {
      // Two slashes bring a new authority, so nothing but the scheme comes from the base.
      if (rest.size() >= 2 && starts_with_slash(rest.substr(1), special)) {
        rest.remove_prefix(2);
        if (special)
          while (starts_with_slash(rest, true)) rest.remove_prefix(1);
        return parse_authority_and_rest(std::move(url), rest);
      }
      copy_authority(url, base);
      return parse_path_query_fragment(std::move(url), rest);
    }
    copy_authority(url, base);
    if (rest.empty() || rest[0] == '?' || rest[0] == '#') {
      url.segments_ = base.segments_;
      if (rest.empty()) {
        // An empty reference keeps the base's path and query but not its fragment.
        url.query_ = base.query_;
        return url;
      }
      if (rest[0] == '#') {
        url.query_ = base.query_;
        url.fragment_ = url_encode(rest.substr(1), UrlEncodeSet::fragment);
        return url;
      }
      return parse_query_fragment(std::move(url), rest);
    }
    url.segments_ = base.segments_;
    // The base's last segment is its file name and gives way to the new path: "c" against "/a/b"
    // gives "/a/c".
    if (!url.segments_.empty()) url.segments_.pop_back();
    const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    url_push_path(url.segments_, rest.substr(0, path_end), special);
    return parse_query_fragment(std::move(url), rest.substr(path_end));
  }

  // Takes everything between the scheme and the path. Callers decide for themselves whether the
  // path and query come along.
  static void copy_authority(Url& url, const Url& base) {
    url.username_ = base.username_;
    url.password_ = base.password_;
    url.has_password_ = base.has_password_;
    url.host_ = base.host_;
    url.port_ = base.port_;
  }

  static Result<Url> parse_authority_and_rest(Url url, std::string_view rest) {
    const bool special = url.is_special();
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
           !(special && rest[end] == '\\'))
      ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last "@" ends the credentials, so in "a@b@host" the user name is "a@b", stored as
    // "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      // The first colon divides name and password; later ones belong to the password and are
      // escaped. Without a colon the whole text is the name.
      auto colon = userinfo.find(':');
      url.username_ = url_encode(userinfo.substr(0, colon), UrlEncodeSet::userinfo);
      if (colon != std::string_view::npos) {
        url.has_password_ = true;
        url.password_ = url_encode(userinfo.substr(colon + 1), UrlEncodeSet::userinfo);
      }
    }

    // The port starts at the last ":" outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    // Colons inside brackets belong to an IPv6 address, as in "[::1]:8080".
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      else if (authority[i] == ']') in_brackets = false;
      else if (authority[i] == ':' && !in_brackets) {
        // The scan ends at the first such colon. For "a:1:2" the port text is "1:2", which the
        // digit test below refuses.
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        break;
      }
    }
    if (host_text.empty()) {
      if (special || url.has_credentials() || port_text) return fail("empty host");
      url.host_.kind = HostKind::empty;
    } else {
      OXV_TRY(url.host_, url_parse_host(host_text, special));
    }
    // A colon with nothing after it is accepted and means no port.
    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!url_is_digit(c)) return fail("invalid port number");
        port = port * 10 + (c - '0');
        // Tested inside the loop, so the sum can't overflow however many digits there are.
        if (port > 65535) return fail("invalid port number");
      }
      if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
    }
    return parse_path_query_fragment(std::move(url), rest);
  }

  static Result<Url> parse_path_query_fragment(Url url, std::string_view rest) {
    const bool special = url.is_special();
    const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    std::string_view path = rest.substr(0, path_end);
    if (starts_with_slash(path, special)) {
      // The leading slash is dropped because each stored segment stands for a slash and the text
      // after it.
      url_push_path(url.segments_, path.substr(1), special);
    } else if (!path.empty()) {
      url_push_path(url.segments_, path, special);
    } else if (special) {
      url.segments_.emplace_back();
    }
    return parse_query_fragment(std::move(url), rest.substr(path_end));
  }

  static Result<Url> parse_query_fragment(Url url, std::string_view rest) {
    const auto hash = rest.find('#');
    if (rest.starts_with('?')) {
      // The hash was found first, so a "?" after it stays in the fragment. For "?a#b" the hash is
      // at 2 and the query has length 1. A bare "?" stores an empty query, which is not the same
      // as none.
      std::string_view query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
      url.query_ = url_encode(query, url.is_special() ? UrlEncodeSet::special_query : UrlEncodeSet::query);
    }
    if (hash != std::string_view::npos) url.fragment_ = url_encode(rest.substr(hash + 1), UrlEncodeSet::fragment);
    return url;
  }

  static Result<Url> parse_opaque(Url url, std::string_view rest) {
    const std::size_t end = std::min(rest.find_first_of("?#"), rest.size());
    url.opaque_ = url_encode(rest.substr(0, end), UrlEncodeSet::c0_control);
    return parse_query_fragment(std::move(url), rest.substr(end));
  }

  // File URLs are parsed only far enough to be recognised: host after "//" ("localhost" counts as
  // none), then the path; drive-letter quirks are not reproduced.
  static Result<Url> parse_file(Url url, std::string_view rest, const Url* base) {
    // The starting value for file URLs, so that they are written with "//" even when no host was
    // given.
    url.host_.kind = HostKind::empty;
    if (rest.size() >= 2 && starts_with_slash(rest, true) && starts_with_slash(rest.substr(1), true)) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') ++end;
      std::string_view host_text = rest.substr(0, end);
      rest.remove_prefix(end);
      if (!host_text.empty()) {
        OXV_TRY(url.host_, url_parse_host(host_text, true));
        if (url.host_.text == "localhost") url.host_ = Host{HostKind::empty, "", 0, {}};
      }
      return parse_path_query_fragment(std::move(url), rest);
    }
    if (base && base->scheme_ == "file" && !starts_with_slash(rest, true)) return parse_relative(std::move(url), rest, *base);
    return parse_path_query_fragment(std::move(url), rest);
  }
};

// ---- Url -----------------------------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::parse(input, base); }

// Without segments the result is empty, and a last empty segment gives the closing slash.
std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_.kind != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_.text;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "web+x:/.//p" from reading back with "p" as its host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_.text;
    // A stored port is never the default one, so it appears just where an origin needs it.
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  // File URLs and unknown schemes have no origin of their own and get the text that browsers use
  // for an opaque one. Two such results being equal says nothing about the URLs.
  return "null";
}

Url Url::without_credentials() const {
  // The change is made on a copy; the URL itself stays as it is.
  Url copy = *this;
  copy.username_.clear();
  copy.password_.clear();
  copy.has_password_ = false;
  return copy;
}

Url Url::without_fragment() const {
  Url copy = *this;
  copy.fragment_.reset();
  return copy;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host().kind == b.host().kind && a.host().text == b.host().text &&
         a.port_or_default() == b.port_or_default();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // This includes "file", which is special but has no port.
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Makes a single pass, so "%2541" becomes "%41" and no further. A percent sign without two
// hexadecimal digits after it is kept as it is. The result may hold any byte, zero and broken
// UTF-8 included.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && oxv::text::hex_digit_value(text[i + 1]) >= 0 &&
        oxv::text::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(oxv::text::hex_digit_value(text[i + 1]) * 16 + oxv::text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool stays_under(std::string_view url, std::string_view base) {
  // A plain comparison of text: neither side is normalised, so a different case or an added
  // default port makes it fail.
  if (base.empty() || !url.starts_with(base)) return false;
  std::string_view rest = url.substr(base.size());
  // The query and fragment name no folder, so dots in them don't count.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!base.ends_with('/')) {
    if (rest.empty()) return true;
    if (rest.front() != '/') return false;
  }
  // Decoded once, as the server decodes; an escaped "/" or "\" then separates segments like a plain one.
  const std::string path = percent_decode(rest);
  // No ".." at all: below a trusted base one only serves to climb, and which folder it lands in would
  // depend on how the server merges the segments before it.
  std::size_t start = 0;
  // The bound lets a last segment that is empty be looked at; start then passes the size and the
  // loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_length = 1;
  // Starting from a length of 1 leaves a single zero piece written out, and the strict comparison
  // keeps the first of two equal runs.
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  // A piece has at most four hexadecimal digits, so the conversion can't run out of room.
  char buffer[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before has already written its colon, so one more completes the "::". Only at
      // the very start are both needed.
      out += i == 0 ? "::" : ":";
      // One less than the run, as the loop's own step adds the last.
      i += best_length - 1;
      continue;
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, pieces[i], 16);
    out.append(buffer, end);
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace oxv::url
