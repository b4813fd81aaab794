// Small PDFs that store their page's text the ways real producers store objects and streams: objects of
// a generation above 0 (as editors that reuse an object number write them), an incremental update that
// redefines the content with a higher generation, content streams behind chains of filters (ASCII85
// over Flate, LZW with a PNG predictor, ASCIIHex over RunLength), and the same simple page encrypted
// by qpdf with an owner password only (RC4 40 and 128 bits, AES-128, AES-256 revisions 5 and 6, with
// and without object streams) or with a user password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "support/office_docs.h"
#include "support/pdf_shape.h"

namespace pdf_shapes {

namespace objects_detail {

struct Object {
  uint32_t number;
  uint32_t generation;
  std::string body;
};

// Appends `objects` and one cross-reference section listing them, then the trailer (with `/Prev` when
// this is an update) and the end of file.
inline void append_section(std::string& out, const std::vector<Object>& objects, uint32_t size,
                           std::optional<std::size_t> previous, std::size_t& xref_at) {
  std::map<uint32_t, std::pair<std::size_t, uint32_t>> offsets;
  for (const Object& object : objects) {
    offsets[object.number] = {out.size(), object.generation};
    out += fmt::format("{} {} obj\n{}\nendobj\n", object.number, object.generation, object.body);
  }
  xref_at = out.size();
  out += "xref\n";
  if (!previous) out += "0 1\n0000000000 65535 f \n";
  for (const auto& [number, at] : offsets) {
    out += fmt::format("{} 1\n{:010} {:05} n \n", number, at.first, at.second);
  }
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R{} >>\nstartxref\n{}\n%%EOF\n", size,
                     previous ? fmt::format(" /Prev {}", *previous) : std::string(), xref_at);
}

inline std::string pdf(const std::vector<Object>& objects, uint32_t size) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::size_t xref = 0;
  append_section(out, objects, size, std::nullopt, xref);
  return out;
}

using oxv::testing::deflated;

inline std::string ascii85(const std::string& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, data.size() - i);
    uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      group = group << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    }
    if (group == 0 && n == 4) {
      out += 'z';
      continue;
    }
    char digits[5];
    for (int k = 4; k >= 0; --k) {
      digits[k] = static_cast<char>('!' + group % 85);
      group /= 85;
    }
    out.append(digits, n + 1);
    if (out.size() % 76 > 70) out += '\n';  // writers wrap their lines
  }
  return out + "~>";
}

inline std::string ascii_hex(const std::string& data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
    out += (i + 1) % 32 == 0 ? '\n' : ' ';
  }
  return out + ">";
}

// Runs of three or more equal bytes repeated, the rest as literal runs of at most 128 bytes.
inline std::string run_length(const std::string& data) {
  std::string out;
  std::string literal;
  auto flush = [&] {
    if (literal.empty()) return;
    out += static_cast<char>(literal.size() - 1);
    out += literal;
    literal.clear();
  };
  for (std::size_t i = 0; i < data.size();) {
    std::size_t run = 1;
    while (i + run < data.size() && data[i + run] == data[i] && run < 128) ++run;
    if (run >= 3) {
      flush();
      out += static_cast<char>(257 - run);
      out += data[i];
      i += run;
      continue;
    }
    literal += data[i++];
    if (literal.size() == 128) flush();
  }
  flush();
  return out + static_cast<char>(128);
}

// LZW as PDF writers write it: a clear code first, codes of 9 to 12 bits that widen one code early
// (one code later when not `early_change`), an end-of-data code last.
inline std::string lzw(const std::string& data, bool early_change = true) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  int width = 9;
  auto emit = [&](int code) {
    bits = bits << width | static_cast<uint32_t>(code);
    held += width;
    while (held >= 8) {
      out += static_cast<char>((bits >> (held - 8)) & 0xFF);
      held -= 8;
    }
  };
  std::map<std::string, int> table;
  auto reset = [&] {
    table.clear();
    for (int c = 0; c < 256; ++c) table[std::string(1, static_cast<char>(c))] = c;
  };
  reset();
  int next = 258;
  emit(256);
  std::string w;
  for (const char c : data) {
    const std::string wc = w + c;
    if (table.contains(wc)) {
      w = wc;
      continue;
    }
    emit(table[w]);
    table[wc] = next++;
    if (next >= (1 << width) + (early_change ? 0 : 1) && width < 12) ++width;
    if (next >= 4094) {
      emit(256);
      reset();
      next = 258;
      width = 9;
    }
    w = std::string(1, c);
  }
  if (!w.empty()) emit(table[w]);
  emit(257);
  if (held > 0) out += static_cast<char>((bits << (8 - held)) & 0xFF);
  return out;
}

