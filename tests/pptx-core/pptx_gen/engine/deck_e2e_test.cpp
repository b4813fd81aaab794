// A twelve-page deck request written by create_deck and read back as real programs read it: the package
// reopened with sound relationships, content types, shape ids and transitions; every native chart with
// its part and an embedded workbook that openpyxl reads; the deck report; LibreOffice converting it to one
// PDF page per slide whose texts pdftotext finds and whose pages carry ink, and saving it as PPTX again
// with its charts and notes. A second, all page IR deck goes the same way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <set>

#include "support/gradient_jpeg.h"

#include "engine_test_support.h"
#include "../pptx_test_sound.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/xml_static.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using namespace engine_test;
namespace eng = pptx_gen::engine;
namespace stdfs = std::filesystem;

// Fixed path rather than whatever python3 comes first on PATH: the Debian package python3-openpyxl
// installs for the system interpreter, and another Python may not see the module.
constexpr const char* kE2eDebianPython = "/usr/bin/python3";

// Every chart part's embedded workbook: Sheet1's values by cell.
constexpr const char* kE2eWorkbooks = R"(
import io, json, sys, zipfile
try:
    import openpyxl
except ImportError:
    print(json.dumps({"missing": "openpyxl"}))
    sys.exit(0)
out = {}
with zipfile.ZipFile(sys.argv[1]) as deck:
    for name in deck.namelist():
        if name.startswith("ppt/embeddings/") and name.endswith(".xlsx"):
            book = openpyxl.load_workbook(io.BytesIO(deck.read(name)))
            sheet = book["Sheet1"]
            out[name] = [[c.value for c in row] for row in sheet.iter_rows()]
print(json.dumps(out))
)";

// A balanced flow: Coal 40 and Gas 20 bring 60 into Power, and Homes 35 and Industry 25 take 60
// out. The node name Coal is searched for in the PDF text later.
Json e2e_sankey() {
  return Json::parse(
      R"({"title":"Energy flow","data":{"cols":["from","to","amount"],"rows":[["Coal","Power",40],["Gas","Power",20],["Power","Homes",35],["Power","Industry",25]]},"series":[{"type":"sankey","encode":{"source":"from","target":"to","flow":"amount"}}]})");
}

// The page order and counts here are fixed by the test below: the table is page 5, the column, pie
// and line charts are pages 6 to 8, and the Sankey is page 9. Three pages carry notes (cover,
// workshop, closing). Adding, moving or dropping a page means changing the offsets 11, 4 and 9 and
// the chart and notes counts there.
Json e2e_request(const stdfs::path& png, const stdfs::path& jpg) {
  Json column = simple_chart("column", "Quarterly revenue");
  // The second native chart. Its three values reappear as the second row of the expected workbook
  // values, so both must change together.
  Json pie = {{"type", "pie"}, {"title", "Channel share"}, {"categories", {"Online", "Retail", "Partners"}},
              {"series", {{{"name", "Share"}, {"values", {45, 35, 20}}}}}};
  // The target of 160 lies inside the data range, with 150 as the highest week below it and 170
  // above it. The five values are also the third row of the expected workbook values.
  Json line = {{"type", "line"}, {"title", "Weekly signups"}, {"categories", {"W1", "W2", "W3", "W4", "W5"}},
               {"series", {{{"name", "Signups"}, {"values", {120, 135, 150, 149, 170}}}}},
               {"options", {{"target_value", 160}, {"target_label", "Target"}}}};
  // Forty table rows are meant to be too many for one slide, so twelve requested pages give more
  // than twelve slides. The images are passed as paths and must exist before the deck is created.
  return outline_request(
      {page("cover", "Launch review 2026", {{"subtitle", "Board briefing"}, {"notes", "Open with the headline number."}}),
       page("agenda", "Agenda", {{"bullets", {"Results", "Channels", "Regions", "Next steps"}}}),
       page("content", "Product in the field", {{"bullets", {"Installed in 40 sites", "Uptime 99.9%"}},
                                               {"visual", {{"path", png.string()}, {"caption", "Site photo"}}}}),
       page("content", "Customer workshop", {{"bullets", {"Twelve workshops", "Ninety attendees"}},
                                            {"visual", {{"path", jpg.string()}}}, {"notes", "Mention the workshop feedback."}}),
       page("data-report", "区域收入明细", {{"table", long_table(40)}}),
       page("data-report", "Revenue by quarter", {{"chart", column}}),
       page("data-report", "Channel mix", {{"chart", pie}}),
       page("data-report", "Signups against target", {{"chart", line}}),
       page("data-report", "Energy flow", {{"chart", e2e_sankey()}}),
       page("content", "Regional footprint", {{"map", {{"regions", {{{"name", "广东"}, {"value", 30}}, {{"name", "浙江"}, {"value", 20}}, {{"name", "四川"}, {"value", 12}}}}}}}),
       page("key-message", "Growth doubled", {{"subtitle", "Two years ahead of plan"}}),
       page("closing", "Thank you", {{"bullets", {"Questions welcome"}}, {"notes", "Close with the ask."}})},
      {{"design_plan", {{"system", "launch-stage"}}}});
}

