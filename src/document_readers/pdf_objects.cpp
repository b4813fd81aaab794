#include "document_readers/pdf_objects.h"

#include <zlib.h>

#include <algorithm>

#include "common/text.h"

namespace agent::tools::document {
namespace {

// Tokens are split at Unicode white space of the bytes read as UTF-8. Every token this reader compares
// is ASCII, and invalid bytes never hide an ASCII byte, so tokens can stay views of the raw bytes.
class PdfTokenReader {
 public:
  explicit PdfTokenReader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::string_view> next() {
    skip_white_space();
    if (pos_ >= bytes_.size()) return std::nullopt;
    const std::size_t begin = pos_;
    while (pos_ < bytes_.size()) {
      const auto ch = oxv::text::char_at(bytes_, pos_);
      if (oxv::text::is_white_space(ch.c)) break;
      pos_ += ch.len;
    }
    return bytes_.substr(begin, pos_ - begin);
  }

  void skip_white_space() {
    while (pos_ < bytes_.size()) {
      const auto ch = oxv::text::char_at(bytes_, pos_);
      if (!oxv::text::is_white_space(ch.c)) break;
      pos_ += ch.len;
    }
  }

  std::size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Length of the Unicode white-space character that ends at `end` in `bytes[floor, end)`, or 0. A valid
// sequence at the end of the bytes reads as itself whatever comes before it, so looking back is safe.
std::size_t pdf_white_space_ending_at(std::string_view bytes, std::size_t floor, std::size_t end) {
  for (std::size_t len = 1; len <= 3; ++len) {
    if (end < floor + len) break;
    const std::string_view piece = bytes.substr(end - len, len);
    if (!oxv::text::is_valid_utf8(piece)) continue;
    const auto ch = oxv::text::char_at(piece, 0);
    if (ch.len == len) return oxv::text::is_white_space(ch.c) ? len : 0;
  }
  return 0;
}

// The last token of `bytes[floor, end)`: its start, or none when only white space is there.
std::optional<std::pair<std::size_t, std::size_t>> last_pdf_token(std::string_view bytes, std::size_t floor,
                                                              std::size_t end) {
  while (end > floor) {
    const std::size_t ws = pdf_white_space_ending_at(bytes, floor, end);
    if (ws == 0) break;
    end -= ws;
  }
  if (end == floor) return std::nullopt;
  std::size_t begin = end;
  while (begin > floor && pdf_white_space_ending_at(bytes, floor, begin) == 0) --begin;
  return std::pair{begin, end};
}

// Whether the bytes before " obj" (from `floor` to `end`) end in an object number and "0".
bool pdf_ends_in_object_header(std::string_view bytes, std::size_t floor, std::size_t end) {
  const auto generation = last_pdf_token(bytes, floor, end);
  if (!generation || bytes.substr(generation->first, generation->second - generation->first) != "0") {
    return false;
  }
  const auto number = last_pdf_token(bytes, floor, generation->first);
  if (!number) return false;
  return parse_pdf_u32(bytes.substr(number->first, number->second - number->first)).has_value();
}

// Inflates a zlib stream to its end; none on any error, on data that stops short, or past `limit` bytes.
std::optional<std::string> inflate_pdf_stream(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t fed = 0;
  char buffer[64 * 1024];
  std::optional<std::string> result;
  for (;;) {
    if (z.avail_in == 0 && fed < data.size()) {
      const std::size_t chunk = std::min<std::size_t>(data.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      z.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - z.avail_out;
    if (out.size() + produced > limit) break;
    out.append(buffer, produced);
    if (rc == Z_STREAM_END) {
      result = std::move(out);
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == data.size()) break;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  return result;
}

}  // namespace

std::optional<uint32_t> parse_pdf_u32(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty() || token.size() > 10) {
    // Leading zeros may make a long token still fit.
    while (token.size() > 10 && token.front() == '0') token.remove_prefix(1);
    if (token.empty() || token.size() > 10) return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<std::size_t> find_bytes(std::string_view slice, std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  const std::size_t at = slice.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::string_view> pdf_object_body(std::string_view slice, uint32_t object_number) {
  const std::string header = std::to_string(object_number) + " 0 obj";
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = slice.find(header, from);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || slice[at - 1] < '0' || slice[at - 1] > '9') {
      const std::string_view after = slice.substr(at + header.size());
      const std::size_t end = after.find("endobj");
      if (end == std::string_view::npos) return std::nullopt;
      return after.substr(0, end);
    }
    from = at + 1;
  }
}

std::optional<uint32_t> pdf_reference_after(std::string_view slice, std::string_view key) {
  const auto at = find_bytes(slice, key);
  if (!at) return std::nullopt;
  PdfTokenReader tokens(slice.substr(*at + key.size()));
  const auto number = tokens.next();
  const auto generation = tokens.next();
  const auto r = tokens.next();
  if (!number || !generation || !r) return std::nullopt;
  const auto n = parse_pdf_u32(*number);
  const auto g = parse_pdf_u32(*generation);
  if (!n || !g || *g != 0 || *r != "R") return std::nullopt;
  return n;
}

std::vector<uint32_t> pdf_reference_array_after(std::string_view slice, std::string_view key) {
  std::vector<uint32_t> numbers;
  const auto at = find_bytes(slice, key);
  if (!at) return numbers;
  std::string_view rest = slice.substr(*at + key.size());
  PdfTokenReader lead(rest);
  lead.skip_white_space();
  rest.remove_prefix(lead.position());
  if (!rest.starts_with('[')) {
    if (auto single = pdf_reference_after(slice, key)) numbers.push_back(*single);
    return numbers;
  }
  rest.remove_prefix(1);
  rest = rest.substr(0, rest.find(']'));
  PdfTokenReader tokens(rest);
  for (;;) {
    const auto number = tokens.next();
    const auto generation = tokens.next();
    const auto r = tokens.next();
    if (!r) break;
    const auto n = parse_pdf_u32(*number);
    if (n && *generation == "0" && *r == "R") numbers.push_back(*n);
  }
  return numbers;
}

std::optional<std::string> pdf_stream_bytes(std::string_view body) {
  PdfInflateBudget budget;
  return pdf_stream_bytes(body, budget);
}

std::optional<std::string> pdf_stream_bytes(std::string_view body, PdfInflateBudget& budget) {
  const std::size_t keyword = body.find("stream");
  if (keyword == std::string_view::npos) return std::nullopt;
  std::string_view data = body.substr(keyword + 6);
  if (data.starts_with("\r\n")) {
    data.remove_prefix(2);
  } else if (data.starts_with('\n')) {
    data.remove_prefix(1);
  }
  const std::size_t end = data.find("endstream");
  if (end == std::string_view::npos) return std::nullopt;
  data = data.substr(0, end);
  const std::string dictionary = oxv::text::ascii_lower(body.substr(0, keyword));
  if (dictionary.find("/filter") != std::string::npos && dictionary.find("flatedecode") != std::string::npos) {
    const std::size_t limit = std::min(kPdfInflateStreamLimit, budget.remaining);
    if (auto inflated = inflate_pdf_stream(data, limit)) {
      budget.remaining -= inflated->size();
      return inflated;
    }
  }
  return std::string(data);
}

PdfStreams scan_pdf_streams(std::string_view file) {
  PdfStreams streams;
  PdfInflateBudget budget;
  std::size_t rest = 0;
  while (rest < file.size()) {
    const std::size_t at = file.find(" obj", rest);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 4;
    if (!pdf_ends_in_object_header(file, rest, at)) {
      rest = after;
      continue;
    }
    const std::size_t endobj = file.find("endobj", after);
    const std::size_t body_end = endobj == std::string_view::npos ? file.size() : endobj + 6;
    auto data = pdf_stream_bytes(file.substr(after, body_end - after), budget);
    rest = body_end;
    if (!data || data->empty()) continue;
    // A CMap is recognised by ASCII keywords, which invalid bytes never hide.
    if (data->find("beginbfchar") != std::string::npos || data->find("beginbfrange") != std::string::npos) {
      streams.cmap_texts.push_back(oxv::text::to_valid_utf8(*data));
    } else {
      streams.content_streams.push_back(std::move(*data));
    }
  }
  return streams;
}

}  // namespace agent::tools::document