// The PNG predictors over rows of `columns` bytes, the row filters taken in turn (none, sub, up,
// average, Paeth), as an encoder that picks per row writes them.
inline std::string png_predicted(const std::string& data, std::size_t columns) {
  std::string out;
  std::string previous(columns, '\0');
  for (std::size_t at = 0, row = 0; at < data.size(); at += columns, ++row) {
    std::string current = data.substr(at, columns);
    current.resize(columns, ' ');
    const int type = static_cast<int>(row % 5);
    out += static_cast<char>(type);
    for (std::size_t i = 0; i < columns; ++i) {
      const int x = static_cast<unsigned char>(current[i]);
      const int a = i > 0 ? static_cast<unsigned char>(current[i - 1]) : 0;
      const int b = static_cast<unsigned char>(previous[i]);
      const int c = i > 0 ? static_cast<unsigned char>(previous[i - 1]) : 0;
      int predicted = 0;
      if (type == 1) predicted = a;
      if (type == 2) predicted = b;
      if (type == 3) predicted = (a + b) / 2;
      if (type == 4) {
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out += static_cast<char>((x - predicted) & 0xFF);
    }
    previous = current;
  }
  return out;
}

inline std::string stream(const std::string& dictionary, const std::string& data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dictionary, data.size(), data);
}

// A content stream of `lines` lines of running text in Helvetica, then `quote` on a line of its own.
inline std::string content(const std::string& quote, int lines) {
  // Every line stays on the page (pdftotext leaves out what falls below it): 60 lines at most.
  std::string out = "BT /F1 10 Tf 12 TL 72 760 Td\n";
  for (int i = 1; i <= lines; ++i) {
    out += fmt::format("(Entry {} of the ledger records parcel {} shipped to depot {}) Tj T*\n", i, i * 37 % 101,
                       i * 13 % 17);
  }
  out += "(" + quote + ") Tj\nET";
  return out;
}

