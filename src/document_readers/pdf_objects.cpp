#include "document_readers/pdf_objects.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "agent_records/cancel.h"
#include "common/text.h"
#include "document_readers/pdf_security.h"

namespace document_readers {
namespace {

bool pdfd_white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool pdfd_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool pdfd_regular(char c) { return !pdfd_white(c) && !pdfd_delimiter(c); }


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

// The object number and generation when the bytes before " obj" (from `floor` to `end`) end in two
// whole numbers.
std::optional<std::pair<uint32_t, uint32_t>> pdf_ends_in_object_header(std::string_view bytes, std::size_t floor,
                                                                       std::size_t end) {
  const auto generation = last_pdf_token(bytes, floor, end);
  if (!generation) return std::nullopt;
  const auto g = parse_pdf_u32(bytes.substr(generation->first, generation->second - generation->first));
  if (!g) return std::nullopt;
  const auto number = last_pdf_token(bytes, floor, generation->first);
  if (!number) return std::nullopt;
  const auto n = parse_pdf_u32(bytes.substr(number->first, number->second - number->first));
  if (!n) return std::nullopt;
  return std::pair{*n, *g};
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

namespace {

// How a stream is read beyond its own bytes: the security handler that decrypts it (when it is to be
// decrypted) with its object's number and generation, and how references in its dictionary are followed.
struct PdfoStreamContext {
  const PdfSecurity* security = nullptr;
  uint32_t number = 0;
  uint32_t generation = 0;
  std::function<const PdfValue*(const PdfValue*)> resolve;
};

const PdfValue* pdfo_resolve(const PdfoStreamContext& context, const PdfValue* value) {
  if (!value || !value->is(PdfValue::Kind::reference)) return value;
  return context.resolve ? context.resolve(value) : nullptr;
}

// The value of `key`, or of a key that differs from it only in case ("/FILTER"): some writers spell the
// standard keys in capitals and readers accept them.
const PdfValue* pdfo_find_key(const PdfValue& dictionary, std::string_view key) {
  if (const PdfValue* exact = dictionary.find(key)) return exact;
  const std::string lower = oxv::text::ascii_lower(key);
  for (std::size_t i = 0; i < dictionary.keys.size() && i < dictionary.items.size(); ++i) {
    if (oxv::text::ascii_lower(dictionary.keys[i]) == lower) return &dictionary.items[i];
  }
  return nullptr;
}

int pdfo_int(const PdfValue* value, int fallback, int low, int high) {
  if (!value || !value->is(PdfValue::Kind::number)) return fallback;
  return static_cast<int>(std::clamp(value->number, static_cast<double>(low), static_cast<double>(high)));
}

std::optional<std::string> pdfo_ascii_hex(std::string_view data, std::size_t limit) {
  std::string out;
  int high = -1;
  for (const char c : data) {
    if (c == '>') break;
    if (pdfd_white(c)) continue;
    const int digit = oxv::text::hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
      continue;
    }
    out += static_cast<char>(high * 16 + digit);
    high = -1;
  }
  if (high >= 0) out += static_cast<char>(high * 16);  // an odd last digit is followed by 0
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::optional<std::string> pdfo_ascii85(std::string_view data, std::size_t limit) {
  std::size_t from = 0;
  while (from < data.size() && pdfd_white(data[from])) ++from;
  if (data.substr(from).starts_with("<~")) from += 2;
  std::string out;
  uint64_t group = 0;
  int count = 0;
  for (std::size_t i = from; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '~') break;
    if (pdfd_white(c)) continue;
    if (c == 'z' && count == 0) {
      out.append(4, '\0');
    } else if (c >= '!' && c <= 'u') {
      group = group * 85 + static_cast<uint64_t>(c - '!');
      if (++count == 5) {
        for (int k = 3; k >= 0; --k) out += static_cast<char>((group >> (8 * k)) & 0xFF);
        group = 0;
        count = 0;
      }
    } else {
      return std::nullopt;
    }
    if (out.size() > limit) return std::nullopt;
  }
  if (count == 1) return std::nullopt;
  if (count > 1) {
    // A last group of n characters stands for n - 1 bytes: pad it with the highest digit.
    for (int k = count; k < 5; ++k) group = group * 85 + 84;
    for (int k = 0; k < count - 1; ++k) out += static_cast<char>((group >> (8 * (3 - k))) & 0xFF);
  }
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::optional<std::string> pdfo_run_length(std::string_view data, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < data.size();) {
    const auto length = static_cast<unsigned char>(data[i++]);
    if (length == 128) break;
    if (length < 128) {
      const std::size_t n = std::min<std::size_t>(length + 1u, data.size() - i);
      out.append(data.substr(i, n));
      i += n;
    } else {
      if (i >= data.size()) break;
      out.append(257u - length, data[i++]);
    }
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

// LZW with codes of 9 to 12 bits; with `early_change` the code width grows one code early, as most
// writers do. A code that cannot be decoded ends the data there.
std::optional<std::string> pdfo_lzw(std::string_view data, bool early_change, std::size_t limit,
                                    PdfInflateBudget& budget) {
  constexpr int kCodes = 4096;
  std::vector<int> prefix(kCodes, -1);
  std::vector<unsigned char> last(kCodes, 0);
  std::vector<unsigned char> first(kCodes, 0);
  std::vector<std::size_t> length(kCodes, 1);
  for (int c = 0; c < 256; ++c) {
    last[static_cast<std::size_t>(c)] = first[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
  }
  std::string out;
  int next = 258;
  int width = 9;
  int previous = -1;
  uint32_t bits = 0;
  int held = 0;
  std::size_t polled = 0;
  auto write = [&](int code) {
    const std::size_t n = length[static_cast<std::size_t>(code)];
    const std::size_t at = out.size();
    out.resize(at + n);
    for (std::size_t k = n; k > 0; --k) {
      out[at + k - 1] = static_cast<char>(last[static_cast<std::size_t>(code)]);
      code = prefix[static_cast<std::size_t>(code)];
    }
  };
  for (std::size_t i = 0; i < data.size();) {
    while (held < width && i < data.size()) {
      bits = (bits << 8) | static_cast<unsigned char>(data[i++]);
      held += 8;
    }
    if (held < width) break;
    const int code = static_cast<int>((bits >> (held - width)) & ((1u << width) - 1));
    held -= width;
    if (code == 256) {
      next = 258;
      width = 9;
      previous = -1;
      continue;
    }
    if (code == 257) break;
    if (previous < 0) {
      if (code > 255) break;
      write(code);
      previous = code;
      continue;
    }
    unsigned char head = 0;
    if (code < next) {
      write(code);
      head = first[static_cast<std::size_t>(code)];
    } else if (code == next) {
      write(previous);
      head = first[static_cast<std::size_t>(previous)];
      out += static_cast<char>(head);
    } else {
      break;
    }
    if (next < kCodes) {
      const auto slot = static_cast<std::size_t>(next);
      prefix[slot] = previous;
      last[slot] = head;
      first[slot] = first[static_cast<std::size_t>(previous)];
      length[slot] = length[static_cast<std::size_t>(previous)] + 1;
      ++next;
    }
    previous = code;
    if (next + (early_change ? 1 : 0) >= (1 << width) && width < 12) ++width;
    if (out.size() > limit) return std::nullopt;
    if (out.size() - polled >= (std::size_t{1} << 20)) {
      polled = out.size();
      if (budget.should_stop()) return std::nullopt;
    }
  }
  return out;
}

// Undoes the PNG (10 and up) or TIFF (2) predictor that "/DecodeParms" names for Flate or LZW data.
// Data without a predictor, or with one not read here, stays as it is.
std::string pdfo_unpredict(std::string data, const PdfValue* parms) {
  if (!parms || !parms->is(PdfValue::Kind::dictionary)) return data;
  const int predictor = pdfo_int(parms->find("Predictor"), 1, 0, 15);
  if (predictor < 2) return data;
  const int colors = pdfo_int(parms->find("Colors"), 1, 1, 32);
  const int bpc = pdfo_int(parms->find("BitsPerComponent"), 8, 1, 16);
  const int columns = pdfo_int(parms->find("Columns"), 1, 1, 1 << 24);
  const std::size_t pixel = std::max<std::size_t>(1, static_cast<std::size_t>(colors * bpc) / 8);
  const std::size_t row = (static_cast<std::size_t>(colors) * static_cast<std::size_t>(bpc) *
                               static_cast<std::size_t>(columns) + 7) / 8;
  if (predictor == 2) {
    if (bpc != 8) return data;
    for (std::size_t start = 0; start < data.size(); start += row) {
      const std::size_t end = std::min(data.size(), start + row);
      for (std::size_t i = start + pixel; i < end; ++i) {
        data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) + static_cast<unsigned char>(data[i - pixel]));
      }
    }
    return data;
  }
  if (predictor < 10) return data;
  // PNG: every row starts with its own filter type.
  std::string out;
  out.reserve(data.size() / (row + 1) * row + row);
  std::string previous(row, '\0');
  std::string current(row, '\0');
  for (std::size_t at = 0; at < data.size(); at += row + 1) {
    const auto type = static_cast<unsigned char>(data[at]);
    const std::size_t n = std::min(row, data.size() - at - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(data[at + 1 + i]);
      const unsigned a = i >= pixel ? static_cast<unsigned char>(current[i - pixel]) : 0;
      const unsigned b = static_cast<unsigned char>(previous[i]);
      const unsigned c = i >= pixel ? static_cast<unsigned char>(previous[i - pixel]) : 0;
      unsigned value = x;
      switch (type) {
        case 1: value = x + a; break;
        case 2: value = x + b; break;
        case 3: value = x + (a + b) / 2; break;
        case 4: {
          const int p = static_cast<int>(a + b) - static_cast<int>(c);
          const int pa = std::abs(p - static_cast<int>(a));
          const int pb = std::abs(p - static_cast<int>(b));
          const int pc = std::abs(p - static_cast<int>(c));
          value = x + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
          break;
        }
        default: break;
      }
      current[i] = static_cast<char>(value & 0xFF);
    }
    out.append(current, 0, n);
    previous.swap(current);
  }
  return out;
}

// One filter of a chain: its name (abbreviations as inline images write them mean the same) and its
// decode parameters.
enum class PdfoFilter { flate, lzw, ascii_hex, ascii85, run_length, crypt, image, unknown };

PdfoFilter pdfo_filter_kind(std::string_view name) {
  const std::string lower = oxv::text::ascii_lower(name);
  if (lower == "flatedecode" || lower == "fl") return PdfoFilter::flate;
  if (lower == "lzwdecode" || lower == "lzw") return PdfoFilter::lzw;
  if (lower == "asciihexdecode" || lower == "ahx") return PdfoFilter::ascii_hex;
  if (lower == "ascii85decode" || lower == "a85") return PdfoFilter::ascii85;
  if (lower == "runlengthdecode" || lower == "rl") return PdfoFilter::run_length;
  if (lower == "crypt") return PdfoFilter::crypt;
  if (lower == "dctdecode" || lower == "dct" || lower == "jpxdecode" || lower == "jbig2decode" ||
      lower == "ccittfaxdecode" || lower == "ccf") {
    return PdfoFilter::image;
  }
  return PdfoFilter::unknown;
}

struct PdfoStage {
  PdfoFilter filter = PdfoFilter::unknown;
  const PdfValue* parms = nullptr;
};

std::vector<PdfoStage> pdfo_filter_chain(const PdfValue& dictionary, const PdfoStreamContext& context) {
  std::vector<PdfoStage> stages;
  const PdfValue* filter = pdfo_resolve(context, pdfo_find_key(dictionary, "Filter"));
  if (!filter) return stages;
  const PdfValue* parms = pdfo_resolve(context, pdfo_find_key(dictionary, "DecodeParms"));
  auto parms_at = [&](std::size_t i) -> const PdfValue* {
    if (!parms) return nullptr;
    if (parms->is(PdfValue::Kind::dictionary)) return i == 0 ? parms : nullptr;
    if (parms->is(PdfValue::Kind::array) && i < parms->items.size()) return pdfo_resolve(context, &parms->items[i]);
    return nullptr;
  };
  if (filter->is(PdfValue::Kind::name)) {
    stages.push_back({pdfo_filter_kind(filter->text), parms_at(0)});
  } else if (filter->is(PdfValue::Kind::array)) {
    for (std::size_t i = 0; i < filter->items.size(); ++i) {
      const PdfValue* name = pdfo_resolve(context, &filter->items[i]);
      stages.push_back({name && name->is(PdfValue::Kind::name) ? pdfo_filter_kind(name->text) : PdfoFilter::unknown,
                        parms_at(i)});
    }
  }
  return stages;
}

// The stored data through the filter chain. An image codec ends the chain with what came before it; a
// filter not read here ends it the same way. Every stage's output is charged to the budget (a bomb
// through any stage stops at the caps); a stage that fails, or passes a cap, gives the stored data.
std::string pdfo_decode(std::string_view stored, const std::vector<PdfoStage>& stages, PdfInflateBudget& budget) {
  std::string current(stored);
  bool decoded = false;
  for (const PdfoStage& stage : stages) {
    if (stage.filter == PdfoFilter::crypt) continue;  // applied with the decryption
    if (stage.filter == PdfoFilter::image || stage.filter == PdfoFilter::unknown) break;
    if (budget.remaining == 0) {
      ++budget.streams_refused;
      return std::string(stored);
    }
    if (budget.should_stop()) return std::string(stored);
    const std::size_t limit = std::min(kPdfInflateStreamLimit, budget.remaining);
    std::size_t produced = 0;
    std::optional<std::string> out;
    switch (stage.filter) {
      case PdfoFilter::flate: out = inflate_pdf_stream(current, limit, produced, budget); break;
      case PdfoFilter::lzw:
        out = pdfo_lzw(current, pdfo_int(stage.parms ? stage.parms->find("EarlyChange") : nullptr, 1, 0, 1) != 0,
                       limit, budget);
        produced = out ? out->size() : limit;
        break;
      case PdfoFilter::ascii_hex:
        out = pdfo_ascii_hex(current, limit);
        produced = out ? out->size() : 0;
        break;
      case PdfoFilter::ascii85:
        out = pdfo_ascii85(current, limit);
        produced = out ? out->size() : 0;
        break;
      case PdfoFilter::run_length:
        out = pdfo_run_length(current, limit);
        produced = out ? out->size() : limit;
        break;
      default: break;
    }
    budget.remaining -= std::min(produced, budget.remaining);
    if (budget.remaining == 0) std::vector<std::string>().swap(budget.spare_blocks);  // nothing inflates again
    if (!out) return std::string(stored);
    if (stage.filter == PdfoFilter::flate || stage.filter == PdfoFilter::lzw) {
      current = pdfo_unpredict(std::move(*out), stage.parms);
    } else {
      current = std::move(*out);
    }
    decoded = true;
  }
  (void)decoded;
  return current;
}

// The data of a stream object's body ("stream", its end of line, the data, "endstream"), decrypted and
// decoded. The dictionary's length is taken when only white space lies between it and "endstream";
// otherwise the data runs to "endstream". None without a complete stream.
std::optional<std::string> pdfo_stream(std::string_view body, const PdfValue* dictionary, PdfInflateBudget& budget,
                                       const PdfoStreamContext& context) {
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
  // The length matters only to decryption (AES data is whole blocks); plain data keeps the line end
  // before "endstream", which no filter or content reader minds.
  bool measured = false;
  if (dictionary && context.security) {
    if (const PdfValue* length = pdfo_resolve(context, pdfo_find_key(*dictionary, "Length"));
        length && length->is(PdfValue::Kind::number) && length->number >= 0 && length->number <= end) {
      const auto n = static_cast<std::size_t>(length->number);
      const std::string_view gap = data.substr(n, end - n);
      if (std::all_of(gap.begin(), gap.end(), pdfd_white)) {
        data = data.substr(0, n);
        measured = true;
      }
    }
  }
  if (!measured) data = data.substr(0, end);
  std::vector<PdfoStage> stages;
  if (dictionary) stages = pdfo_filter_chain(*dictionary, context);
  if (context.security) {
    // Unmeasured encrypted data ends before the line end that precedes "endstream".
    if (!measured) {
      if (data.ends_with("\r\n")) {
        data.remove_suffix(2);
      } else if (data.ends_with('\n') || data.ends_with('\r')) {
        data.remove_suffix(1);
      }
    }
    std::string_view crypt_filter;
    if (!stages.empty() && stages.front().filter == PdfoFilter::crypt) {
      crypt_filter = "Identity";
      if (stages.front().parms) {
        if (const std::string_view name = stages.front().parms->name_of("Name"); !name.empty()) crypt_filter = name;
      }
    }
    const std::string plain = context.security->decrypt_stream(context.number, context.generation, data, crypt_filter);
    return pdfo_decode(plain, stages, budget);
  }
  return pdfo_decode(data, stages, budget);
}

}  // namespace

namespace {

// Every object header "n g obj" of the file in order, with the body up to the next "endobj" (to the end
// of the file when there is none). The header's numbers are read back from " obj", so a " obj" that
// does not follow two whole numbers (one inside a comment or a string) is passed over.
void pdfo_index_objects(std::string_view file,
                        const std::function<void(uint32_t, uint32_t, std::string_view)>& on_object) {
  auto digits_before = [&](std::size_t floor, std::size_t end) {
    std::size_t begin = end;
    while (begin > floor && file[begin - 1] >= '0' && file[begin - 1] <= '9') --begin;
    return begin;
  };
  std::size_t rest = 0;
  while (rest < file.size()) {
    const std::size_t at = file.find(" obj", rest);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 4;
    std::optional<uint32_t> number;
    std::optional<uint32_t> generation;
    const std::size_t generation_begin = digits_before(rest, at);
    if (generation_begin < at && generation_begin > rest && pdfd_white(file[generation_begin - 1])) {
      generation = parse_pdf_u32(file.substr(generation_begin, at - generation_begin));
      std::size_t end = generation_begin - 1;
      while (end > rest && pdfd_white(file[end - 1])) --end;
      const std::size_t begin = digits_before(rest, end);
      if (begin < end) number = parse_pdf_u32(file.substr(begin, end - begin));
    }
    if (!number || !generation || (after < file.size() && pdfd_regular(file[after]))) {
      rest = after;
      continue;
    }
    const std::size_t endobj = file.find("endobj", after);
    const std::size_t body_end = endobj == std::string_view::npos ? file.size() : endobj;
    on_object(*number, *generation, file.substr(after, body_end - after));
    rest = endobj == std::string_view::npos ? file.size() : endobj + 6;
  }
}

// Finds a file's security handler: the encryption dictionary and first file identifier of the last
// trailer that names one, or else of the last cross-reference stream that does. `bodies` are the
// file's objects by number.
struct PdfoSecurityFinder {
  std::unordered_map<uint32_t, std::string_view> bodies;
  std::optional<uint32_t> encrypt_object;

  std::unique_ptr<PdfSecurity> find(std::string_view file) {
    std::optional<PdfValue> trailer;
    std::size_t tries = 0;
    for (std::size_t at = file.rfind("trailer"); at != std::string_view::npos && tries < 64; ++tries) {
      PdfLexer lexer(file.substr(at + 7));
      auto value = parse_pdf_value(lexer, lexer.next());
      if (value && value->is(PdfValue::Kind::dictionary) && value->find("Encrypt")) {
        trailer = std::move(value);
        break;
      }
      if (at == 0) break;
      at = file.rfind("trailer", at - 1);
    }
    if (!trailer) {
      // Cross-reference streams, the last one written (an update's) first.
      std::vector<std::pair<const char*, uint32_t>> candidates;
      for (const auto& [number, body] : bodies) {
        if (body.substr(0, std::min<std::size_t>(body.size(), 4096)).find("/XRef") == std::string_view::npos) continue;
        candidates.emplace_back(body.data(), number);
      }
      std::sort(candidates.begin(), candidates.end());
      for (auto it = candidates.rbegin(); it != candidates.rend() && !trailer; ++it) {
        auto value = parse(it->second);
        if (value && value->name_of("Type") == "XRef" && value->find("Encrypt")) trailer = std::move(value);
      }
    }
    if (!trailer) return nullptr;
    std::string first_id;
    if (const PdfValue* ids = trailer->find("ID"); ids && ids->is(PdfValue::Kind::array) && !ids->items.empty() &&
                                                   ids->items[0].is(PdfValue::Kind::string)) {
      first_id = ids->items[0].text;
    }
    const PdfValue* encrypt = trailer->find("Encrypt");
    std::optional<PdfValue> named;
    if (encrypt->is(PdfValue::Kind::reference)) {
      encrypt_object = encrypt->reference;
      named = parse(encrypt->reference);
      encrypt = named ? &*named : nullptr;
    }
    // An encryption dictionary that cannot be found leaves the file locked.
    return std::make_unique<PdfSecurity>(encrypt ? *encrypt : PdfValue{}, first_id);
  }

  std::optional<PdfValue> parse(uint32_t number) const {
    const auto body = bodies.find(number);
    if (body == bodies.end()) return std::nullopt;
    PdfLexer lexer(body->second);
    return parse_pdf_value(lexer, lexer.next());
  }
};

// Whether a stream with this dictionary is stored encrypted: cross-reference streams never are, and
// metadata streams are not when the handler says metadata stays plain.
bool pdfo_stream_encrypted(const PdfValue* dictionary, const PdfSecurity& security) {
  if (!dictionary) return true;
  const std::string_view type = dictionary->name_of("Type");
  if (type == "XRef") return false;
  return !(type == "Metadata" && !security.encrypts_metadata());
}

// Decrypts every string of an object's value in place, with the object's key.
void pdfo_decrypt_strings(PdfValue& value, const PdfSecurity& security, uint32_t number, uint32_t generation,
                          int depth) {
  if (value.is(PdfValue::Kind::string)) {
    value.text = security.decrypt_string(number, generation, value.text);
    return;
  }
  if (depth > 64) return;
  for (PdfValue& item : value.items) pdfo_decrypt_strings(item, security, number, generation, depth + 1);
}

}  // namespace

std::optional<std::string> pdf_stream_bytes(std::string_view body) {
  PdfInflateBudget budget;
  return pdf_stream_bytes(body, budget);
}

std::optional<std::string> pdf_stream_bytes(std::string_view body, PdfInflateBudget& budget) {
  const std::size_t keyword = body.find("stream");
  if (keyword == std::string_view::npos) return std::nullopt;
  PdfLexer lexer(body.substr(0, keyword));
  const std::optional<PdfValue> dictionary = parse_pdf_value(lexer, lexer.next());
  return pdfo_stream(body, dictionary && dictionary->is(PdfValue::Kind::dictionary) ? &*dictionary : nullptr, budget,
                     {});
}

PdfStreams scan_pdf_streams(std::string_view file) {
  PdfInflateBudget budget;
  return scan_pdf_streams(file, budget, nullptr);
}

PdfStreams scan_pdf_streams(std::string_view file, PdfInflateBudget& budget, const agent_records::CancelToken* cancel) {
  PdfStreams streams;
  // An encrypted file's handler is found through its trailer and the objects it names, read from an
  // index of the file's objects made only when the file mentions encryption.
  PdfoSecurityFinder finder;
  std::unique_ptr<PdfSecurity> security;
  if (file.find("/Encrypt") != std::string_view::npos) {
    pdfo_index_objects(file, [&](uint32_t number, uint32_t, std::string_view body) { finder.bodies[number] = body; });
    security = finder.find(file);
  }
  const bool decrypting = security && !security->locked();
  std::size_t rest = 0;
  while (rest < file.size()) {
    if ((cancel && cancel->is_cancelled()) || budget.should_stop()) break;
    const std::size_t at = file.find(" obj", rest);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 4;
    const auto header = pdf_ends_in_object_header(file, rest, at);
    if (!header) {
      rest = after;
      continue;
    }
    const uint32_t number = header->first;
    const std::size_t endobj = file.find("endobj", after);
    const std::size_t body_end = endobj == std::string_view::npos ? file.size() : endobj + 6;
    const std::string_view body = file.substr(after, body_end - after);
    std::optional<std::string> data;
    if (decrypting && number != finder.encrypt_object) {
      const std::size_t keyword = body.find("stream");
      if (keyword == std::string_view::npos) {
        rest = body_end;
        continue;
      }
      PdfLexer lexer(body.substr(0, keyword));
      const std::optional<PdfValue> dictionary = parse_pdf_value(lexer, lexer.next());
      const PdfValue* dict = dictionary && dictionary->is(PdfValue::Kind::dictionary) ? &*dictionary : nullptr;
      PdfoStreamContext context;
      if (pdfo_stream_encrypted(dict, *security)) {
        context.security = security.get();
        context.number = number;
        context.generation = header->second;
      }
      data = pdfo_stream(body, dict, budget, context);
    } else {
      data = pdf_stream_bytes(body, budget);
    }
    rest = body_end;
    if (!data || data->empty()) continue;
    // A CMap is recognised by ASCII keywords, which invalid bytes never hide.
    if (data->find("beginbfchar") != std::string::npos || data->find("beginbfrange") != std::string::npos) {
      streams.cmap_texts.push_back(oxv::text::to_valid_utf8(*data));
    } else {
      streams.content_streams.push_back(std::move(*data));
      streams.content_objects.push_back(number);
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
  pdfo_index_objects(file, [&](uint32_t number, uint32_t generation, std::string_view body) {
    if (!bodies_.contains(number)) order_.push_back(number);
    bodies_[number] = Entry{body, generation, false};
  });
  if (file.find("/Encrypt") != std::string_view::npos) {
    PdfoSecurityFinder finder;
    for (const auto& [number, entry] : bodies_) finder.bodies[number] = entry.body;
    security_ = finder.find(file);
    encrypted_ = security_ != nullptr;
    encrypt_object_ = finder.encrypt_object;
  }
  // Objects packed in object streams: "n offset" pairs, then the objects from /First on.
  for (const uint32_t number : std::vector<uint32_t>(order_)) {
    const std::string_view body = bodies_[number].body;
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
      bodies_[packed] = Entry{std::string_view(bytes).substr(from, std::min(to, bytes.size()) - from), 0, true};
    }
  }
}

PdfObjectTable::~PdfObjectTable() = default;

bool PdfObjectTable::locked() const { return security_ && security_->locked(); }

bool PdfObjectTable::decrypts(uint32_t number, const Entry& entry, const PdfValue* value) const {
  // The encryption dictionary and cross-reference streams are stored plain; objects packed in an object
  // stream were decrypted with it.
  return security_ && !security_->locked() && !entry.packed && number != encrypt_object_ &&
         !(value && value->name_of("Type") == "XRef");
}

const PdfValue* PdfObjectTable::object(uint32_t number) {
  if (auto found = parsed_.find(number); found != parsed_.end()) return found->second ? &*found->second : nullptr;
  auto body = bodies_.find(number);
  std::optional<PdfValue> value;
  if (body != bodies_.end()) {
    PdfLexer lexer(body->second.body);
    value = parse_pdf_value(lexer, lexer.next());
    if (value && decrypts(number, body->second, &*value)) {
      pdfo_decrypt_strings(*value, *security_, number, body->second.generation, 0);
    }
  }
  auto& slot = parsed_[number];
  slot = std::move(value);
  return slot ? &*slot : nullptr;
}

std::optional<std::string> PdfObjectTable::stream(uint32_t number) {
  auto body = bodies_.find(number);
  if (body == bodies_.end()) return std::nullopt;
  const Entry entry = body->second;
  const PdfValue* value = object(number);
  const PdfValue* dictionary = value && value->is(PdfValue::Kind::dictionary) ? value : nullptr;
  PdfoStreamContext context;
  context.resolve = [this](const PdfValue* v) { return resolve(v); };
  if (decrypts(number, entry, dictionary) && pdfo_stream_encrypted(dictionary, *security_)) {
    context.security = security_.get();
    context.number = number;
    context.generation = entry.generation;
  }
  return pdfo_stream(entry.body, dictionary, budget_, context);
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

}  // namespace document_readers
