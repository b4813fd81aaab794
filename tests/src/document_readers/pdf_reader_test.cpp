/*
 * Builds small PDF files in memory and compares what the document readers make of them with exact
 * strings, counts and byte totals. The helpers stack: CMap text or page operators go into a
 * stream, streams into numbered objects, and those into a file that has a trailer but no
 * cross-reference table. The tests climb the same way, from references and object bodies through
 * inflating and string decoding to whole files read page by page. Two rules recur: a stream that
 * cannot be inflated comes back as stored, and a PdfInflateBudget carries its spending from one
 * call to the next, so the order of calls sharing one matters. The last test cancels a read from a
 * second thread.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent_records/cancel.h"
#include "document_readers/pdf_metadata.h"
#include "document_readers/pdf_objects.h"
#include "document_readers/pdf_text.h"
#include "support/office_docs.h"

namespace doc = document_readers;
using namespace std::string_literals;

namespace {

// compressBound gives the most that the data can need, so the output always has room. compress2
// then sets size to the bytes really written, and the resize cuts off the rest, which would
// otherwise trail the stream as zeros.
std::string pdft_compress(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

// Run-length deflate: a stream of many mebibytes of zeros is made in milliseconds.
std::string pdft_zeros(std::size_t size) {
  // The zeroed struct leaves the allocator fields null, which makes zlib use its own.
  z_stream z{};
  // Window bits of 15 ask for the zlib wrapper that /FlateDecode expects; a negative value would
  // give bare deflate data.
  deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_RLE);
  const std::string chunk(1u << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  // The input goes in as whole chunks of 1 MiB, so a size in between would be rounded up; a size
  // of 0 gives an empty string.
  for (std::size_t fed = 0; fed < size; fed += chunk.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    // Z_FINISH has to come with the last chunk, or the stream would lack its end. For 12 MiB that
    // is the round with fed at 11 MiB.
    const int flush = fed + chunk.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer means that deflate may hold more output, so it is called again until some room
    // is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// A whole object, header included, for files put together by hand. The dictionary text is appended
// straight after the number of /Length and must start with a space. The line feed before endstream
// is not counted in /Length, but the reader returns it with data that is not compressed.
std::string pdft_stream_object(int number, const std::string& data, const std::string& dictionary = "") {
  return std::to_string(number) + " 0 obj\n<< /Length " + std::to_string(data.size()) + dictionary +
         " >>\nstream\r\n" + data + "\nendstream\nendobj\n";
}

// The body must bring its own begin and end operators with their counts.
std::string pdft_cmap(const std::string& body) {
  return "/CIDInit /ProcSet findresource begin\n" + body + "\nendcmap\n";
}

// A file of the given objects, numbered from 1.
std::string pdft_file(const std::vector<std::string>& objects) {
  // An object's number is its place in the list plus one, so the references written inside the
  // objects depend on the order: putting one in the middle shifts all that follow. The catalog
  // must come first, as the trailer names object 1.
  std::string file = "%PDF-1.7\n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    file += number + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  return file + "trailer << /Root 1 0 R >>\n%%EOF\n";
}

// Only the body of an object, since pdft_file adds the header and endobj.
std::string pdft_stream(const std::string& data, const std::string& dictionary = "") {
  return "<< /Length " + std::to_string(data.size()) + dictionary + " >>\nstream\r\n" + data + "\nendstream";
}

}  // namespace

TEST(PdfObjects, ReferencesAndBodies) {
  EXPECT_EQ(doc::pdf_reference_after("/Root 1 0 R /Info 5 0 R", "/Root"), 1u);
  // A delimiter right after the "R" ends the reference, as office suites write it.
  EXPECT_EQ(doc::pdf_reference_after("/Root 1 0 R/Info 5 0 R", "/Root"), 1u);
  EXPECT_EQ(doc::pdf_reference_after("/Contents 2 0 R>>", "/Contents"), 2u);
  EXPECT_EQ(doc::pdf_reference_after("/Root 1 0 Rx", "/Root"), std::nullopt);
  // This lookup takes references of generation 0 only, while a plus sign before the number, as in
  // the next case, does no harm.
  EXPECT_EQ(doc::pdf_reference_after("/Root 1 2 R", "/Root"), std::nullopt);
  EXPECT_EQ(doc::pdf_reference_after("/Root +7 0 R", "/Root"), 7u);
  EXPECT_EQ(doc::pdf_reference_after("/Pages", "/Root"), std::nullopt);

  using V = std::vector<uint32_t>;
  EXPECT_EQ(doc::pdf_reference_array_after("/Kids [3 0 R 4 0 R 5 0 R]", "/Kids"), (V{3, 4, 5}));
  // A reference of another generation is passed over and the ones after it are still read. An
  // array cut short likewise gives those that were complete.
  EXPECT_EQ(doc::pdf_reference_array_after("/Kids [3 0 R 4 1 R 5 0 R]", "/Kids"), (V{3, 5}));
  EXPECT_EQ(doc::pdf_reference_array_after("/Kids [3 0 R 4 0", "/Kids"), (V{3}));
  // /Contents may name one stream or an array of them, so a single reference counts as a list of
  // one.
  EXPECT_EQ(doc::pdf_reference_array_after("/Contents 7 0 R", "/Contents"), (V{7}));
  EXPECT_EQ(doc::pdf_reference_array_after("/Contents 7 0 R>>", "/Contents"), (V{7}));
  EXPECT_EQ(doc::pdf_reference_array_after("/Type /Page", "/Contents"), V{});

  // Object 12 stands first on purpose: its header contains the text "2 0 obj", and a plain search
  // for object 2 would stop there and return twelve.
  const std::string file = "12 0 obj\n(twelve)\nendobj\n2 0 obj\n(two)\nendobj\n";
  EXPECT_EQ(doc::pdf_object_body(file, 2), "\n(two)\n");
  EXPECT_EQ(doc::pdf_object_body(file, 12), "\n(twelve)\n");
  EXPECT_EQ(doc::pdf_object_body(file, 3), std::nullopt);
  // An object without endobj has no body, not one that runs to the end of the file.
  EXPECT_EQ(doc::pdf_object_body("4 0 obj no end", 4), std::nullopt);
  EXPECT_EQ(doc::find_bytes("abcabc", "ca"), 2u);
  EXPECT_EQ(doc::find_bytes("ab", "abc"), std::nullopt);
}

TEST(PdfObjects, StreamBytes) {
  const std::string text = "BT (Hello) Tj ET";
  struct Case {
    std::string name;
    std::string body;
    // No value means that there is no complete stream at all. Data that fails to inflate still has
    // one: the stored bytes.
    std::optional<std::string> data;
  } cases[] = {
      {"raw with CR LF", "<< /Length 5 >>\nstream\r\nabcde\nendstream", "abcde\n"},
      {"raw with LF", "<< >>stream\nabcdeendstream", "abcde"},
      {"lone CR kept", "<< >>stream\rabcendstream", "\rabc"},
      {"flate", "<< /Filter /FlateDecode >>stream\n" + pdft_compress(text) + "endstream", text},
      {"flate in capitals", "<< /FILTER /FLATEDECODE >>stream\n" + pdft_compress(text) + "endstream", text},
      {"damaged zlib stays raw", "<< /Filter /FlateDecode >>stream\nxx\x9c\x01garbageendstream",
       "xx\x9c\x01garbage"s},
      {"cut zlib stays raw", "<< /Filter /FlateDecode >>stream\n" + pdft_compress(text).substr(0, 8) + "endstream",
       pdft_compress(text).substr(0, 8)},
      {"no endstream", "<< >>stream\nabc", std::nullopt},
      {"no stream", "<< /Type /Page >>", std::nullopt},
  };
  // The raw cases fix where the data begins: CR LF or LF after the word stream is dropped, but a
  // lone CR belongs to the data. At the other end nothing is trimmed, so the line feed before
  // endstream stays.
  for (const auto& c : cases) EXPECT_EQ(doc::pdf_stream_bytes(c.body), c.data) << c.name;
}

TEST(PdfObjects, InflateCapsTurnBombsIntoRawData) {
  // 80 MiB of zeros: past the stream cap, so the stream counts as not inflated.
  const std::string bomb = pdft_zeros(80u << 20);
  // The stored form is small, so only the inflated size can be what stops the stream.
  ASSERT_LT(bomb.size(), 1u << 20);
  const std::string body = "<< /Filter /FlateDecode >>stream\n" + bomb + "endstream";
  EXPECT_EQ(doc::pdf_stream_bytes(body), bomb);

  // Under the stream cap, the file budget still runs out.
  const std::string small = pdft_compress(std::string(1u << 20, 'a'));
  doc::PdfInflateBudget budget;
  // That is 1.5 MiB: the first stream takes 1 MiB and leaves 524,288 bytes, too few for the same
  // stream again.
  budget.remaining = (3u << 20) / 2;
  const std::string small_body = "<< /Filter /FlateDecode >>stream\n" + small + "endstream";
  EXPECT_EQ(doc::pdf_stream_bytes(small_body, budget)->size(), 1u << 20);
  EXPECT_EQ(doc::pdf_stream_bytes(small_body, budget), small);
}

TEST(PdfObjects, EveryInflatedByteSpendsTheFileBudget) {
  // Each stream stops at what the budget has left and comes back raw, yet its inflated bytes are spent:
  // the first uses up the file, and later streams are not inflated at all. (A small budget keeps the
  // test quick; the file limit works the same way.)
  const std::string bomb = pdft_zeros(12u << 20);
  const std::string body = "<< /Filter /FlateDecode >>stream\n" + bomb + "endstream";
  doc::PdfInflateBudget budget;
  budget.remaining = 10u << 20;
  // The first round inflates 10 of the 12 MiB and spends everything; the other two find nothing
  // left. All three look alike from outside, so the counters below are needed to tell them apart.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(doc::pdf_stream_bytes(body, budget), bomb) << i;
  EXPECT_EQ(budget.remaining, 0u);
  const std::string small = pdft_compress("BT (x) Tj ET");
  EXPECT_EQ(doc::pdf_stream_bytes("<< /Filter /FlateDecode >>stream\n" + small + "endstream", budget), small);
  // Two rounds of the loop and the small stream were refused; the first round was cut off but not
  // refused.
  EXPECT_EQ(budget.streams_refused, 3u);

  // A whole file of forty such streams as page contents: what was inflated stays within the budget and
  // the streams past it are reported.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
  std::string contents;
  // The page is object 3, so its streams are 4 to 43. The loop that adds them must follow the
  // page, or these numbers would point elsewhere.
  for (int i = 0; i < 40; ++i) contents += std::to_string(4 + i) + " 0 R ";
  objects.push_back("<< /Type /Page /Parent 2 0 R /Contents [" + contents + "] >>");
  for (int i = 0; i < 40; ++i) objects.push_back(pdft_stream(bomb, " /Filter /FlateDecode"));
  doc::PdfInflateBudget file_budget;
  file_budget.remaining = 20u << 20;
  const auto reading = doc::read_pdf_text(pdft_file(objects), nullptr, file_budget);
  EXPECT_LE(reading.inflated_bytes, 20u << 20);
  // The first stream fits and leaves 8 MiB, the second is cut off there, and the other 38 of the
  // 40 are refused.
  EXPECT_EQ(reading.streams_not_inflated, 38u);
  EXPECT_EQ(reading.page_count, 1u);
}

TEST(PdfObjects, StreamScanSkipsFalseHeaders) {
  // Two headers here are false: the word obj in a comment, and one with x where the number
  // belongs, whose stream must not be taken. The empty stream of object 3 gives no entry either.
  const std::string file = "%PDF-1.4\n% a comment obj\n" + pdft_stream_object(1, "BT (A) Tj ET") +
                           "x 0 obj\nstream\nnot an object\nendstream\nendobj\n" +
                           pdft_stream_object(2, pdft_cmap("1 beginbfchar\n<01> <0041>\nendbfchar")) +
                           "3 0 obj\n<< /Length 0 >>\nstream\r\nendstream\nendobj\n" + pdft_stream_object(4, "BT (B) Tj ET");
  const auto streams = doc::scan_pdf_streams(file);
  // The CMap of object 2 lies between these two in the file but goes into a list of its own.
  EXPECT_EQ(streams.content_streams, (std::vector<std::string>{"BT (A) Tj ET\n", "BT (B) Tj ET\n"}));
  ASSERT_EQ(streams.cmap_texts.size(), 1u);
  EXPECT_NE(streams.cmap_texts[0].find("beginbfchar"), std::string::npos);
}

TEST(PdfText, DecodesShownStrings) {
  // The keys are raw code bytes of one or two bytes, so the same map serves <00030011> as two
  // codes and <0A0B> as two codes of one byte each.
  doc::PdfUnicodeMap map{{"\x00\x03"s, " "}, {"\x00\x11"s, "."}, {"\x0a"s, "中"}, {"\x0b"s, "文"}};
  struct Case {
    std::string name;
    std::string stream;
    // Numbers in a TJ array are thousandths of the font size, and a negative one widens the gap:
    // -80 is 0.08 em and stays inside a word, while -150 is 0.15 em and becomes a space.
    std::string text;
  } cases[] = {
      {"Tj lines", "BT /F1 12 Tf (Hello) Tj T* (World) Tj ET", "Hello\nWorld"},
      {"TJ kerning", "[(Hel) 20 (lo)] TJ", "Hello"},
      {"TJ small gap", "[(dis) -80 (trict)] TJ", "district"},
      {"TJ gap past a tenth of an em", "[(dis) -150 (trict)] TJ", "dis trict"},
      {"TJ word gap", "[(Hel) -300 (lo)] TJ", "Hel lo"},
      {"Td gap on a line", "BT 10 Tf 0 0 Td (ab) Tj 20 0 Td (cd) Tj ET", "ab cd"},
      {"Td to the next line", "BT 10 Tf 0 0 Td (ab) Tj 0 -12 Td (cd) Tj ET", "ab\ncd"},
      {"escaped parentheses", R"((\(x\)) Tj)", "(x)"},
      {"octal", R"((\101) Tj)", "A"},
      {"octal above a byte", R"((a\400b) Tj)", "ab"},
      {"other escape", R"((\q) Tj)", "q"},
      {"control escapes", R"((a\tb\nc) Tj)", "a\tb\nc"},
      {"nested parentheses", "(a (b) c) Tj", "a (b) c"},
      {"dictionary values dropped", "<< /Author (Me) /Title (T) >>", ""},
      {"quote operators", "(a) ' 1 2 (b) \" (c) '", "a\nb\nc"},
      {"two-byte codes", "<00030011> Tj", " ."},
      {"one code", "<0003> Tj", " "},
      {"one-byte codes", "<0A0B> Tj", "中文"},
      {"unmapped to utf-8", "<41> Tj", "A"},
      {"spaces in hex ignored", "<4 1 4 2> Tj", "AB"},
      {"operator glued to name", "(a) Tj/F1 (b) Tj", "ab"},
      {"unterminated literal", "(a) Tj (b Tj", "a"},
      {"unterminated hex", "(a) Tj <0041", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc::decode_pdf_text_strings(c.stream, map), c.text) << c.name;
  // With no map the bytes come back unchanged. The literal is written in two pieces because \x
  // takes every hex digit after it and would swallow the A.
  EXPECT_EQ(doc::decode_pdf_text_strings("<0041> Tj", {}), "\x00"s "A");
}

TEST(PdfText, BuildsOneMap) {
  // Both texts go into one map in the order given, so the second can replace entries of the first.
  const auto map = doc::parse_to_unicode_cmap({
      pdft_cmap("2 beginbfchar\n<0003> <0020>\n<0004> <D835DC00>\nendbfchar\n"
           "1 beginbfrange\n<0020> <0022> <0041>\nendbfrange\n"
           "1 beginbfrange\n<0030> <002F> <0041>\nendbfrange"),
      pdft_cmap("1 beginbfchar\n<0003> <0021>\n<0005> <D835>\nendbfchar\n"
           "1 beginbfrange\n<00000000> <FFFFFFFF> <0041>\n<0040> <0041> [<0061> <0062>]\nendbfrange"),
  });
  EXPECT_EQ(map.at("\x00\x03"s), "!");  // the later entry wins
  // A surrogate pair makes one character: D835 and DC00 give 10000 + 35 * 400 + 0 = 1D400, all in
  // hex.
  EXPECT_EQ(map.at("\x00\x04"s), "\U0001D400");
  // Half a surrogate pair gives no character, but the entry exists: at() would throw if it did
  // not.
  EXPECT_EQ(map.at("\x00\x05"s), "");
  EXPECT_EQ(map.at("\x00\x20"s), "A");
  // The range counts up from its first code: 0022 is two past 0020, so 0041 becomes 0043.
  EXPECT_EQ(map.at("\x00\x22"s), "C");
  // A range whose end, 002F, lies below its start, 0030, adds nothing.
  EXPECT_FALSE(map.contains("\x00\x30"s));
  EXPECT_FALSE(map.contains("\x00\x00\x00\x00"s));  // a range past the bound adds nothing
  // The six are 0003, 0004 and 0005 from the single entries and 0020 to 0022 from the range.
  EXPECT_EQ(map.size(), 6u);

  EXPECT_EQ(doc::pdf_hex_bytes(" <4a6B> "), "Jk");
  EXPECT_EQ(doc::pdf_hex_bytes("<4>"), std::nullopt);
  EXPECT_EQ(doc::pdf_hex_bytes("<>"), std::nullopt);
  EXPECT_EQ(doc::pdf_hex_bytes("<zz>"), std::nullopt);
  // The result has 32 bits, so of five bytes the last four remain and the leading 01 is dropped.
  EXPECT_EQ(doc::bytes_to_code("\x01\x02\x03\x04\x05"), 0x02030405u);
  EXPECT_EQ(doc::code_to_bytes(0x0102, 2), "\x01\x02");
  // A single byte left at the end is ignored.
  EXPECT_EQ(doc::utf16be_to_string("\x00\x41\x00"s), "A");
}

TEST(PdfText, ExtractsAFile) {
  const std::string file =
      "%PDF-1.4\n" + pdft_stream_object(1, pdft_cmap("1 beginbfchar\n<0041> <4E2D>\nendbfchar")) +
      pdft_stream_object(2, pdft_compress("BT <0041> Tj ET"), " /Filter /FlateDecode") + pdft_stream_object(3, "BT ( ) Tj ET") +
      pdft_stream_object(4, "BT [(x) -20 (y)] TJ ET") + "trailer << /Root 1 0 R >>";
  // There is no page tree here and no font that names the CMap, yet the code 0041 is still looked
  // up in it. Each stream gives a line of its own, the blank one gives none, and the -20 in the
  // last is too small for a space.
  EXPECT_EQ(doc::extract_pdf_text(file), "中\nxy");
  EXPECT_EQ(doc::extract_pdf_text("%PDF-1.4 no streams"), "");
}

TEST(PdfText, EachFontDecodesWithItsOwnMap) {
  // Two subset fonts number their glyphs from 01 alike, as office suites write them; the third page is
  // a scan: an image and no text.
  const std::string cmap_latin = pdft_cmap("2 beginbfchar\n<01> <0048>\n<02> <0069>\nendbfchar");
  const std::string cmap_cjk = pdft_cmap("2 beginbfchar\n<01> <4E16>\n<02> <754C>\nendbfchar");
  // Both fonts show the codes 01 and 02, so one map shared by the file would give the same letters
  // twice. The doubled backslashes reach the PDF as octal escapes. The last block is turned by 90
  // degrees, so its gap of 0.4 em has to be measured along the text, not across the page.
  const std::string page_one =
      "BT /F1 10 Tf 1 0 0 1 50 700 Tm <0102> Tj /F2 10 Tf <0102> Tj ET\n"
      "BT /F1 10 Tf 1 0 0 1 50 686 Tm [(\\001\\002) -20 <01> 30 <02>] TJ ET\n"
      "BT /F2 10 Tf 0 1 -1 0 300 100 Tm [<01> -400 <02>] TJ ET";
  // No resources define /Missing, so its string is read as plain bytes.
  const std::string page_two = "BT /F1 10 Tf 50 700 Td (\\001) Tj /Missing 10 Tf (Ok) Tj ET";
  const std::string scan = "q 600 0 0 800 0 0 cm /Im1 Do Q";
  const std::string fonts = "/Font << /F1 6 0 R /F2 7 0 R >>";
  // The fonts sit on the /Pages node, and the first two pages inherit them. By position, 3 to 5
  // are the pages, 6 and 7 the fonts, 8 and 9 their CMaps, 10 to 12 the contents and 13 the image.
  const auto file = pdft_file({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /Resources << " + fonts + " >> >>",
      "<< /Type /Page /Parent 2 0 R /Contents 10 0 R >>",
      "<< /Type /Page /Parent 2 0 R /Contents [11 0 R] >>",
      "<< /Type /Page /Parent 2 0 R /Contents 12 0 R /Resources << /XObject << /Im1 13 0 R >> >> >>",
      "<< /Type /Font /Subtype /TrueType /FirstChar 1 /Widths [600 300] /ToUnicode 8 0 R >>",
      "<< /Type /Font /Subtype /Type1 /FirstChar 1 /Widths [1000 1000] /ToUnicode 9 0 R >>",
      pdft_stream(cmap_latin),
      pdft_stream(cmap_cjk),
      pdft_stream(pdft_compress(page_one), " /Filter /FlateDecode"),
      pdft_stream(page_two),
      pdft_stream(scan),
      pdft_stream("\xff\xd8\xff", " /Type /XObject /Subtype /Image /Width 1 /Height 1"),
  });
  const auto reading = doc::read_pdf_text(file);
  // The scanned page adds nothing here, not even a line break; only the list of pages without
  // text, numbered from 1, tells of it.
  EXPECT_EQ(reading.text, "Hi世界\nHiHi\n世 界\nHOk");
  EXPECT_EQ(reading.page_count, 3u);
  EXPECT_EQ(reading.pages_without_text, (std::vector<std::size_t>{3}));
  EXPECT_EQ(reading.pages_without_text_list(), "3");
}

TEST(PdfMetadata, PageCountAndInfoStrings) {
  EXPECT_EQ(doc::pdf_page_count("<< /Count 12 >> << /Count -3 >> << /Count 4 >>"), 12u);
  // None of the three gives a count: the first is too large for 32 bits, the second has a sign and
  // the third has no number.
  EXPECT_EQ(doc::pdf_page_count("/Count 99999999999 /Count +5 /Count"), std::nullopt);
  EXPECT_EQ(doc::pdf_page_count("no pages"), std::nullopt);
  EXPECT_EQ(doc::pdf_info_string(R"(/Producer (a\(b\) c) )", "Producer"), R"(a(b\)");
  // The hexadecimal string is passed over and the search goes on to the next /Producer.
  EXPECT_EQ(doc::pdf_info_string("/Producer <FEFF0041> ... /Producer (Later)", "Producer"), "Later");
  EXPECT_EQ(doc::pdf_info_string("/Producer 5 0 R", "Producer"), std::nullopt);
  EXPECT_EQ(doc::pdf_info_string("/Creator (x\\\\y)", "Creator"), "x\\y");
}

// Each input repeats something that promises a match and, except for the first, never delivers
// one. A reader that searched on to the end from every start would do so hundreds of thousands of
// times. No time is measured, so a slow scan shows only as a test that does not finish.
TEST(PdfReader, RepeatedConstructsStayLinear) {
  // 4 MiB keeps the test quick; a quadratic scan would take hours on it.
  const std::size_t size = 4u << 20;
  std::string strings;
  while (strings.size() < size) strings += "(a) Tj ";
  EXPECT_FALSE(doc::decode_pdf_text_strings(strings, {}).empty());
  std::string glued;
  while (glued.size() < size) glued += "(a)Tjx";
  EXPECT_EQ(doc::decode_pdf_text_strings(glued, {}), "");
  std::string producers;
  while (producers.size() < size) producers += "/Producer(";
  EXPECT_EQ(doc::pdf_info_string(producers, "Producer"), std::nullopt);
  std::string objects;
  while (objects.size() < size) objects += "x obj ";
  EXPECT_TRUE(doc::scan_pdf_streams(objects).content_streams.empty());
  std::string counts;
  while (counts.size() < size) counts += "/Count ";
  EXPECT_EQ(doc::pdf_page_count(counts), std::nullopt);
}

TEST(PdfText, HandsOutPagesOfCompressedTextAsTheyAreRead) {
  // Page and line number stand in every line, so lines that are lost, doubled or moved show up in
  // the comparison.
  const auto line = [](std::size_t page, std::size_t l) { return fmt::format("p{} l{} district council budget", page, l); };
  const std::string file = oxv::testing::make_compressed_text_pdf(40, 50, line);
  std::vector<std::string> blocks;
  // The view is copied at once, so the test does not rely on it after the callback returns. With a
  // callback the text goes only there, and the text of the result stays empty.
  const auto streamed = doc::read_pdf_text(file, nullptr, {}, [&](std::string_view block) { blocks.emplace_back(block); });
  EXPECT_TRUE(streamed.text.empty());
  EXPECT_EQ(streamed.page_count, 40u);
  EXPECT_EQ(streamed.streams_not_inflated, 0u);
  EXPECT_FALSE(streamed.cancelled);
  ASSERT_EQ(blocks.size(), 40u);
  for (std::size_t page = 1; page <= 40; ++page) {
    std::string expected;
    for (std::size_t l = 1; l <= 50; ++l) expected += (l > 1 ? "\n" : "") + line(page, l);
    EXPECT_EQ(blocks[page - 1], expected) << page;
  }
  // The whole text is the same blocks, one line feed between them.
  const auto whole = doc::read_pdf_text(file);
  std::string joined;
  for (const auto& block : blocks) joined += (joined.empty() ? "" : "\n") + block;
  EXPECT_EQ(whole.text, joined);
  // Handing out blocks must not change how much is inflated.
  EXPECT_EQ(whole.inflated_bytes, streamed.inflated_bytes);
}

TEST(PdfText, CancelStopsInsideOneLongStream) {
  // One page whose single stream inflates to about 32 MiB of text operators: the cancel token is looked
  // at while it is read, not only between pages.
  const std::string file = oxv::testing::make_compressed_text_pdf(
      1, 600'000, [](std::size_t, std::size_t) { return "the same line of a long page, again and again"; });
  // The small file shows that the work lies in the inflated stream, not in the stored bytes.
  ASSERT_LT(file.size(), 1u << 20);
  agent_records::CancelToken cancel;
  std::size_t blocks = 0, shown = 0;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // The page must take longer to read than this pause. If it were finished first, cancelled
    // would be false and the test would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The time is taken before the cancel, so the span measured below covers all of the reader's
    // reaction.
    cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
  });
  const auto reading = doc::read_pdf_text(file, &cancel, {}, [&](std::string_view block) {
    ++blocks;
    // Line feeds stand between lines, so a block has one line more than it has line feeds.
    shown += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
  });
  const auto returned_at = std::chrono::steady_clock::now();
  // The join must come before cancelled_at is read, since the other thread writes it. The return
  // time is taken before the join, so waiting for that thread is not counted.
  canceller.join();
  EXPECT_TRUE(reading.cancelled);
  EXPECT_LE(blocks, 1u);
  // The page has 600,000 lines; fewer shown means that the reader stopped inside the stream.
  EXPECT_LT(shown, 600'000u);
  // Generous: the whole stream takes far longer under the sanitizers; a hang would take minutes.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
}
