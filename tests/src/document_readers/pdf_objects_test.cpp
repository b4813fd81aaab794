// The object layer over the ways files store their objects: generations above 0, filter chains with
// predictors, and encryption opened with the empty user password; each file's page text against the
// words pdftotext reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/process.h"
#include "document_readers/pdf_objects.h"
#include "document_readers/pdf_security.h"
#include "document_readers/pdf_text.h"
#include "support/pdf_readings.h"
#include "support/pdf_shapes_objects.h"
#include "support/temp_home.h"

namespace {

namespace doc = document_readers;
namespace sd = pdf_shapes::objects_detail;

// The body carries no /Length, so the end of the data can be found only from the word endstream.
// No line feed goes before that word either: the reader would hand it back as part of the data,
// and the exact comparisons below would fail.
std::string pot_body(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " >>stream\n" + data + "endstream";
}

}  // namespace

// A filter array is undone from left to right, so the helpers nest the other way round: the filter
// named first is the outermost call. When a stage fails the whole chain is given up: 414243 does
// not come back as ABC but as the hex digits that were stored.
TEST(PdfObjects, FilterChainsDecodeEveryStage) {
  // This is 45 bytes long, which matters to the predictor cases, as they work in whole rows. With
  // 7 columns the last row holds 3 bytes and 4 spaces fill it; with 5 columns nothing is left
  // over, and the outer modulo in the expected value keeps the filling at 0 instead of 5.
  const std::string text = "BT /F1 12 Tf (Filters all the way down) Tj ET";
  // ASCII85 shortens four zero bytes to one z, so eight zeros make two of them. The five bytes of
  // Hello that follow make one full group and a short group of one byte.
  const std::string zeros(8, '\0');
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"ascii hex", pot_body("/Filter /ASCIIHexDecode", "48 65\n6C6c 6F>ignored"), "Hello"},
      {"ascii hex odd last digit", pot_body("/Filter /AHx", "414>"), "A@"},
      {"ascii85 with z and a short group", pot_body("/Filter /ASCII85Decode", sd::ascii85(zeros + "Hello")),
       zeros + "Hello"},
      {"ascii85 with its opening mark", pot_body("/Filter /ASCII85Decode", "<~87cURDZ~>"), "Hello"},
      {"run length", pot_body("/Filter /RunLengthDecode", sd::run_length("aaaaaaabcd" + std::string(200, 'z'))),
       "aaaaaaabcd" + std::string(200, 'z')},
      {"lzw", pot_body("/Filter /LZWDecode", sd::lzw(sd::content("lzw words", 80))), sd::content("lzw words", 80)},
      {"flate with png predictor",
       pot_body("/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 7 >>",
                sd::deflated(sd::png_predicted(text, 7))),
       text + std::string((7 - text.size() % 7) % 7, ' ')},
      {"ascii85 over flate", pot_body("/Filter [/ASCII85Decode /FlateDecode]", sd::ascii85(sd::deflated(text))), text},
      {"parameters aligned with the chain",
       pot_body("/Filter [/ASCIIHexDecode /FlateDecode] /DecodeParms [null << /Predictor 12 /Columns 5 >>]",
                sd::ascii_hex(sd::deflated(sd::png_predicted(text, 5)))),
       text + std::string((5 - text.size() % 5) % 5, ' ')},
      {"image codec ends the chain", pot_body("/Filter [/ASCIIHexDecode /DCTDecode]", "FFD8FFE0>"),
       "\xFF\xD8\xFF\xE0"},
      {"unknown filter leaves the data", pot_body("/Filter /Rot13Decode", "Uryyb"), "Uryyb"},
      {"a failing stage gives the stored data", pot_body("/Filter [/ASCIIHexDecode /FlateDecode]", "414243>"),
       "414243>"},
      {"names in capitals", pot_body("/FILTER /ASCIIHEXDECODE", "4142>"), "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc::pdf_stream_bytes(c.body), c.want) << c.name;
}

