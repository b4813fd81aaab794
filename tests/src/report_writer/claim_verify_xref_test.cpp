// The page locator over the ways PDFs store their objects and show their text: classic cross-reference
// tables, cross-reference streams with objects packed in object streams, hybrid files (a classic table
// whose trailer points to a cross-reference stream), a page tree that loops, a Type 3 font spaced by its
// glyph widths, a line drawn piece by piece with positioning, and an apostrophe of a font's encoding.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "document_readers/pdf_text.h"
#include "report_writer/claim_verify.h"
#include "support/office_docs.h"
#include "support/pdf_readings.h"

namespace {

namespace rw = report_writer;

std::string cx_stream(const std::string& dictionary, const std::string& data) {
  const std::string packed = oxv::testing::deflated(data);
  return fmt::format("<< {} /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", dictionary, packed.size(),
                     packed);
}

// Object 1 (numbered from 1) is the catalog. `hybrid` false: the objects that are not streams are packed
// into one object stream, and a cross-reference stream (no "trailer") lists every object. `hybrid` true:
// the objects that are streams stand in a classic table, whose trailer names the root and points with
// /XRefStm to a cross-reference stream listing the packed ones.
std::string cx_packed_pdf(const std::vector<std::string>& objects, bool hybrid) {
  const uint32_t n = static_cast<uint32_t>(objects.size());
  const uint32_t objstm = n + 1;
  const uint32_t xref = n + 2;
  std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::string> entries(n + 3);  // by object number: type, field 2, field 3
  auto entry = [](int type, uint32_t a, uint32_t b) {
    std::string e(1, static_cast<char>(type));
    for (int s = 24; s >= 0; s -= 8) e += static_cast<char>((a >> s) & 0xFF);
    e += static_cast<char>((b >> 8) & 0xFF);
    e += static_cast<char>(b & 0xFF);
    return e;
  };
  entries[0] = entry(0, 0, 65535);
  std::vector<std::size_t> offsets(n + 3, 0);
  std::string header, body;
  uint32_t index = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t number = i + 1;
    if (objects[i].find("stream\n") != std::string::npos) {
      offsets[number] = out.size();
      out += fmt::format("{} 0 obj\n{}\nendobj\n", number, objects[i]);
      entries[number] = entry(1, static_cast<uint32_t>(offsets[number]), 0);
    } else {
      header += fmt::format("{} {} ", number, body.size());
      body += objects[i] + "\n";
      entries[number] = entry(2, objstm, index++);
    }
  }
  offsets[objstm] = out.size();
  out += fmt::format("{} 0 obj\n{}\nendobj\n", objstm,
                     cx_stream(fmt::format("/Type /ObjStm /N {} /First {}", index, header.size()), header + body));
  entries[objstm] = entry(1, static_cast<uint32_t>(offsets[objstm]), 0);
  offsets[xref] = out.size();
  entries[xref] = entry(1, static_cast<uint32_t>(offsets[xref]), 0);
  std::string table;
  for (const std::string& e : entries) table += e;
  out += fmt::format("{} 0 obj\n{}\nendobj\n", xref,
                     cx_stream(fmt::format("/Type /XRef /Size {} /W [1 4 2]{}", n + 3, hybrid ? "" : " /Root 1 0 R"),
                               table));
  if (!hybrid) return out + fmt::format("startxref\n{}\n%%EOF\n", offsets[xref]);
  // The classic table lists the objects written directly; readers of old find the rest through /XRefStm.
  const std::size_t classic = out.size();
  // Packed objects are left out of it (not marked free), so that the stream's entries for them count.
  out += "xref\n0 1\n0000000000 65535 f \n";
  for (uint32_t number = 1; number < n + 3; ++number) {
    if (offsets[number]) out += fmt::format("{} 1\n{:010} 00000 n \n", number, offsets[number]);
  }
  return out + fmt::format("trailer\n<< /Size {} /Root 1 0 R /XRefStm {} >>\nstartxref\n{}\n%%EOF\n", n + 3,
                           offsets[xref], classic);
}

// The objects of a PDF of pages showing `contents` (one content stream each), with fonts F1 (Helvetica
// in WinAnsiEncoding), F2 (a font of narrow and wide glyphs with widths, as a typesetter embeds it) and
// F3 (a Type 3 font whose glyph space is a hundredth of text space). When `loop`, the root's kids end
// with the root itself.
std::vector<std::string> cx_objects(const std::vector<std::string>& contents, bool loop = false) {
  const std::size_t first_page = 6;
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) kids += fmt::format("{} 0 R ", first_page + 2 * i);
  if (loop) kids += "2 0 R ";
  std::string narrow_wide;  // codes 32..126: "i", "l", "t" narrow, "M", "W", "m" wide, the rest 556
  for (int c = 32; c < 127; ++c) {
    const int w = c == ' ' ? 278 : (c == 'i' || c == 'l' || c == 't') ? 222 : (c == 'M' || c == 'W' || c == 'm') ? 833 : 556;
    narrow_wide += fmt::format("{} ", w);
  }
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, contents.size()),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      fmt::format("<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Sans /FirstChar 32 /LastChar 126 "
                  "/Widths [{}] /Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding "
                  "/Differences [39 /quoteright] >> >>",
                  narrow_wide),
      // Glyphs "a" to "z" at codes 97..122, each 50 glyph units (half an em) wide, "m" 60.
      fmt::format("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 100 100] /FontMatrix [0.01 0 0 0.01 0 0] "
                  "/CharProcs << >> /FirstChar 97 /LastChar 122 /Widths [50 50 50 50 50 50 50 50 50 50 50 50 60 "
                  "50 50 50 50 50 50 50 50 50 50 50 50 50] /Encoding << /Type /Encoding /Differences [97 /a /b /c "
                  "/d /e /f /g /h /i /j /k /l /m /n /o /p /q /r /s /t /u /v /w /x /y /z] >> >>"),
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> >>",
                                  first_page + 2 * i + 1));
    objects.push_back(cx_stream("", contents[i]));
  }
  return objects;
}