// Catalog 1, page tree 2, page 3 (generation `page_generation`) showing content 4 (generation
// `content_generation`) in font 5.
inline std::vector<Object> page_objects(const std::string& content_object, uint32_t page_generation = 0,
                                        uint32_t content_generation = 0) {
  return {
      {1, 0, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, 0, fmt::format("<< /Type /Pages /Kids [3 {} R] /Count 1 >>", page_generation)},
      {3, page_generation,
       fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 {} R "
                   "/Resources << /Font << /F1 5 0 R >> >> >>",
                   content_generation)},
      {4, content_generation, content_object},
      {5, 0, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"},
  };
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace objects_detail

// The shapes made here alone: generations and filter chains.
inline std::vector<PdfShape> object_storage_shapes() {
  namespace d = objects_detail;
  std::vector<PdfShape> shapes;

  {
    const std::string quote = "Harbour dues were settled in March";
    shapes.push_back({"generation_one",
                      d::pdf(d::page_objects(d::stream("", d::content(quote, 2)), 1, 1), 6), 1, quote,
                      "Harbour dues were waived in March"});
  }
  {
    // The first revision shows the draft; an update frees content 4, writes it again as generation 1
    // and points the page at it.
    const std::string draft = "The draft budget awaits approval";
    const std::string final_text = "The final budget was approved unanimously";
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::size_t xref = 0;
    d::append_section(out, d::page_objects(d::stream("", d::content(draft, 1))), 6, std::nullopt, xref);
    std::vector<d::Object> update = {
        {3, 0,
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 1 R "
         "/Resources << /Font << /F1 5 0 R >> >> >>"},
        {4, 1, d::stream("", d::content(final_text, 1))},
    };
    const std::size_t first = xref;
    d::append_section(out, update, 6, first, xref);
    shapes.push_back({"incremental_generation", out, 1, final_text, draft});
  }
  {
    const std::string quote = "Freight costs fell by a fifth";
    const std::string data = d::ascii85(d::deflated(d::content(quote, 12)));
    shapes.push_back({"ascii85_flate",
                      d::pdf(d::page_objects(d::stream("/Filter [/ASCII85Decode /FlateDecode]", data)), 6), 1, quote,
                      "Freight costs rose by a fifth"});
  }
  {
    // Long enough that the codes widen past 9 and 10 bits.
    const std::string quote = "Warehouse stock was counted twice";
    const std::string data = d::lzw(d::png_predicted(d::content(quote, 60), 24));
    shapes.push_back(
        {"lzw_png_predictor",
         d::pdf(d::page_objects(d::stream(
                    "/Filter /LZWDecode /DecodeParms << /Predictor 12 /Colors 1 /BitsPerComponent 8 /Columns 24 >>",
                    data)),
                6),
         1, quote, "Warehouse stock was counted once"});
  }
  {
    const std::string quote = "Rainfall totals    matched the forecast";
    const std::string data = d::ascii_hex(d::run_length(d::content(quote, 6) + std::string(40, ' ')));
    shapes.push_back({"asciihex_runlength",
                      d::pdf(d::page_objects(d::stream("/Filter [/ASCIIHexDecode /RunLengthDecode]", data)), 6), 1,
                      "Rainfall totals matched the forecast", "Rainfall totals missed the forecast"});
  }
  return shapes;
}

// The plain page that the encrypted shapes encrypt: its content Flate-compressed, a title in the
// document information and an XMP metadata stream (left plain when metadata is not encrypted).
inline std::string plain_page_for_encryption(const std::string& quote) {
  namespace d = objects_detail;
  std::vector<d::Object> objects = d::page_objects(d::stream("/Filter /FlateDecode", d::deflated(d::content(quote, 3))));
  objects[0].body = "<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R >>";
  objects.push_back({6, 0, d::stream("/Type /Metadata /Subtype /XML",
                                     "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>"
                                     "<?xpacket end='w'?>")});
  objects.push_back({7, 0, "<< /Title (Quarterly shipping review) /Producer (pdf_shapes) >>"});
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::map<uint32_t, std::size_t> offsets;
  for (const auto& object : objects) {
    offsets[object.number] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", object.number, object.body);
  }
  const std::size_t xref = out.size();
  out += "xref\n0 8\n0000000000 65535 f \n";
  for (const auto& [number, at] : offsets) out += fmt::format("{:010} 00000 n \n", at);
  out += fmt::format("trailer\n<< /Size 8 /Root 1 0 R /Info 7 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  return out;
}

// One way qpdf encrypts: its name and the options between "--encrypt" and "--" (after the two
// passwords), and the options before.
struct QpdfEncryption {
  std::string name;
  std::vector<std::string> key;
  std::vector<std::string> before;
};

inline std::vector<QpdfEncryption> owner_password_encryptions() {
  return {
      {"rc4_40", {"40"}, {"--allow-weak-crypto"}},
      {"rc4_128", {"128"}, {"--allow-weak-crypto"}},
      {"aes_128", {"128", "--use-aes=y"}, {}},
      {"aes_128_clear_metadata", {"128", "--use-aes=y", "--cleartext-metadata"}, {}},
      {"aes_128_object_streams", {"128", "--use-aes=y"}, {"--object-streams=generate"}},
      {"aes_256_r6", {"256"}, {}},
      {"aes_256_r5", {"256", "--force-R5"}, {"--allow-weak-crypto"}},
      {"aes_256_object_streams", {"256"}, {"--object-streams=generate"}},
      {"rc4_128_object_streams", {"128"}, {"--allow-weak-crypto", "--object-streams=generate"}},
  };
}

// `plain` encrypted by qpdf with user password `user` and owner password "owner", written in `folder`;
// the error text when qpdf is missing or fails.
inline std::optional<std::string> qpdf_encrypt(const std::filesystem::path& folder, const std::string& plain,
                                               const QpdfEncryption& how, const std::string& user,
                                               std::string& error) {
  const auto qpdf = oxv::process::find_in_path("qpdf");
  if (!qpdf) {
    error = "qpdf is missing: apt-get install qpdf";
    return std::nullopt;
  }
  std::filesystem::create_directories(folder);
  const auto in = folder / (how.name + "_plain.pdf");
  const auto out = folder / (how.name + ".pdf");
  std::ofstream(in, std::ios::binary) << plain;
  std::vector<std::string> argv = {qpdf->string()};
  argv.insert(argv.end(), how.before.begin(), how.before.end());
  argv.insert(argv.end(), {"--encrypt", user, "owner"});
  argv.insert(argv.end(), how.key.begin(), how.key.end());
  argv.insert(argv.end(), {"--", in.string(), out.string()});
  const auto run = oxv::process::run(argv);
  if (!run || !run->success()) {
    error = "qpdf failed: " + (run ? run->err : run.error());
    return std::nullopt;
  }
  return objects_detail::read_bytes(out);
}

// The plain page encrypted every way qpdf encrypts with an owner password only (the user password is
// empty: viewers open it without asking). Empty with `error` set when qpdf is missing or fails.
inline std::vector<PdfShape> encrypted_shapes(const std::filesystem::path& folder, std::string& error) {
  const std::string quote = "Container traffic doubled at the northern pier";
  const std::string plain = plain_page_for_encryption(quote);
  std::vector<PdfShape> shapes;
  for (const QpdfEncryption& how : owner_password_encryptions()) {
    auto bytes = qpdf_encrypt(folder, plain, how, "", error);
    if (!bytes) return {};
    shapes.push_back({"encrypted_" + how.name, std::move(*bytes), 1, quote,
                      "Container traffic halved at the northern pier"});
  }
  return shapes;
}

// object_storage_shapes and encrypted_shapes together; empty with `error` set when qpdf is missing or
// fails.
inline std::vector<PdfShape> stored_shapes(const std::filesystem::path& folder, std::string& error) {
  std::vector<PdfShape> shapes = object_storage_shapes();
  const std::vector<PdfShape> encrypted = encrypted_shapes(folder, error);
  if (encrypted.empty()) return {};
  shapes.insert(shapes.end(), encrypted.begin(), encrypted.end());
  return shapes;
}

}  // namespace pdf_shapes