TEST(PdfObjects, TiffPredictorAndLzwWithoutEarlyChange) {
  // TIFF predictor 2, one colour of 8 bits: each byte is the difference to the one before it in its row.
  const std::string plain = "ABCDEFGHIJKL";
  std::string differenced;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Each row starts afresh: the A at 0 and the G at 6 are stored as they are, and every other
    // byte here becomes 1. Without the restart the second row would decode wrongly.
    differenced += i % 6 == 0 ? plain[i] : static_cast<char>(plain[i] - plain[i - 1]);
  }
  EXPECT_EQ(doc::pdf_stream_bytes(pot_body("/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 6 >>",
                                           sd::deflated(differenced))),
            plain);
  // With /EarlyChange 0 the codes widen one code later: decoding such data as early-change data breaks
  // as soon as the width grows, so only the late reading gives the text back.
  const std::string long_text = sd::content("late change", 50);
  const std::string late = sd::lzw(long_text, false);
  // Every data code stands for at least one byte, so this also keeps the number of codes below
  // 4,000.
  ASSERT_LT(long_text.size(), 4000u);
  EXPECT_EQ(doc::pdf_stream_bytes(pot_body("/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>", late)), long_text);
  // Without /DecodeParms the default applies, which is early change.
  EXPECT_NE(doc::pdf_stream_bytes(pot_body("/Filter /LZWDecode", late)), long_text);
}

// Every stage's output is charged to the file's budget, so data that expands through a stage other
// than Flate stops at the cap too and comes back as stored.
TEST(PdfObjects, EveryStageCountsAgainstTheBudget) {
  std::string bomb;
  // A length byte above 128 repeats the next byte 257 minus that many times: 257 - 129 = 128. The
  // 40,000 bytes thus stand for 2,560,000, well past the 1,048,576 allowed below.
  for (int i = 0; i < 20000; ++i) bomb += "\x81z";  // each pair: 128 bytes of "z"
  for (const std::string& dictionary : {std::string("/Filter /RunLengthDecode"),
                                        std::string("/Filter [/FlateDecode /RunLengthDecode]")}) {
    const std::string data = dictionary.find("Flate") != std::string::npos ? sd::deflated(bomb) : bomb;
    // Each dictionary gets a fresh budget, because the first round ends with its budget at 0.
    doc::PdfInflateBudget budget;
    budget.remaining = 1 << 20;
    // Comparing inside EXPECT_TRUE keeps a failure from printing 40,000 bytes of binary data.
    EXPECT_TRUE(doc::pdf_stream_bytes(pot_body(dictionary, data), budget) == data) << dictionary;
    // The decoded bytes are thrown away, yet they stay charged.
    EXPECT_LT(budget.remaining, std::size_t{1} << 20) << dictionary;
    // The budget spent, nothing decodes any more.
    budget.remaining = 0;
    EXPECT_EQ(doc::pdf_stream_bytes(pot_body("/Filter /ASCIIHexDecode", "4142>"), budget), "4142>");
    // Only the stream met with nothing left counts as refused; the one cut off halfway through is
    // not in this number.
    EXPECT_EQ(budget.streams_refused, 1u);
  }
  // An LZW bomb: a run of one byte codes itself ever longer, each code one byte longer than the one
  // before; 3,700 codes of under 7 KB stand for 6.8 MB.
  std::string lzw_bomb;
  {
    uint32_t bits = 0;
    int held = 0;
    int width = 9;
    int next = 258;
    // Codes are packed with the highest bit first. At most 7 bits wait between calls, so with a
    // 12-bit code no more than 19 bits of the 32 are in use, and bits already written may fall off
    // the top.
    auto emit = [&](int code) {
      bits = bits << width | static_cast<uint32_t>(code);
      held += width;
      while (held >= 8) {
        lzw_bomb += static_cast<char>((bits >> (held - 8)) & 0xFF);
        held -= 8;
      }
    };
    emit(256);
    // The codes run q, 258, 259 and so on to 3999. Each one from 258 up names the entry that it
    // completes itself: the decoder builds it from the previous string plus that string's first
    // byte, so 258 is qq and 259 is qqq.
    for (int code = 'q'; code < 4000; code = code == 'q' ? 258 : code + 1) {
      emit(code);
      // This is the early change: code 510 brings next to 512, so 511 is already written in 10
      // bits. The width stops at 12, the widest LZW code in a PDF.
      if (++next >= (1 << width) && width < 12) ++width;
    }
    emit(257);
    // The bits left over move to the top of a last byte, with zeros below them.
    if (held > 0) lzw_bomb += static_cast<char>((bits << (8 - held)) & 0xFF);
  }
  {
    doc::PdfInflateBudget roomy;
    const auto whole = doc::pdf_stream_bytes(pot_body("/Filter /LZWDecode", lzw_bomb), roomy);
    ASSERT_TRUE(whole);
    // One code for q and 3,742 from 258 to 3999 give strings of 1, 2, ... 3743 bytes, 7,006,896 in
    // all.
    EXPECT_EQ(whole->size(), std::size_t{3743} * 3744 / 2);
    EXPECT_EQ(whole->find_first_not_of('q'), std::string::npos);
  }
  doc::PdfInflateBudget budget;
  budget.remaining = 1 << 20;
  EXPECT_TRUE(doc::pdf_stream_bytes(pot_body("/Filter /LZWDecode", lzw_bomb), budget) == lzw_bomb);
  EXPECT_LT(budget.remaining, std::size_t{1} << 20);
}

