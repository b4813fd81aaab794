// A deck with one slide per native chart kind (chart frame, chart part, its relationships, embedded
// workbook) and one per shape-drawn kind, built with the package builder, read by LibreOffice: one PDF page
// per slide with every chart's texts and visible ink, and saved back as PPTX with chart parts again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/ranges.h>

#include <regex>

#include "../pptx_test_deck.h"
#include "../pptx_test_office.h"
#include "chart_test_support.h"
#include "common/zip.h"
#include "pptx_gen/chart/render.h"
#include "pptx_gen/chart/shape_chart.h"
#include "pptx_gen/chart/workbook.h"
#include "pptx_gen/document.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/xml_static.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kChartContentType = "application/vnd.openxmlformats-officedocument.drawingml.chart+xml";
// Native charts and shape-drawn charts get the same frame, so both kinds have equal room for their
// texts.
const pptx_gen::Rect kChartFrame{609600, 457200, 10972800, 5943600};

// The shape goes in as finished XML without escaping, so callers must pass well-formed markup. An
// empty string gives a slide with nothing added to its tree.
std::string chart_deck_slide(const std::string& shape) {
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" + pptx_test::empty_tree() +
         shape + "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

// Slides with native charts come first and shape-drawn ones after them. The position in texts is
// the slide number less one, which the PDF check relies on.
struct ChartDeck {
  std::string bytes;
  std::vector<std::vector<std::string>> texts;  // per slide
  // How many of the slides hold a native chart, and so how many chart parts the package must
  // contain.
  std::size_t native = 0;
};

// The samples, plus a chart whose title and category hold a vertical tab, as from a word processor.
ChartDeck chart_deck_build() {
  auto natives = chart_test::native_samples();
  // XML 1.0 does not allow U+000B even as a character reference, so a title written out unchanged
  // would make the part unreadable. The expected "Pastedtitle" shows that the character is
  // dropped, not turned into a space.
  natives.push_back({"control", R"({"title":"Pasted\u000btitle","categories":["Left\u000bside","Right"],"series":[{"name":"Pasted","values":[3,4]},{"name":"Kept","values":[2,5]}]})",
                     {"Pastedtitle", "Leftside", "Right", "Kept"}});
  const auto shaped = chart_test::shape_samples();
  // The deck frame needs the slide count before any slide exists, so this sum must match the
  // number of add_slide calls in the two loops below.
  const auto slides = static_cast<uint32_t>(natives.size() + shaped.size());
  ChartDeck deck;
  pptx_gen::PackageBuilder b;
  pptx_test::add_deck_frame(b, slides, pptx_test::theme_xml());
  uint32_t n = 0;
  // Counts up before naming, so slides start at slide1.xml. Each call adds the slide, its
  // relationships and its content type together. Relationships are finished here, so all of them
  // must be added before the call.
  auto add_slide = [&](const std::string& shape, const pptx_gen::SlideRels& rels) {
    ++n;
    const std::string name = fmt::format("ppt/slides/slide{}.xml", n);
    b.add_xml(name, chart_deck_slide(shape));
    b.add_xml(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n), rels.finish());
    b.set_ct_override(name, std::string(pptx_test::kCt) + "presentationml.slide+xml");
  };
  for (const auto& sample : natives) {
    const auto spec = chart_test::spec(sample.json);
    // The number add_slide is about to use, so chart, workbook and slide share it: the first pass
    // has n = 0 and writes chart1.xml, Microsoft_Excel_Worksheet1.xlsx and slide1.xml. This holds
    // as long as each pass adds one slide.
    const uint32_t k = n + 1;
    const std::string workbook = fmt::format("Microsoft_Excel_Worksheet{}.xlsx", k);
    auto xlsx = pptx_gen::chart::render_workbook(spec);
    // The ASSERT macros need a function returning void, so failures here are only recorded and the
    // build goes on with an empty string in place of the part.
    EXPECT_TRUE(xlsx) << sample.name;
    b.add_xml(fmt::format("ppt/charts/chart{}.xml", k), pptx_gen::chart::render_chart(spec));
    b.add_xml(fmt::format("ppt/charts/_rels/chart{}.xml.rels", k), pptx_gen::chart::render_chart_relationships(workbook));
    b.add_binary("ppt/embeddings/" + workbook, xlsx ? *xlsx : "");
    b.set_ct_override(fmt::format("ppt/charts/chart{}.xml", k), kChartContentType);
    pptx_gen::SlideRels rels;
    // The returned id ties the frame on the slide to the chart part, so the frame must be given
    // this id and the slide these same relationships.
    const std::string rel = rels.add_chart(fmt::format("chart{}.xml", k));
    add_slide(pptx_gen::chart_frame(2, kChartFrame, rel), rels);
    deck.texts.push_back(sample.texts);
  }
  deck.native = natives.size();
  for (const auto& sample : shaped) {
    auto group = pptx_gen::chart::render_shape_chart(chart_test::spec(sample.json), 2, kChartFrame, "Liberation Sans",
                                                     "Noto Sans CJK SC");
    EXPECT_TRUE(group) << sample.name << ": " << (group ? "" : group.error());
    // Shape-drawn charts live entirely in the slide, so their relationships name no chart part or
    // workbook.
    add_slide(group ? *group : "", pptx_gen::SlideRels());
    deck.texts.push_back(sample.texts);
  }
  const auto problems = b.validate();
  EXPECT_TRUE(problems) << (problems ? "" : fmt::format("{}", fmt::join(problems.error(), "; ")));
  // Building consumes the builder, so validation has to come before it and b must not be used
  // afterwards.
  auto bytes = std::move(b).build_zip();
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  deck.bytes = bytes ? std::move(*bytes) : "";
  return deck;
}

