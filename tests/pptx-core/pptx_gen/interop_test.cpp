// Packages we write against outside readers (unzip, Python's zipfile, LibreOffice) and a package another
// program wrote against our reader. The LibreOffice tests share one profile folder per build tree and
// hold a CTest resource lock, so two never run at once.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_test_deck.h"
#include "pptx_test_office.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;

// testzip returns the name of the first member that fails its CRC check, or None, which reaches
// the test as a JSON null. The hashes are taken over the inflated bytes, so the compression method
// doesn't affect them.
constexpr const char* kInteropPyDump = R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = {i.filename: hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}
print(json.dumps({"bad": bad, "entries": entries}))
)";

// Writes every entry of argv[1] into argv[2] in reverse order, deflated, with the current time.
constexpr const char* kInteropPyRewrite = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as dst:
    for info in reversed(src.infolist()):
        dst.writestr(info.filename, src.read(info))
)";

// Checks one archive twice: unzip verifies it by itself, then Python's hashes are compared with
// the parts doc holds in memory. If either tool is missing it returns without a failure. ASSERT
// macros need a void function and leave only this helper, so the calling test carries on after a
// fatal failure here.
void interop_expect_outside_readers_agree(const stdfs::path& archive, const pptx_gen::PptxDocument& doc) {
  auto unzip = pptx_test::program("unzip", "unzip");
  auto python = pptx_test::program("python3", "python3");
  if (!unzip || !python) return;
  auto tested = pptx_test::run({*unzip, "-t", archive.string()});
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out.substr(0, 2000);

  auto dumped = pptx_test::run({*python, "-c", kInteropPyDump, archive.string()});
  auto parsed = oxv::json::parse(dumped.out);
  ASSERT_TRUE(parsed) << dumped.out;
  EXPECT_TRUE((*parsed)["bad"].is_null()) << (*parsed)["bad"];
  const auto& entries = (*parsed)["entries"];
  // Equal counts together with the lookup of every part name below rule out both a missing entry
  // and an extra one.
  EXPECT_EQ(entries.size(), doc.parts.size());
  for (const auto& [name, bytes] : doc.parts) {
    // This has to be fatal for the loop, because the next check indexes entries by the same name.
    ASSERT_TRUE(entries.contains(name)) << name;
    // [Content_Types].xml is written normalised; the fixture's has nothing to normalise.
    EXPECT_EQ(entries[name].get<std::string>(), oxv::crypto::sha256_hex(bytes)) << name;
  }
}

// Counts page objects by scanning the raw bytes for a /Type key whose value is exactly /Page. It
// sees only objects stored as plain text; a page dictionary inside a compressed object stream
// would not be counted.
size_t interop_pdf_pages(std::string_view pdf) {
  size_t pages = 0;
  for (size_t at = pdf.find("/Type"); at != std::string_view::npos; at = pdf.find("/Type", at + 5)) {
    // at + 5 is just past "/Type" and cannot exceed the size, so the substr below never throws,
    // even when the key ends the buffer.
    size_t p = at + 5;
    while (p < pdf.size() && (pdf[p] == ' ' || pdf[p] == '\n' || pdf[p] == '\r')) ++p;
    // "/Type /Pages" names the page tree node and must not count: after "/Page" comes "s", which
    // is alphanumeric. "/Type/Page/Parent" counts, since "/" ends the name. The cast matters
    // because isalnum is undefined for negative char values, and a PDF holds bytes above 127.
    if (pdf.substr(p, 5) == "/Page" && (p + 5 >= pdf.size() || !std::isalnum(static_cast<unsigned char>(pdf[p + 5]))))
      ++pages;
  }
  return pages;
}

// Builds a flat ODF presentation, a single XML file with one page and one text box per string.
// LibreOffice can load it directly, which gives the tests a deck that none of our own package code
// had a hand in. The texts are escaped, so markup characters in them cannot break the document.
std::string interop_fodp(const std::vector<std::string>& texts) {
  std::string pages;
  for (size_t i = 0; i < texts.size(); ++i)
    pages += fmt::format(
        R"(<draw:page draw:name="page{}"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">)"
        R"(<draw:text-box><text:p>{}</text:p></draw:text-box></draw:frame></draw:page>)",
        i + 1, oxv::xml::escape_markup(texts[i]));
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
         R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" )"
         R"(office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">)"
         "<office:body><office:presentation>" + pages + "</office:presentation></office:body></office:document>";
}

}  // namespace

