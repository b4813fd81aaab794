// What a file is, told by its content: magic bytes, the members of a ZIP container, or a look at the
// start of a text. Only a bounded head of the file is read (and a ZIP's central directory), so a huge
// or hostile file costs little.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/text.h"
#include "common/zip.h"
#include "converter/engines.h"

namespace converter::engines {
namespace {

// A larger file reaches the checks cut off at 64 KiB, perhaps inside a line, a string or a tag, so
// the scanners below must treat running out of text as "not recognised" and never read past the
// end.
constexpr std::size_t kHeadBytes = 64 * 1024;

// A text shorter than the prefix is no match: substr stops at the end of the text, and the lengths
// then differ.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The caller must make sure that b holds at least at + 4 bytes. Each byte goes through unsigned
// char first, or a byte of 0x80 and above could be sign-extended and spoil the higher bits. Bytes
// 00 00 27 0A give 9994.
uint32_t big_endian32(std::string_view b, std::size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Has the same precondition as big_endian32, with the lowest byte first: E8 03 00 00 gives 1000.
uint32_t little_endian32(std::string_view b, std::size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at]));
}

// Tests the fixed signatures in order, and the first match wins. An empty result means that none
// matched, and detect_format then tries the head as text. Every read at a fixed offset stands
// behind a size check in the same condition.
std::string magic_format(std::string_view head) {
  // The PDF marker may stand anywhere in the first 1024 bytes, since some files carry other bytes
  // before it.
  if (head.substr(0, 1024).find("%PDF-") != std::string_view::npos) return "pdf";
  if (starts_with(head, "\x89PNG\r\n\x1a\n")) return "png";
  if (starts_with(head, "\xFF\xD8\xFF")) return "jpeg";
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return "gif";
  if (head.size() >= 12 && starts_with(head, "RIFF") && head.substr(8, 4) == "WEBP") return "webp";
  // The explicit length keeps the zero byte in the prefix; built from the bare literal, the view
  // would end at that byte.
  if (starts_with(head, std::string_view("II*\0", 4)) || starts_with(head, std::string_view("MM\0*", 4))) return "tiff";
  if (head.size() >= 18 && starts_with(head, "BM")) {
    // "BM" alone is too common at the start of a text: the bitmap's info header has one of a few sizes.
    const uint32_t info = little_endian32(head, 14);
    if (info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124) return "bmp";
  }
  // GeoPackage is a SQLite database, told apart by the four-byte application id at offset 68.
  // Another SQLite file gets no format here, and the zero byte in its signature later makes is_csv
  // refuse it too.
  if (head.size() >= 72 && starts_with(head, std::string_view("SQLite format 3\0", 16))) {
    const std::string_view application = head.substr(68, 4);
    if (application == "GPKG" || application == "GP10" || application == "GP11") return "gpkg";
    return {};
  }
  // A shapefile header mixes byte orders: the file code at offset 0 is big-endian, the version at
  // offset 28 little-endian.
  if (head.size() >= 100 && big_endian32(head, 0) == 9994 && little_endian32(head, 28) == 1000) return "shp";
  if (starts_with(head, "{\\rtf")) return "rtf";
  return {};
}

// An OOXML package by its part folders, an ODF package by its "mimetype" member.
oxv::Result<std::string> zip_format(int fd) {
  oxv::zip::ReadOptions options;
  options.max_entries = 200000;
  // The reader gets a duplicate, because detect_format closes its own descriptor when it returns.
  const int copy = ::dup(fd);
  if (copy < 0) return oxv::fail(fmt::format("cannot read the file: {}", std::strerror(errno)));
  auto reader = oxv::zip::Reader::from_fd(copy, options);
  // A container that cannot be opened as a ZIP is an unknown format, not an error; only a failed
  // dup is reported as one.
  if (!reader) return std::string();
  if (auto mimetype = reader->find("mimetype")) {
    auto text = reader->read(*mimetype, 256);
    if (text) {
      static const std::map<std::string, std::string, std::less<>> kOdf = {
          {"application/vnd.oasis.opendocument.text", "odt"},
          {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
          {"application/vnd.oasis.opendocument.presentation", "odp"}};
      // The type is compared up to its first blank or line end, so a trailing newline does no
      // harm. An unlisted type falls through to the folder scan below.
      const auto found = kOdf.find(std::string_view(*text).substr(0, text->find_first_of(" \r\n")));
      if (found != kOdf.end()) return found->second;
    }
  }
  // The first entry under one of the three folders decides, in the order the reader lists them.
  for (const auto& entry : reader->entries()) {
    if (starts_with(entry.name, "word/")) return std::string("docx");
    if (starts_with(entry.name, "xl/")) return std::string("xlsx");
    if (starts_with(entry.name, "ppt/")) return std::string("pptx");
  }
  return std::string();
}

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  return text;
}