// Turns every run of whitespace, line breaks included, into one space, so that a title wrapped as
// "Revenue by" and "region" is still found as one text.
std::string chart_deck_squeeze(const std::string& text) {
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

TEST(ChartDeck, PartsAreWellFormedAndTyped) {
  const ChartDeck deck = chart_deck_build();
  auto doc = pptx_gen::PptxDocument::from_bytes(deck.bytes);
  ASSERT_TRUE(doc) << doc.error();
  const std::string types(doc->part_text("[Content_Types].xml").value_or(""));
  // Chart parts are typed one by one through overrides, while the workbooks rely on the default
  // for their extension. Both strings are matched literally, so a change in attribute order would
  // fail here too.
  EXPECT_NE(types.find(R"(<Override PartName="/ppt/charts/chart1.xml" ContentType="application/vnd.openxmlformats-officedocument.drawingml.chart+xml"/>)"),
            std::string::npos);
  EXPECT_NE(types.find(R"(<Default Extension="xlsx" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"/>)"),
            std::string::npos);
  std::size_t charts = 0;
  for (const auto& [name, bytes] : doc->parts) {
    // Relationship parts such as ppt/charts/_rels/chart1.xml.rels do not match this prefix. They
    // fall through to the last branch and are not counted as charts.
    if (name.starts_with("ppt/charts/chart")) {
      ++charts;
      EXPECT_EQ(chart_test::xml_error(bytes), "") << name;
      EXPECT_EQ(chart_test::schema_order_error(bytes), "") << name;
    } else if (name.starts_with("ppt/embeddings/")) {
      // An embedded workbook is a zip package of its own, so its entries are opened and checked
      // one at a time.
      auto book = oxv::zip::Reader::from_view(bytes);
      ASSERT_TRUE(book) << name;
      for (const auto& entry : book->entries()) EXPECT_EQ(chart_test::xml_error(*book->read(entry.index)), "") << name;
    } else if (name.ends_with(".xml") || name.ends_with(".rels")) {
      EXPECT_EQ(chart_test::xml_error(bytes), "") << name;
    }
  }
  EXPECT_EQ(charts, deck.native);
}

TEST(LibreOffice, ChartDeckRendersAndSavesBackWithCharts) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  // Without the office suite and both PDF tools the test ends here, before any deck is built.
  if (!office.available() || !pdftoppm || !pdftotext) return;

  const ChartDeck deck = chart_deck_build();
  const stdfs::path path = home.root() / "charts.pptx";
  pptx_test::write_file(path, deck.bytes);
  const stdfs::path pdf = office.convert(path, "pdf", home.root() / "pdf");
  ASSERT_TRUE(pptx_test::read_file(pdf).starts_with("%PDF-"));

  const auto pages = pptx_test::pdf_pages(*pdftoppm, pdf, home.root() / "pages");
  // Pages and expected texts are read with the same index below, so a differing count must end the
  // test.
  ASSERT_EQ(pages.size(), deck.texts.size()) << "one PDF page per slide";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // pdftotext counts pages from 1. Giving the same number as first and last page limits the text
    // to one slide, so a label cannot be found on a neighbouring slide.
    const std::string page = std::to_string(i + 1);
    const std::string text =
        chart_deck_squeeze(pptx_test::run({*pdftotext, "-f", page, "-l", page, pdf.string(), "-"}).out);
    for (const auto& expected : deck.texts[i]) EXPECT_NE(text.find(expected), std::string::npos) << "page " << page << ": " << expected << "\n" << text;
    auto image = pptx_test::read_ppm(pptx_test::read_file(pages[i]));
    ASSERT_TRUE(image) << pages[i];
    // Extracted text alone does not show that anything was painted, so the page image must also
    // have an ink share above 0.02.
    EXPECT_GT(pptx_test::ink_share(*image), 0.02) << "page " << page << " renders blank";
  }

  // Saved back as PPTX, the charts come out as chart parts again: LibreOffice imported them as charts.
  const stdfs::path again = office.convert(path, "pptx", home.root() / "again");
  auto doc = pptx_gen::PptxDocument::open(again);
  ASSERT_TRUE(doc) << doc.error();
  std::size_t charts = 0;
  for (const auto& [name, bytes] : doc->parts)
    if (name.starts_with("ppt/charts/chart") && name.ends_with(".xml")) ++charts;
  // Equality works both ways: no native chart may be lost, and no shape-drawn one may come back as
  // a chart part.
  EXPECT_EQ(charts, deck.native);
}

}  // namespace