// Every relationship of every part points at a part that exists, and every part has a content type.
TEST(LibreOffice, CreateDeckTwelvePagesReadsBackEverywhere) {
  // Declared before the LibreOffice runner, which is built from it, so the runner is destroyed
  // first. The images, the deck and the converted files all go under its root.
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  // Both tool lookups are dereferenced further down, so the test ends here when either of them or
  // LibreOffice is not available.
  if (!office.available() || !pdftoppm || !pdftotext) return;
  const stdfs::path png = home.root() / "field.png";
  const stdfs::path jpg = home.root() / "workshop.jpg";
  pptx_test::write_file(png, pptx_test::solid_png(320, 180, 40, 120, 200));
  pptx_test::write_file(jpg, oxv::testing::gradient_jpeg(240, 160));

  const Json request = e2e_request(png, jpg);
  auto out = eng::create_deck(request, home.root() / "deck" / "launch.pptx");
  ASSERT_TRUE(out) << out.error();
  const Json& r = out->resolved_params;
  // The other eleven requested pages give one slide each, so what remains belongs to the table: 14
  // slides would mean 3 table pages. Later positions are worked out from this number, which keeps
  // the test independent of how many rows the engine fits on a slide.
  const std::size_t table_pages = out->slide_count - 11;
  // At least two, because the continuation title and the split warning checked below exist only
  // when the table is divided.
  ASSERT_GE(table_pages, 2u);

  // The report.
  ASSERT_EQ(r["outline"].size(), out->slide_count);
  for (const auto& p : r["outline"]) {
    EXPECT_TRUE(p["layout_variant"].is_string()) << p.dump();
    EXPECT_TRUE(p["layout_selection"].is_object());
  }
  // The table is the fifth requested page, so its slides start at index 4. With 3 table pages,
  // entries 4, 5 and 6 must each report a total of 3.
  for (std::size_t k = 0; k < table_pages; ++k) EXPECT_EQ(r["outline"][4 + k]["table_pagination"]["pages"], table_pages);
  for (const char* key : {"design_contract_report", "master_resolution", "slide_object_manifest"})
    EXPECT_TRUE(r.contains(key)) << key;
  // The request names the system launch-stage, while the report gives the master actually used as
  // stage.
  EXPECT_EQ(r["master_resolution"]["effective"], "stage");
  // This request has no page_ir, so the report must not have its render section. The second test
  // covers the opposite case.
  EXPECT_FALSE(r.contains("page_ir_render"));
  // The Sankey is requested as page 9 and moves back by the extra table slides: with 3 table pages
  // it is page 9 + 3 - 1 = 11. The warning is compared as a whole string, so a change of wording
  // in the engine must be made here too.
  const std::string sankey_note = fmt::format("第 {} 页 Sankey 图表使用原生矢量形状；可编辑形状，不是 Office 图表对象", 9 + table_pages - 1);
  EXPECT_NE(std::find(out->warnings.begin(), out->warnings.end(),
                      fmt::format("表格“区域收入明细”超出单页可读容量，已拆为 {} 页并重复表头", table_pages)),
            out->warnings.end());
  EXPECT_NE(std::find(out->warnings.begin(), out->warnings.end(), sankey_note), out->warnings.end());

  // The package.
  auto doc = pptx_gen::PptxDocument::open(out->path);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->slides.size(), out->slide_count);
  pptx_test::expect_sound_package(*doc);
  // The custom raw string delimiter is needed because the pattern contains a closing bracket
  // followed by a quote, which would end a plain raw string. The pattern finds an id only when it
  // is the first attribute of the element.
  const std::regex id_attr(R"re(<p:cNvPr id="(\d+)")re");
  for (const auto& slide : doc->slides) {
    // A named copy, since the regex iterators point into this string for the whole loop. The id
    // set starts empty for each slide: ids must be unique within a slide but may recur on another.
    const std::string xml(*doc->part_text(slide));
    std::set<std::string> ids;
    // The insert reports false when the id was already in the set, which is how a repeated id is
    // caught.
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), id_attr); it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(ids.insert((*it)[1]).second) << slide << ": shape id " << (*it)[1] << " repeats";
    EXPECT_NE(xml.find(pptx_gen::kFadeTransitionXml), std::string::npos) << slide;
  }
  // Charts are numbered from 1 without gaps, in page order: column, pie, line. Each needs its
  // relationships part as well, which links it to its workbook.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(doc->parts.contains(fmt::format("ppt/charts/chart{}.xml", n))) << n;
    EXPECT_TRUE(doc->parts.contains(fmt::format("ppt/charts/_rels/chart{}.xml.rels", n))) << n;
  }
  // A fourth chart part would mean that the Sankey or the map had been written as a native chart;
  // both are expected to be drawn without one.
  EXPECT_FALSE(doc->parts.contains("ppt/charts/chart4.xml"));

  // The workbooks hold the pages' series values.
  auto read = pptx_test::run({kE2eDebianPython, "-c", kE2eWorkbooks, out->path.string()});
  // The script prints one JSON object even when openpyxl cannot be imported, and exits with 0, so
  // parsing works and the next line can say which package to install.
  const Json books = Json::parse(read.out);
  ASSERT_FALSE(books.contains("missing")) << "python3-openpyxl is missing: apt-get install python3-openpyxl";
  // One row per native chart, in the order of the chart numbers, copied from simple_chart and the
  // pie and line in e2e_request.
  const std::vector<std::vector<double>> expected = {{12, 18, 15, 22}, {45, 35, 20}, {120, 135, 150, 149, 170}};
  for (std::size_t n = 1; n <= 3; ++n) {
    const Json& rows = books[fmt::format("ppt/embeddings/Microsoft_Excel_Worksheet{}.xlsx", n)];
    // The sheet has a header row above the values, so the pie with 3 values must give 4 rows.
    // Asserted before the loop, which indexes by the expected size.
    ASSERT_EQ(rows.size(), expected[n - 1].size() + 1) << n;
    // Row 0 is the header and column 1 holds the series, so value i is read from row i + 1: the
    // first is in cell B2.
    for (std::size_t i = 0; i < expected[n - 1].size(); ++i) EXPECT_EQ(rows[i + 1][1].get<double>(), expected[n - 1][i]) << n;
  }

  // LibreOffice: one PDF page per slide, the texts, ink on every page.
  const stdfs::path pdf = office.convert(out->path, "pdf", home.root() / "pdf");
  const auto pages = pptx_test::pdf_pages(*pdftoppm, pdf, home.root() / "pages");
  // With equal counts, image i shows slide i + 1, which the blank page message below relies on.
  ASSERT_EQ(pages.size(), out->slide_count);
  // The dash sends the text to standard output. Runs of white space, line breaks included, become
  // one space, so a title that wraps in the PDF is still found as one phrase. Among the phrases,
  // 华东 40 is the last table row and shows that the split lost no rows at the end.
  const std::string text = std::regex_replace(pptx_test::run({*pdftotext, pdf.string(), "-"}).out, std::regex("\\s+"), " ");
  // pdftotext may set a space before the closing bracket of the continuation title.
  for (const std::string& expected :
       {std::string("Launch review 2026"), std::string("Agenda"), std::string("Product in the field"),
        std::string("Quarterly revenue"), std::string("Channel share"), std::string("Weekly signups"),
        std::string("Growth doubled"), std::string("Thank you"), std::string("Coal"), std::string("华东 1"),
        std::string("华东 40"), std::string("区域收入明细"), fmt::format("（续 2/{}", table_pages)})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text.substr(0, 3000);
  // Text alone could be present on a page that draws nothing visible, so the rendered images are
  // measured too. The threshold is low, half a percent, because pages such as the key message hold
  // little more than a title.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto image = pptx_test::read_ppm(pptx_test::read_file(pages[i]));
    ASSERT_TRUE(image) << pages[i];
    EXPECT_GT(pptx_test::ink_share(*image), 0.005) << "page " << i + 1 << " renders blank";
  }

  // Saved again by LibreOffice as PPTX: charts and notes slides survive.
  const stdfs::path again = office.convert(out->path, "pptx", home.root() / "again");
  auto resaved = pptx_gen::PptxDocument::open(again);
  ASSERT_TRUE(resaved) << resaved.error();
  // Each test result adds 0 or 1. Requiring both the prefix and the suffix leaves out the
  // relationship files, such as ppt/charts/_rels/chart1.xml.rels.
  std::size_t charts = 0, notes = 0;
  for (const auto& [name, bytes] : resaved->parts) {
    charts += name.starts_with("ppt/charts/chart") && name.ends_with(".xml");
    notes += name.starts_with("ppt/notesSlides/notesSlide") && name.ends_with(".xml");
  }
  // Lower bounds, since LibreOffice decides itself which parts it writes: at least the three
  // native charts, and at least the three pages given notes in the request.
  EXPECT_GE(charts, 3u);
  EXPECT_GE(notes, 3u);
}