// Reads a JSON string at text[i] == '"'; returns its raw content and moves i past the closing quote.
std::optional<std::string_view> json_string(std::string_view text, std::size_t& i) {
  const std::size_t begin = ++i;
  for (; i < text.size(); ++i) {
    // Steps over the escaped character too, so \" does not end the string. A backslash as the last
    // character moves i past the end, which ends the loop with no result.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return text.substr(begin, i++ - begin);
    }
  }
  return std::nullopt;
}

// GeoJSON: an object whose own "type" member names a feature collection, a feature or a geometry. The
// scan walks the head without parsing it whole, so a large file is told by its start.
bool is_geojson(std::string_view text) {
  static const std::array<std::string_view, 9> kTypes = {"FeatureCollection", "Feature", "Point", "MultiPoint",
                                                          "LineString", "MultiLineString", "Polygon",
                                                          "MultiPolygon", "GeometryCollection"};
  // In {"crs":{"type":"name"},"type":"Feature"} the inner "type" is met at depth 2 and ignored;
  // the closing brace returns to depth 1, the comma expects a key again, and the outer "type"
  // decides.
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
      expect_key = c == '{';
      ++i;
    } else if (c == '}' || c == ']') {
      // The outermost object has ended without a "type" member of its own.
      if (--depth <= 0) return false;
      ++i;
    } else if (c == ',') {
      expect_key = depth == 1;
      ++i;
    } else if (c == '"') {
      const bool key = expect_key && depth == 1;
      // The next string is this key's value unless a comma comes first, so {"name":"type"} does
      // not take the value for a key.
      expect_key = false;
      auto name = json_string(text, i);
      if (!name) return false;
      if (!key || *name != "type") continue;
      std::string_view rest = skip_space(text.substr(i));
      if (rest.empty() || rest.front() != ':') return false;
      rest = skip_space(rest.substr(1));
      if (rest.empty() || rest.front() != '"') return false;
      // json_string counts from the start of rest, so it needs an index of its own. A value cut
      // off by the end of the head gives no match.
      std::size_t j = 0;
      auto value = json_string(rest, j);
      return value && std::find(kTypes.begin(), kTypes.end(), *value) != kTypes.end();
    } else {
      ++i;
    }
  }
  return false;
}

// The first element's local name of an XML or HTML text, lower-cased, with a doctype's name as
// "!doctype <name>".
std::string first_markup(std::string_view text) {
  // Each round drops one prolog item and looks again. The longer openings are tested first,
  // because "<!--" also starts with "<!" and a comment may hold a ">" before its end.
  while (true) {
    text = skip_space(text);
    if (starts_with(text, "<?")) {
      const auto end = text.find("?>");
      if (end == std::string_view::npos) return {};
      text.remove_prefix(end + 2);
    } else if (starts_with(text, "<!--")) {
      const auto end = text.find("-->");
      if (end == std::string_view::npos) return {};
      text.remove_prefix(end + 3);
    } else if (starts_with(text, "<!")) {
      std::string doctype = oxv::text::ascii_lower(text.substr(0, 20));
      if (starts_with(doctype, "<!doctype html")) return "!doctype html";
      const auto end = text.find('>');
      if (end == std::string_view::npos) return {};
      text.remove_prefix(end + 1);
    } else if (starts_with(text, "<")) {
      std::size_t end = 1;
      while (end < text.size() && text[end] != '>' && text[end] != '/' && text[end] != ' ' && text[end] != '\t' &&
             text[end] != '\r' && text[end] != '\n') {
        ++end;
      }
      std::string name = oxv::text::ascii_lower(text.substr(1, end - 1));
      // Drops a namespace prefix, so <k:kml> gives "kml".
      if (const auto colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
      return name;
    } else {
      return {};
    }
  }
}

// Splits one line on `separator`, honouring double quotes; the number of fields.
std::size_t field_count(std::string_view line, char separator) {
  std::size_t fields = 1;
  bool quoted = false;
  for (const char c : line) {
    // A doubled quote inside a quoted field toggles twice and leaves the state unchanged. The line
    // a,"b,c",d has 3 fields, and an empty line has 1.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      ++fields;
    }
  }
  return fields;
}

