#include "document_readers/pdf_objects.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "agent_records/cancel.h"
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

// The object number when the bytes before " obj" (from `floor` to `end`) end in one and "0".
std::optional<uint32_t> pdf_ends_in_object_header(std::string_view bytes, std::size_t floor, std::size_t end) {
  const auto generation = last_pdf_token(bytes, floor, end);
  if (!generation || bytes.substr(generation->first, generation->second - generation->first) != "0") {
    return std::nullopt;
  }
  const auto number = last_pdf_token(bytes, floor, generation->first);
  if (!number) return std::nullopt;
  return parse_pdf_u32(bytes.substr(number->first, number->second - number->first));
}

// Inflates a zlib stream to its end; none on any error, on data that stops short, past `limit` bytes, or
// once the budget's stop answers. `produced` counts every byte the inflater gave, kept or not.
std::optional<std::string> inflate_pdf_stream(std::string_view data, std::size_t limit, std::size_t& produced_total,
                                              PdfInflateBudget& budget) {
  std::vector<std::string>& spare = budget.spare_blocks;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  // The output is kept in blocks and joined only once the stream ended within its limit: a stream that
  // passes the limit (a bomb) costs no copying of what it produced.
  constexpr std::size_t kBlock = 256 * 1024;
  std::vector<std::string> blocks;
  std::size_t kept = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t fed = 0;
  std::optional<std::string> result;
  for (;;) {
    // One block is a fraction of a millisecond of inflating: asking between blocks sees a cancel at once.
    if (budget.should_stop()) break;
    if (z.avail_in == 0 && fed < data.size()) {
      const std::size_t chunk = std::min<std::size_t>(data.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      z.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    if (blocks.empty() || blocks.back().size() == kBlock) {
      if (spare.empty()) {
        blocks.emplace_back();
      } else {
        blocks.push_back(std::move(spare.back()));
        spare.pop_back();
        blocks.back().clear();
      }
    }
    std::string& block = blocks.back();
    const std::size_t used = block.size();
    int rc = Z_OK;
    block.resize_and_overwrite(kBlock, [&](char* at, std::size_t) {
      z.next_out = reinterpret_cast<Bytef*>(at + used);
      z.avail_out = static_cast<uInt>(kBlock - used);
      rc = inflate(&z, Z_NO_FLUSH);
      return kBlock - z.avail_out;
    });
    const std::size_t produced = block.size() - used;
    produced_total += produced;
    if (kept + produced > limit) break;
    kept += produced;
    if (rc == Z_STREAM_END) {
      std::string out;
      out.reserve(kept);
      for (const auto& piece : blocks) out += piece;
      result = std::move(out);
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == data.size()) break;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  for (auto& block : blocks) spare.push_back(std::move(block));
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

namespace {

// The "R" that ends a reference: alone, or with a delimiter written right after it, as writers do at the
// end of a dictionary or before the next key ("2 0 R>>", "18 0 R/Info").
bool pdf_is_reference_mark(std::string_view piece) {
  if (piece.empty() || piece.front() != 'R') return false;
  if (piece.size() == 1) return true;
  return std::string_view("()<>[]{}/%").find(piece[1]) != std::string_view::npos;
}

}  // namespace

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
  if (!n || !g || *g != 0 || !pdf_is_reference_mark(*r)) return std::nullopt;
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
    if (n && *generation == "0" && pdf_is_reference_mark(*r)) numbers.push_back(*n);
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
    if (budget.remaining == 0) {
      ++budget.streams_refused;
      return std::string(data);
    }
    if (budget.should_stop()) return std::string(data);
    const std::size_t limit = std::min(kPdfInflateStreamLimit, budget.remaining);
    std::size_t produced = 0;
    auto inflated = inflate_pdf_stream(data, limit, produced, budget);
    budget.remaining -= std::min(produced, budget.remaining);
    if (budget.remaining == 0) std::vector<std::string>().swap(budget.spare_blocks);  // nothing inflates again
    if (inflated) return inflated;
  }
  return std::string(data);
}

PdfStreams scan_pdf_streams(std::string_view file) {
  PdfInflateBudget budget;
  return scan_pdf_streams(file, budget, nullptr);
}

PdfStreams scan_pdf_streams(std::string_view file, PdfInflateBudget& budget, const CancelToken* cancel) {
  PdfStreams streams;
  std::size_t rest = 0;
  while (rest < file.size()) {
    if ((cancel && cancel->is_cancelled()) || budget.should_stop()) break;
    const std::size_t at = file.find(" obj", rest);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 4;
    const std::optional<uint32_t> number = pdf_ends_in_object_header(file, rest, at);
    if (!number) {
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
      streams.content_objects.push_back(*number);
    }
  }
  return streams;
}

namespace {

// Nesting beyond this is hostile: arrays and dictionaries deeper than any real file stop here.
constexpr int kPdfValueDepth = 32;
// References are followed at most this far, so a cycle of references ends.
constexpr int kPdfResolveDepth = 8;
// A page tree deeper than this is hostile (real trees are a few levels).
constexpr int kPdfPageTreeDepth = 64;

bool pdfd_white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool pdfd_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool pdfd_regular(char c) { return !pdfd_white(c) && !pdfd_delimiter(c); }

std::optional<double> pdfd_number(std::string_view token) {
  if (token.empty()) return std::nullopt;
  bool digit = false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!(c == '.' || ((c == '-' || c == '+') && i == 0))) {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  if (token.front() == '+') token.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) {
    // "-.5" and "5." are numbers in PDF; parse them through a padded copy.
    std::string padded(token);
    if (padded.ends_with('.')) padded += '0';
    const std::size_t dot = padded.find('.');
    if (dot != std::string::npos && (dot == 0 || padded[dot - 1] == '-')) padded.insert(dot, "0");
    const auto [end2, ec2] = std::from_chars(padded.data(), padded.data() + padded.size(), value);
    if (ec2 != std::errc() || end2 != padded.data() + padded.size()) return std::nullopt;
  }
  return value;
}

}  // namespace

const PdfValue* PdfValue::find(std::string_view key) const {
  if (kind != Kind::dictionary) return nullptr;
  for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::string_view PdfValue::name_of(std::string_view key) const {
  const PdfValue* value = find(key);
  return value && value->kind == Kind::name ? std::string_view(value->text) : std::string_view();
}

PdfLexer::Token PdfLexer::next() {
  using Kind = Token::Kind;
  for (;;) {
    while (pos_ < bytes_.size() && pdfd_white(bytes_[pos_])) ++pos_;
    if (pos_ >= bytes_.size()) return {};
    if (bytes_[pos_] != '%') break;
    while (pos_ < bytes_.size() && bytes_[pos_] != '\n' && bytes_[pos_] != '\r') ++pos_;
  }
  Token token;
  const char c = bytes_[pos_];
  if (c == '[' || c == ']' || c == '{' || c == '}') {
    ++pos_;
    token.kind = c == '[' ? Kind::array_open : c == ']' ? Kind::array_close : Kind::keyword;
    if (token.kind == Kind::keyword) token.text = std::string(1, c);
    return token;
  }
  if (c == '<' && pos_ + 1 < bytes_.size() && bytes_[pos_ + 1] == '<') {
    pos_ += 2;
    token.kind = Kind::dictionary_open;
    return token;
  }
  if (c == '>') {
    pos_ += (pos_ + 1 < bytes_.size() && bytes_[pos_ + 1] == '>') ? 2 : 1;
    token.kind = Kind::dictionary_close;
    return token;
  }
  if (c == '<') {
    // Hexadecimal string: white space between digits is ignored, an odd last digit counts as followed by 0.
    const std::size_t close = bytes_.find('>', pos_ + 1);
    if (close == std::string_view::npos) {
      pos_ = bytes_.size();
      return {};
    }
    int high = -1;
    for (std::size_t i = pos_ + 1; i < close; ++i) {
      const int digit = oxv::text::hex_digit_value(bytes_[i]);
      if (digit < 0) continue;
      if (high < 0) {
        high = digit;
      } else {
        token.text += static_cast<char>(high * 16 + digit);
        high = -1;
      }
    }
    if (high >= 0) token.text += static_cast<char>(high * 16);
    pos_ = close + 1;
    token.kind = Kind::string;
    token.number = 1;
    return token;
  }
  if (c == '(') {
    std::size_t depth = 0;
    std::size_t i = pos_ + 1;
    for (; i < bytes_.size(); ++i) {
      // Plain bytes are copied a run at a time: a content stream is mostly such runs.
      const std::size_t plain = bytes_.find_first_of("\\()", i);
      const std::size_t run_end = plain == std::string_view::npos ? bytes_.size() : plain;
      if (run_end > i) {
        token.text.append(bytes_.substr(i, run_end - i));
        i = run_end;
        if (i >= bytes_.size()) break;
      }
      const char d = bytes_[i];
      if (d == '\\') {
        ++i;
        if (i >= bytes_.size()) break;
        const char e = bytes_[i];
        switch (e) {
          case 'n': token.text += '\n'; break;
          case 'r': token.text += '\r'; break;
          case 't': token.text += '\t'; break;
          case 'b': token.text += '\b'; break;
          case 'f': token.text += '\f'; break;
          case '\r':
            if (i + 1 < bytes_.size() && bytes_[i + 1] == '\n') ++i;
            break;
          case '\n': break;
          default:
            if (e >= '0' && e <= '7') {
              unsigned value = 0;
              std::size_t digits = 0;
              while (digits < 3 && i < bytes_.size() && bytes_[i] >= '0' && bytes_[i] <= '7') {
                value = value * 8 + static_cast<unsigned>(bytes_[i] - '0');
                ++i;
                ++digits;
              }
              --i;
              if (value <= 0xFF) token.text += static_cast<char>(value);
            } else {
              token.text += e;
            }
        }
        continue;
      }
      if (d == '(') {
        ++depth;
      } else if (d == ')') {
        if (depth == 0) break;
        --depth;
      }
      token.text += d;
    }
    if (i >= bytes_.size()) {  // unterminated: nothing after it can be read
      pos_ = bytes_.size();
      return {};
    }
    pos_ = i + 1;
    token.kind = Kind::string;
    return token;
  }
  if (c == '/') {
    std::size_t i = pos_ + 1;
    while (i < bytes_.size() && pdfd_regular(bytes_[i])) {
      if (bytes_[i] == '#' && i + 2 < bytes_.size() && oxv::text::hex_digit_value(bytes_[i + 1]) >= 0 &&
          oxv::text::hex_digit_value(bytes_[i + 2]) >= 0) {
        token.text += static_cast<char>(oxv::text::hex_digit_value(bytes_[i + 1]) * 16 +
                                        oxv::text::hex_digit_value(bytes_[i + 2]));
        i += 3;
        continue;
      }
      token.text += bytes_[i++];
    }
    pos_ = i;
    token.kind = Kind::name;
    return token;
  }
  std::size_t i = pos_;
  while (i < bytes_.size() && pdfd_regular(bytes_[i])) ++i;
  if (i == pos_) ++i;  // a stray ")" reads as a keyword of its own
  const std::string_view word = bytes_.substr(pos_, i - pos_);
  pos_ = i;
  if (auto number = pdfd_number(word)) {
    token.kind = Kind::number;
    token.number = *number;
    return token;
  }
  token.kind = Kind::keyword;
  token.text = std::string(word);
  return token;
}

void PdfLexer::skip_inline_image() {
  // The data is binary: "EI" counts only between white space (or at the end).
  std::size_t at = pos_;
  while ((at = bytes_.find("EI", at)) != std::string_view::npos) {
    const bool before = at == 0 || pdfd_white(bytes_[at - 1]);
    const bool after = at + 2 >= bytes_.size() || pdfd_white(bytes_[at + 2]) || pdfd_delimiter(bytes_[at + 2]);
    if (before && after) {
      pos_ = at + 2;
      return;
    }
    at += 2;
  }
  pos_ = bytes_.size();
}

std::optional<PdfValue> parse_pdf_value(PdfLexer& lexer, PdfLexer::Token first, int depth) {
  using Kind = PdfLexer::Token::Kind;
  PdfValue value;
  switch (first.kind) {
    case Kind::end:
    case Kind::array_close:
    case Kind::dictionary_close: return std::nullopt;
    case Kind::name:
      value.kind = PdfValue::Kind::name;
      value.text = std::move(first.text);
      return value;
    case Kind::string:
      value.kind = PdfValue::Kind::string;
      value.number = first.number;
      value.text = std::move(first.text);
      return value;
    case Kind::keyword:
      if (first.text == "true" || first.text == "false") {
        value.kind = PdfValue::Kind::boolean;
        value.number = first.text == "true" ? 1 : 0;
      } else if (first.text != "null") {
        value.kind = PdfValue::Kind::keyword;
        value.text = std::move(first.text);
      }
      return value;
    case Kind::number: {
      value.kind = PdfValue::Kind::number;
      value.number = first.number;
      // "n g R" is a reference: look two tokens ahead and step back when it is not one.
      const std::size_t mark = lexer.position();
      if (first.number >= 0 && first.number <= UINT32_MAX && first.number == static_cast<uint32_t>(first.number)) {
        const auto generation = lexer.next();
        if (generation.kind == Kind::number) {
          const auto r = lexer.next();
          if (r.kind == Kind::keyword && r.text == "R") {
            value.kind = PdfValue::Kind::reference;
            value.reference = static_cast<uint32_t>(first.number);
            return value;
          }
        }
      }
      lexer.seek(mark);
      return value;
    }
    case Kind::array_open:
    case Kind::dictionary_open: {
      const bool dictionary = first.kind == Kind::dictionary_open;
      value.kind = dictionary ? PdfValue::Kind::dictionary : PdfValue::Kind::array;
      const Kind close = dictionary ? Kind::dictionary_close : Kind::array_close;
      if (depth >= kPdfValueDepth) return value;
      for (;;) {
        auto token = lexer.next();
        if (token.kind == Kind::end || token.kind == close) break;
        if (dictionary) {
          if (token.kind != Kind::name) continue;  // a key must be a name; anything else is skipped
          std::string key = std::move(token.text);
          auto item_token = lexer.next();
          if (item_token.kind == close || item_token.kind == Kind::end) break;
          auto item = parse_pdf_value(lexer, std::move(item_token), depth + 1);
          if (!item) break;
          value.keys.push_back(std::move(key));
          value.items.push_back(std::move(*item));
        } else {
          auto item = parse_pdf_value(lexer, std::move(token), depth + 1);
          if (!item) break;
          value.items.push_back(std::move(*item));
        }
      }
      return value;
    }
  }
  return std::nullopt;
}

PdfObjectTable::PdfObjectTable(std::string_view file, PdfInflateBudget& budget) : budget_(budget) {
  std::size_t rest = 0;
  std::vector<uint32_t> object_streams;
  while (rest < file.size()) {
    const std::size_t at = file.find(" obj", rest);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 4;
    // The object number and "0" right before " obj".
    std::size_t end = at;
    std::size_t begin = end;
    while (begin > rest && file[begin - 1] >= '0' && file[begin - 1] <= '9') --begin;
    const bool generation_zero = end - begin >= 1 && file.substr(begin, end - begin).find_first_not_of('0') ==
                                                             std::string_view::npos;
    std::optional<uint32_t> number;
    if (generation_zero && begin > rest && pdfd_white(file[begin - 1])) {
      end = begin - 1;
      while (end > rest && pdfd_white(file[end - 1])) --end;
      begin = end;
      while (begin > rest && file[begin - 1] >= '0' && file[begin - 1] <= '9') --begin;
      if (begin < end) number = parse_pdf_u32(file.substr(begin, end - begin));
    }
    if (!number || (after < file.size() && pdfd_regular(file[after]))) {
      rest = after;
      continue;
    }
    const std::size_t endobj = file.find("endobj", after);
    const std::size_t body_end = endobj == std::string_view::npos ? file.size() : endobj;
    if (!bodies_.contains(*number)) order_.push_back(*number);
    bodies_[*number] = file.substr(after, body_end - after);
    parsed_.erase(*number);
    rest = endobj == std::string_view::npos ? file.size() : endobj + 6;
  }
  // Objects packed in object streams: "n offset" pairs, then the objects from /First on.
  for (const uint32_t number : std::vector<uint32_t>(order_)) {
    const std::string_view body = bodies_[number];
    if (body.substr(0, std::min<std::size_t>(body.size(), 4096)).find("/ObjStm") == std::string_view::npos) continue;
    const PdfValue* dictionary = object(number);
    if (!dictionary || dictionary->name_of("Type") != "ObjStm") continue;
    const PdfValue* first = dictionary->find("First");
    if (!first || !first->is(PdfValue::Kind::number) || first->number < 0) continue;
    auto data = stream(number);
    if (!data) continue;
    const std::string& bytes = owned_.emplace_back(std::move(*data));
    const std::size_t start = static_cast<std::size_t>(first->number);
    if (start > bytes.size()) continue;
    PdfLexer header(std::string_view(bytes).substr(0, start));
    std::vector<std::pair<uint32_t, std::size_t>> entries;
    for (;;) {
      const auto n = header.next();
      const auto offset = header.next();
      if (n.kind != PdfLexer::Token::Kind::number || offset.kind != PdfLexer::Token::Kind::number) break;
      if (n.number < 0 || n.number > UINT32_MAX || offset.number < 0) break;
      entries.emplace_back(static_cast<uint32_t>(n.number), static_cast<std::size_t>(offset.number));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t from = start + entries[i].second;
      const std::size_t to = i + 1 < entries.size() ? start + entries[i + 1].second : bytes.size();
      if (from > bytes.size() || to < from) continue;
      const uint32_t packed = entries[i].first;
      if (bodies_.contains(packed)) continue;  // an object written directly wins over a packed one
      order_.push_back(packed);
      bodies_[packed] = std::string_view(bytes).substr(from, std::min(to, bytes.size()) - from);
    }
  }
}

const PdfValue* PdfObjectTable::object(uint32_t number) {
  if (auto found = parsed_.find(number); found != parsed_.end()) return found->second ? &*found->second : nullptr;
  auto body = bodies_.find(number);
  std::optional<PdfValue> value;
  if (body != bodies_.end()) {
    PdfLexer lexer(body->second);
    value = parse_pdf_value(lexer, lexer.next());
  }
  auto& slot = parsed_[number];
  slot = std::move(value);
  return slot ? &*slot : nullptr;
}

std::optional<std::string> PdfObjectTable::stream(uint32_t number) {
  auto body = bodies_.find(number);
  if (body == bodies_.end()) return std::nullopt;
  return pdf_stream_bytes(body->second, budget_);
}

const PdfValue* PdfObjectTable::resolve(const PdfValue* value) {
  for (int i = 0; value && value->is(PdfValue::Kind::reference) && i < kPdfResolveDepth; ++i) {
    value = object(value->reference);
  }
  return value && value->is(PdfValue::Kind::reference) ? nullptr : value;
}

namespace {

void pdfd_walk_pages(PdfObjectTable& table, const PdfValue* node, uint32_t number, const PdfValue* resources,
                     int depth, std::unordered_set<uint32_t>& seen, std::vector<PdfPage>& pages) {
  if (!node || !node->is(PdfValue::Kind::dictionary) || depth > kPdfPageTreeDepth) return;
  if (const PdfValue* own = table.resolve(node->find("Resources")); own && own->is(PdfValue::Kind::dictionary)) {
    resources = own;
  }
  const PdfValue* kids = table.resolve(node->find("Kids"));
  if (node->name_of("Type") == "Pages" || (kids && node->name_of("Type") != "Page")) {
    if (!kids || !kids->is(PdfValue::Kind::array)) return;
    for (const PdfValue& kid : kids->items) {
      if (!kid.is(PdfValue::Kind::reference) || !seen.insert(kid.reference).second) continue;
      pdfd_walk_pages(table, table.object(kid.reference), kid.reference, resources, depth + 1, seen, pages);
    }
    return;
  }
  pages.push_back({number, node, resources});
}

}  // namespace

std::vector<PdfPage> pdf_pages(PdfObjectTable& table) {
  std::vector<PdfPage> pages;
  for (const uint32_t number : table.numbers()) {
    const PdfValue* catalog = table.object(number);
    if (!catalog || catalog->name_of("Type") != "Catalog") continue;
    const PdfValue* root = catalog->find("Pages");
    if (!root || !root->is(PdfValue::Kind::reference)) continue;
    std::unordered_set<uint32_t> seen{root->reference};
    pdfd_walk_pages(table, table.object(root->reference), root->reference, nullptr, 0, seen, pages);
    if (!pages.empty()) return pages;
  }
  for (const uint32_t number : table.numbers()) {
    const PdfValue* page = table.object(number);
    if (page && page->name_of("Type") == "Page") {
      const PdfValue* resources = table.resolve(page->find("Resources"));
      pages.push_back({number, page, resources && resources->is(PdfValue::Kind::dictionary) ? resources : nullptr});
    }
  }
  return pages;
}

std::vector<PdfPage> pdf_page_tree(PdfObjectTable& table, uint32_t node) {
  std::vector<PdfPage> pages;
  std::unordered_set<uint32_t> seen{node};
  pdfd_walk_pages(table, table.object(node), node, nullptr, 0, seen, pages);
  return pages;
}

}  // namespace agent::tools::document