TEST(PdfObjects, ObjectsOfEveryGenerationAreIndexed) {
  // There is no cross-reference table, so the objects must be found by their headers. Object 12 is
  // defined twice, as a string and then as a stream of generation 1; the kind of value found tells
  // which definition won.
  const std::string file =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "12 0 obj (first) endobj\n"
      "12 1 obj << /Length 5 >>\nstream\nlater\nendstream endobj\n"
      "7 3 obj << /Kid 12 1 R >> endobj\n";
  doc::PdfInflateBudget budget;
  doc::PdfObjectTable table(file, budget);
  const doc::PdfValue* holder = table.object(7);
  ASSERT_TRUE(holder);
  const doc::PdfValue* kid = holder->find("Kid");
  ASSERT_TRUE(kid && kid->is(doc::PdfValue::Kind::reference));
  const doc::PdfValue* target = table.resolve(kid);
  ASSERT_TRUE(target && target->is(doc::PdfValue::Kind::dictionary));  // the later definition
  // Six bytes come back although /Length says 5: the data runs up to endstream.
  EXPECT_EQ(table.stream(12), "later\n");
  const doc::PdfStreams streams = doc::scan_pdf_streams(file);
  ASSERT_EQ(streams.content_streams.size(), 1u);
  EXPECT_EQ(streams.content_streams[0], "later\n");
  // content_objects runs parallel to content_streams and gives the object number behind each.
  EXPECT_EQ(streams.content_objects[0], 12u);
}

// RC4 combines the data with a key stream by exclusive or, so the same call encrypts and decrypts,
// and one direction is enough to check.
TEST(PdfObjects, Rc4MatchesItsKnownVectors) {
  EXPECT_EQ(doc::pdf_rc4("Key", "Plaintext"), std::string("\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3", 9));
  EXPECT_EQ(doc::pdf_rc4("Secret", "Attack at dawn"),
            std::string("\x45\xA0\x1F\x64\x5F\xC3\x5B\x38\x35\x52\x54\x4B\x9B\xF5", 14));
}