// A deck drawn wholly from page IR: a page with a picture, text and a native chart, and a text page.
TEST(LibreOffice, CreateDeckFromPageIr) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  if (!office.available() || !pdftotext) return;
  const stdfs::path jpg = home.root() / "photo.jpg";
  pptx_test::write_file(jpg, oxv::testing::gradient_jpeg(200, 150));
  // Positions are the left and top edge, followed by width and height: the title box below runs
  // from 48 to 912 across and from 30 to 90 down.
  auto box = [](double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}}; };
  auto text = [&](const std::string& id, const std::string& t, const Json& b, const std::string& role) {
    return Json{{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", b}, {"text", t}, {"style", {{"role", role}}}};
  };
  Json pages = Json::array();
  // The boxes do not overlap: the title ends at 90, the photo and chart stand side by side from
  // 120 to 420 (48 to 448 and 480 to 910 across), and the note starts at 440.
  pages.push_back({{"elements",
                    {text("title", "Field results", box(48, 30, 864, 60), "title"),
                     {{"id", "photo"}, {"kind", "image"}, {"overflow", "fail"}, {"bounds", box(48, 120, 400, 300)}, {"path", jpg.string()}, {"fit", "contain"}},
                     {{"id", "bars"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", box(480, 120, 430, 300)}, {"chart", simple_chart("column", "Installs by quarter")}},
                     text("note", "Installs grew every quarter", box(48, 440, 864, 40), "body")}}});
  pages.push_back({{"elements", {text("title", "Next steps", box(48, 30, 864, 60), "title")}}});
  // The outline and the page IR describe the same two pages in the same order, with the same
  // titles.
  const Json request = outline_request({page("content", "Field results"), page("closing", "Next steps")},
                                       {{"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}});
  auto out = eng::create_deck(request, home.root() / "ir.pptx");
  ASSERT_TRUE(out) << out.error();
  const Json& render = out->resolved_params["page_ir_render"]["pages"];
  // Asserted before the first entry is read. Pages are numbered from 1 in the report, so entry 0
  // says page 1.
  ASSERT_EQ(render.size(), 2u);
  EXPECT_EQ(render[0]["page"], 1);
  auto doc = pptx_gen::PptxDocument::open(out->path);
  ASSERT_TRUE(doc) << doc.error();
  pptx_test::expect_sound_package(*doc);
  // The chart element must become a native chart part, not a picture. The photo is read from a
  // .jpg file but stored with the extension jpeg.
  EXPECT_TRUE(doc->parts.contains("ppt/charts/chart1.xml"));
  EXPECT_TRUE(doc->parts.contains("ppt/media/image1.jpeg"));
  const stdfs::path pdf = office.convert(out->path, "pdf", home.root() / "pdf");
  // White space is not collapsed here, so a phrase must stand on one line to be found. The note is
  // looked for by its first two words only, which still match if the line breaks after them.
  const std::string pdf_text = pptx_test::run({*pdftotext, pdf.string(), "-"}).out;
  for (const char* expected : {"Field results", "Installs by quarter", "Installs grew", "Next steps"})
    EXPECT_NE(pdf_text.find(expected), std::string::npos) << expected << "\n" << pdf_text;
}

}  // namespace