// Runs the outside readers over a freshly built deck, then over the same deck after edits and a
// save.
TEST(PptxInterop, OutsideZipReadersAcceptWhatWeWrite) {
  oxv::testing::TempHome home;
  const std::string built = pptx_test::deck_bytes({"One", "Two", "Three"});
  const stdfs::path built_path = home.root() / "built.pptx";
  pptx_test::write_file(built_path, built);
  auto doc = pptx_gen::PptxDocument::from_bytes(built);
  ASSERT_TRUE(doc) << doc.error();
  interop_expect_outside_readers_agree(built_path, *doc);

  doc->replace_part("ppt/media/image1.png", std::string(3000, '\x89'));
  // Moves the last of the three slides to the front. The helper then compares the saved file with
  // doc as edited, so a change that reached memory but not the disk, or the reverse, fails.
  ASSERT_TRUE(doc->move_slide(2, 0));
  const stdfs::path saved_path = home.root() / "saved.pptx";
  ASSERT_TRUE(doc->save(saved_path));
  interop_expect_outside_readers_agree(saved_path, *doc);
}

// Python's copy has the same entries in reverse order with other timestamps, so the reader must
// not depend on the order or metadata our writer produces.
TEST(PptxInterop, OpensWhatPythonZipfileWrites) {
  oxv::testing::TempHome home;
  auto python = pptx_test::program("python3", "python3");
  if (!python) return;
  const std::string built = pptx_test::deck_bytes({"One", "Two"});
  pptx_test::write_file(home.root() / "ours.pptx", built);
  pptx_test::run({*python, "-c", kInteropPyRewrite, (home.root() / "ours.pptx").string(), (home.root() / "theirs.pptx").string()});
  auto theirs = pptx_gen::PptxDocument::open(home.root() / "theirs.pptx");
  ASSERT_TRUE(theirs) << theirs.error();
  auto ours = pptx_gen::PptxDocument::from_bytes(built);
  ASSERT_TRUE(ours);
  // Parts are compared by name and inflated content, and slides as parsed, so the two packages
  // must be equal despite their different zip layout.
  EXPECT_EQ(theirs->parts, ours->parts);
  EXPECT_EQ(theirs->slides, ours->slides);
  // Written back, the package is ours again: sorted, fixed times, the same bytes.
  EXPECT_EQ(*theirs->to_bytes(), *ours->to_bytes());
}

TEST(LibreOffice, BuiltDeckConvertsToPdf) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  if (!office.available()) return;
  const stdfs::path deck = home.root() / "built.pptx";
  // The second title holds &, < and >, which would make the slide XML malformed if they were
  // written unescaped.
  pptx_test::write_file(deck, pptx_test::deck_bytes({"Quarterly review", "Costs & <risks>"}));
  const stdfs::path out = home.root() / "out";
  const std::string pdf = pptx_test::read_file(office.convert(deck, "pdf", out));
  ASSERT_TRUE(pdf.starts_with("%PDF-")) << pdf.substr(0, 100);
  EXPECT_EQ(interop_pdf_pages(pdf), 2u);

  // Read back as LibreOffice understood it: both text boxes with their text.
  const std::string flat = pptx_test::read_file(office.convert(deck, "fodp", out));
  const size_t first = flat.find("Quarterly review");
  // The fodp output is XML itself, so the title has to be searched for in its escaped form.
  const size_t second = flat.find("Costs &amp; &lt;risks&gt;");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  // npos is the largest size_t, so this alone would pass if only the second title were missing;
  // the two checks above exclude that.
  EXPECT_LT(first, second);
}

// Goes the other way: LibreOffice writes the pptx, our reader opens and reorders it, and
// LibreOffice reads the saved result back.
TEST(LibreOffice, ForeignDeckOpensReordersAndSavesBack) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  if (!office.available()) return;
  const stdfs::path source = home.root() / "made.fodp";
  pptx_test::write_file(source, interop_fodp({"Slide One", "Slide Two", "Slide Three"}));
  const stdfs::path pptx = office.convert(source, "pptx", home.root() / "converted");

  auto doc = pptx_gen::PptxDocument::open(pptx);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->slides.size(), 3u);
  const char* texts[] = {"Slide One", "Slide Two", "Slide Three"};
  for (size_t i = 0; i < 3; ++i) {
    auto xml = doc->slide_xml(i);
    ASSERT_TRUE(xml) << i;
    EXPECT_NE(xml->find(texts[i]), std::string::npos) << i;
  }

  // Takes the first slide to the end: One, Two, Three becomes Two, Three, One.
  ASSERT_TRUE(doc->move_slide(0, 2));
  // Nothing in this test creates the "reordered" folder, so save is expected to cope with a
  // missing parent.
  const stdfs::path saved = home.root() / "reordered" / "deck.pptx";
  ASSERT_TRUE(doc->save(saved));
  const std::string flat = pptx_test::read_file(office.convert(saved, "fodp", home.root() / "back"));
  const size_t two = flat.find("Slide Two");
  const size_t three = flat.find("Slide Three");
  const size_t one = flat.find("Slide One");
  // Checking this one title is enough. Once it has a real position, the two comparisons below can
  // hold only if the others were found before it.
  ASSERT_NE(one, std::string::npos) << flat.substr(0, 2000);
  EXPECT_LT(two, three);
  EXPECT_LT(three, one);
}