// A text whose lines split on one separator into the same number (two or more) of columns.
bool is_csv(std::string_view text, bool whole_file) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> lines;
  // Fifty non-empty lines are enough to judge by; blank lines are dropped and do not count as
  // one-column rows.
  while (!text.empty() && lines.size() < 50) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      if (whole_file) lines.push_back(text);  // a cut-off last line of the head says nothing
      break;
    }
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2) return false;
  // For the lines "a;b" and "1;2" the comma gives one column and is passed over, then the
  // semicolon gives 2 on both lines and the text is accepted.
  for (const char separator : {',', ';', '\t', '|'}) {
    const std::size_t columns = field_count(lines.front(), separator);
    if (columns < 2) continue;
    if (std::all_of(lines.begin(), lines.end(), [&](std::string_view l) { return field_count(l, separator) == columns; })) {
      return true;
    }
  }
  return false;
}

std::string text_format(std::string_view head, bool whole_file) {
  std::string_view text = head;
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string_view start = skip_space(text);
  // A leading "{" settles the matter: the text is GeoJSON or unknown, and is not tried as CSV.
  if (starts_with(start, "{")) return is_geojson(start) ? "geojson" : "";
  if (starts_with(start, "<")) {
    const std::string root = first_markup(start);
    if (root == "kml") return "kml";
    if (root == "gpx") return "gpx";
    if (root == "html" || root == "!doctype html") return "html";
    // Catches HTML that opens with some other element, by looking for <html or <body in the first
    // 4096 characters.
    const std::string lowered = oxv::text::ascii_lower(start.substr(0, 4096));
    if (lowered.find("<html") != std::string::npos || lowered.find("<body") != std::string::npos) return "html";
    return {};
  }
  // Gets the text with its leading white space, since a tab at the start of a line marks an empty
  // first column.
  return is_csv(text, whole_file) ? "csv" : "";
}

}  // namespace

// An empty string is a successful answer meaning "unknown format"; errors are kept for files that
// cannot be opened or read, links and things that are not regular files.
oxv::Result<std::string> detect_format(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP. O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer, which the S_ISREG check then refuses.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return oxv::fail(fmt::format("{} is a symbolic link", file.string()));
    return oxv::fail(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return oxv::fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return oxv::fail(fmt::format("{} is not a regular file", file.string()));

  std::string head(std::min<std::size_t>(kHeadBytes, static_cast<std::size_t>(info.st_size)), '\0');
  std::size_t got = 0;
  // pread may return less than asked or be interrupted, so the loop goes on until the head is
  // full. A file that shrank meanwhile ends it early, and the resize drops the unread zero bytes.
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oxv::fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);

  // The second signature is the end record that an empty archive starts with.
  if (starts_with(head, "PK\x03\x04") || starts_with(head, "PK\x05\x06")) return zip_format(fd);
  if (std::string magic = magic_format(head); !magic.empty()) return magic;
  // For a file of 100000 bytes the head holds 65536, so whole_file is false and is_csv ignores a
  // last line without a newline.
  return text_format(head, static_cast<uint64_t>(info.st_size) <= head.size());
}

std::string format_of_extension(const std::filesystem::path& file) {
  static const std::map<std::string, std::string, std::less<>> kExtensions = {
      {"pdf", "pdf"},   {"docx", "docx"},   {"xlsx", "xlsx"},       {"pptx", "pptx"}, {"odt", "odt"},
      {"ods", "ods"},   {"odp", "odp"},     {"rtf", "rtf"},         {"html", "html"}, {"htm", "html"},
      {"csv", "csv"},   {"geojson", "geojson"}, {"json", "geojson"}, {"kml", "kml"},  {"gpx", "gpx"},
      {"gpkg", "gpkg"}, {"shp", "shp"},     {"png", "png"},         {"jpg", "jpeg"},  {"jpeg", "jpeg"},
      {"webp", "webp"}, {"tif", "tiff"},    {"tiff", "tiff"},       {"gif", "gif"},   {"bmp", "bmp"}};
  // Only the last extension counts and it keeps its dot: "Map.TIF" gives ".TIF", looked up as
  // "tif" and answered "tiff". A name ending in a bare dot has nothing to look up.
  std::string extension = file.extension().string();
  if (extension.size() < 2) return {};
  const auto found = kExtensions.find(oxv::text::ascii_lower(extension.substr(1)));
  return found == kExtensions.end() ? std::string() : found->second;
}

}  // namespace converter::engines