// Strings of every object are decrypted with their object's key, streams too, metadata left plain when
// the file says so; a user password leaves the file locked.
TEST(PdfObjects, EncryptedFilesOpenWithTheEmptyUserPassword) {
  oxv::testing::TempHome home;
  const std::string plain = pdf_shapes::plain_page_for_encryption("Open without a password");
  for (const auto& how : pdf_shapes::owner_password_encryptions()) {
    std::string error;
    const auto bytes = pdf_shapes::qpdf_encrypt(home.root() / "enc", plain, how, "", error);
    ASSERT_TRUE(bytes) << error;
    // If the title could be read in the stored bytes, finding it below would prove nothing about
    // decryption.
    ASSERT_EQ(bytes->find("Quarterly shipping review"), std::string::npos) << how.name;
    doc::PdfInflateBudget budget;
    doc::PdfObjectTable table(*bytes, budget);
    // A file stays encrypted after it has been opened; locked tells whether the empty password
    // failed.
    EXPECT_TRUE(table.encrypted()) << how.name;
    EXPECT_FALSE(table.locked()) << how.name;
    bool titled = false;
    bool metadata = false;
    for (const uint32_t number : table.numbers()) {
      const doc::PdfValue* value = table.object(number);
      if (!value) continue;
      // Each object with a /Title overwrites the flag, so the last one decides.
      if (const doc::PdfValue* title = value->find("Title")) titled = title->text == "Quarterly shipping review";
      if (value->name_of("Type") == "Metadata") {
        // An XMP packet begins with these characters. Metadata stored in the clear would lose them
        // if it were decrypted all the same.
        metadata = table.stream(number).value_or("").starts_with("<?xpacket");
      }
    }
    EXPECT_TRUE(titled) << how.name;
    EXPECT_TRUE(metadata) << how.name;
    EXPECT_NE(doc::read_pdf_text(*bytes).text.find("Open without a password"), std::string::npos) << how.name;
  }
  std::string error;
  const auto locked = pdf_shapes::qpdf_encrypt(home.root() / "locked", plain, {"aes_256_user", {"256"}, {}}, "secret",
                                               error);
  ASSERT_TRUE(locked) << error;
  doc::PdfInflateBudget budget;
  doc::PdfObjectTable table(*locked, budget);
  EXPECT_TRUE(table.encrypted());
  EXPECT_TRUE(table.locked());
  doc::PdfInflateBudget plain_budget;
  doc::PdfObjectTable plain_table(plain, plain_budget);
  EXPECT_FALSE(plain_table.encrypted());
  EXPECT_FALSE(plain_table.locked());
}

TEST(PdfObjects, StoredShapesReadAsPdftotextReadsThem) {
  oxv::testing::TempHome home;
  std::string error;
  // An empty list would let the loop below pass without checking a thing.
  const std::vector<pdf_shapes::PdfShape> shapes = pdf_shapes::stored_shapes(home.root() / "enc", error);
  ASSERT_FALSE(shapes.empty()) << error;
  for (const auto& shape : shapes) {
    const std::vector<std::string> want = oxv::testing::text_words(oxv::testing::pdftotext_of(shape.bytes));
    const doc::PdfTextReading reading = doc::read_pdf_text(shape.bytes);
    EXPECT_EQ(reading.page_count, 1u) << shape.name;
    const std::vector<std::string> got = oxv::testing::text_words(reading.text);
    std::size_t same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
    // Equal lengths and a common start as long as the wanted list together mean equal lists.
    // Either alone would pass wrong text: two extra words at the end leave same unchanged.
    EXPECT_EQ(got.size(), want.size()) << shape.name;
    EXPECT_EQ(same, want.size()) << shape.name << " differs at word " << same << ": "
                                 << fmt::format("{}", fmt::join(got.begin() + static_cast<long>(same), got.end(), " "))
                                        .substr(0, 200);
    // Joining with single spaces lets a quote match across a line break of the page.
    const std::string words = fmt::format("{}", fmt::join(oxv::testing::text_words(reading.text), " "));
    EXPECT_NE(words.find(shape.true_quote), std::string::npos) << shape.name;
    EXPECT_EQ(words.find(shape.false_quote), std::string::npos) << shape.name;
  }
}