const std::string kCxNotFound = "在 s 的定位符 第1页 处未找到引用文本";

// A line of a form as a typesetter draws it: every word (or a piece of one) placed by its own text
// matrix, kerning inside a word as TJ adjustments. The glyphs of "Mitgliedsbeitrags" and "bitte" are
// narrow and wide: read with guessed widths the pieces run into each other.
const char kCxFormLine[] =
    "BT /F2 10 Tf 1 0 0 1 50 700 Tm [(Bezahlung) -250 (des)] TJ "
    "1 0 0 1 118.9 700 Tm (Mitglieds) Tj 1 0 0 1 157.8 700 Tm [(bei) 20 (trags)] TJ "
    "1 0 0 1 198.2 700 Tm (bitte) Tj 1 0 0 1 218.8 700 Tm (per) Tj ET";

// Type 3 glyphs half an em wide (through the font matrix), the pieces placed by Td: gaps of 2.4 points
// part words (more than a tenth of the 20-point size), a gap of 0.4 points does not.
const char kCxType3Line[] =
    "BT /F3 20 Tf 72 720 Td (net) Tj 32.4 0 Td (sa) Tj 20.4 0 Td (les) Tj 32.4 0 Td (rose) Tj ET";

}  // namespace

TEST(ClaimVerifyXref, PdfsOfEveryStorageCiteTheirPages) {
  const std::vector<std::string> contents = {"BT /F1 12 Tf 72 720 Td (Revenue grew in every region) Tj ET",
                                             "BT /F1 12 Tf 72 720 Td (Costs fell) Tj ET"};
  const std::string classic = oxv::testing::pdf_from_objects(cx_objects(contents));
  const std::string streamed = cx_packed_pdf(cx_objects(contents), false);
  const std::string hybrid = cx_packed_pdf(cx_objects(contents), true);
  const std::string looped = cx_packed_pdf(cx_objects(contents, true), false);
  const std::string type3 = cx_packed_pdf(cx_objects({kCxType3Line}), false);
  const std::string form = cx_packed_pdf(cx_objects({kCxFormLine}), false);
  const std::string apostrophe = oxv::testing::pdf_from_objects(
      cx_objects({"BT /F1 11 Tf 72 720 Td (the firm\222s report) Tj 0 -14 Td /F2 11 Tf (the board's view) Tj ET"}));
  const struct {
    const char* name;
    const std::string* pdf;
    uint64_t page;
    std::string quote;
    std::string want;
  } cases[] = {
      {"classic", &classic, 1, "Revenue grew in every region", "ok"},
      {"classic", &classic, 1, "Revenue fell", kCxNotFound},
      {"streamed", &streamed, 1, "Revenue grew in every region", "ok"},
      {"streamed", &streamed, 2, "Costs fell", "ok"},
      {"streamed", &streamed, 2, "Revenue", "在 s 的定位符 第2页 处未找到引用文本"},
      {"streamed", &streamed, 3, "", "report_locator_out_of_range: 第3页不存在（共 2 页）"},
      {"hybrid", &hybrid, 2, "Costs fell", "ok"},
      {"hybrid", &hybrid, 1, "Costs rose", kCxNotFound},
      {"looped", &looped, 2, "Costs fell", "ok"},
      {"looped", &looped, 3, "", "report_locator_out_of_range: 第3页不存在（共 2 页）"},
      {"type3", &type3, 1, "net sales rose", "ok"},
      {"type3", &type3, 1, "net sa les", kCxNotFound},
      {"type3", &type3, 1, "sales rose", "ok"},
      {"form", &form, 1, "Bezahlung des Mitgliedsbeitrags bitte per", "ok"},
      {"form", &form, 1, "Mitglieds beitrags", kCxNotFound},
      {"form", &form, 1, "bitte mit", kCxNotFound},
      {"apostrophe", &apostrophe, 1, "the firm\u2019s report", "ok"},
      {"apostrophe", &apostrophe, 1, "the firm's report", "ok"},
      {"apostrophe", &apostrophe, 1, "the board\u2019s view", "ok"},
      {"apostrophe", &apostrophe, 1, "the board's view", "ok"},
      {"apostrophe", &apostrophe, 1, "the firms report", kCxNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(oxv::testing::page_claim(*c.pdf, c.quote, c.page), c.want) << c.name << ": " << c.quote;
}

// The whole-file reader gives the same words as the page locator: the texts claims are made from.
TEST(ClaimVerifyXref, FileTextHasTheWordsThePagesAreCitedBy) {
  namespace doc = document_readers;
  const struct {
    std::string content;
    std::string text;
  } cases[] = {
      {kCxType3Line, "net sales rose"},
      {kCxFormLine, "Bezahlung des Mitgliedsbeitrags bitte per"},
      {"BT /F1 11 Tf 72 720 Td (firm\222s \223best\224) Tj ET", "firm\u2019s \u201Cbest\u201D"},
      {"BT /F2 11 Tf 72 720 Td (board's) Tj ET", "board\u2019s"},
  };
  for (const auto& c : cases) {
    const std::string pdf = cx_packed_pdf(cx_objects({c.content}), true);
    EXPECT_EQ(doc::extract_pdf_text(pdf), c.text) << c.content;
    const auto pages = rw::pdf_page_texts(pdf);
    ASSERT_TRUE(pages) << pages.error();
    ASSERT_EQ(pages->size(), 1u);
    EXPECT_EQ(pages->front(), c.text);
  }
}
