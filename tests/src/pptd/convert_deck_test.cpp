// The presentation walk over small decks written here, hostile packages, the writers, and real decks
// (one from the deck engine, one LibreOffice writes) converted into folders the project check accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/crypto.h"
#include "common/xml.h"
#include "convert_fixture.h"
#include "pptd/check.h"
#include "pptd/yaml.h"
#include "pptx-core/pptx_gen/engine/engine_test_support.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/notes_pages.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace pc = pptd::convert;
using oxv::Json;
using pptd_convert_test::MiniSlide;
using pptd_convert_test::Rel;

// Opens in binary mode so the bytes come back unchanged, which the media and writer comparisons
// depend on. A path that can't be opened yields an empty string, not an error, so callers learn of
// it when their comparison or parse fails.
std::string convdeck_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A parse failure is recorded with EXPECT, because ASSERT can't be used in a function that returns
// a value. The caller then goes on with a null Json, so later lookups may fail too; the first
// reported path is the real cause.
Json convdeck_json(const fs::path& path) {
  auto parsed = oxv::json::parse(convdeck_read(path));
  EXPECT_TRUE(parsed) << path;
  return parsed ? *parsed : Json();
}

// Lists regular files below root as paths relative to it with forward slashes, sorted by the set,
// so results compare directly with literals. Folders are left out.
std::set<std::string> convdeck_files(const fs::path& root) {
  std::set<std::string> out;
  // The recursive iterator throws on a root that doesn't exist, and a conversion that fails early
  // may never create its folder, so absence counts as no files.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
  }
  return out;
}

// Builds a rectangle without text. 127000 EMU is 10 points at 12700 EMU per point, and the accent1
// fill makes the shape depend on a theme. extra_nv goes inside nvPr, where a p:ph element turns
// the shape into a placeholder. The arguments are pasted in unescaped, so they must already be
// valid XML.
std::string convdeck_sp(const std::string& name, int id, const std::string& extra_nv = "", const std::string& off = "0") {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + name + "\"/><p:cNvSpPr/><p:nvPr>" + extra_nv +
         "</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"" + off + "\" y=\"0\"/><a:ext cx=\"127000\" cy=\"127000\"/></a:xfrm>"
         "<a:prstGeom prst=\"rect\"/><a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill></p:spPr></p:sp>";
}

// Slide 1: master and layout shapes before its own, notes, animation, hidden, a theme background
// reference; slide 2: no master shapes; a custom show.
pptd_convert_test::Parts convdeck_walk_parts() {
  MiniSlide first;
  // Hiding must not remove the slide: it still becomes page 1 and the flag survives as a
  // hidden_slide loss.
  first.attrs = " show=\"0\"";
  // A bgRef points into the theme's format matrix instead of giving a fill. The converter reports
  // it and writes no background, in contrast to the bgPr of the second slide.
  first.background = "<p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>";
  first.tree = pptd_convert_test::text_box("Title 1", 2, "<a:p><a:r><a:t>Walk</a:t></a:r></a:p>");
  // Transition and timing come from two separate elements and are expected to give two losses that
  // share one code.
  first.after_tree = "<p:transition/><p:timing/>";
  first.rels = {{"rIdL", "slideLayout", "../slideLayouts/slideLayout1.xml"}, {"rIdN", "notesSlide", "../notesSlides/notesSlide1.xml"}};
  MiniSlide second;
  // Besides the master's shapes this also keeps the layout's Deco off the page, so the slide is
  // left with its own single shape.
  second.attrs = " showMasterSp=\"0\"";
  second.tree = convdeck_sp("Own", 3);
  second.rels = {{"rIdL", "slideLayout", "../slideLayouts/slideLayout1.xml"}};
  // FF0000 is also the theme's accent2, which lets the test see a literal color turned into a
  // theme token.
  second.background = "<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill></p:bgPr></p:bg>";
  const std::string ns = pptd_convert_test::kNs;
  // Master and layout both hold a shape named Deco with id 2, so their element ids would clash
  // without a suffix. The layout's second shape is a title placeholder and must not be drawn on
  // the page. The notes body has two runs in its first paragraph, an empty second one and a third
  // with text, to pin how runs and paragraphs are joined.
  const pptd_convert_test::Parts extra = {
      {"ppt/slideLayouts/slideLayout1.xml", "<p:sldLayout" + ns + "><p:cSld><p:spTree>" + convdeck_sp("Deco", 2) +
                                                convdeck_sp("Ph", 3, "<p:ph type=\"title\"/>") + "</p:spTree></p:cSld></p:sldLayout>"},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", pptd_convert_test::rels_xml({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/slideMasters/slideMaster1.xml", "<p:sldMaster" + ns + "><p:cSld><p:spTree>" + convdeck_sp("Deco", 2) +
                                                "</p:spTree></p:cSld></p:sldMaster>"},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels", pptd_convert_test::rels_xml({{"rId1", "theme", "../theme/theme1.xml"}})},
      {"ppt/notesSlides/notesSlide1.xml",
       "<p:notes" + ns + "><p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"N\"/><p:cNvSpPr/><p:nvPr><p:ph type=\"body\" "
       "idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>one</a:t></a:r><a:r><a:t>!</a:t></a:r></a:p><a:p/><a:p><a:r><a:t>three"
       "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>"},
      {"docProps/core.xml", "<cp:coreProperties xmlns:cp=\"urn:cp\" xmlns:dc=\"urn:dc\"><dc:title>Walk deck</dc:title></cp:coreProperties>"},
  };
  // The custom show list belongs to the presentation itself, not to a slide.
  return pptd_convert_test::mini_deck({first, second}, pptd_convert_test::theme_xml(), extra, "<p:custShowLst/>");
}

TEST(PptdConvertDeck, PresentationWalkWritesPagesAndMainFile) {
  oxv::testing::TempHome home;
  const fs::path root = home.root() / "out";
  auto run = pptd_convert_test::convert_bytes(pptd_convert_test::zip_of(convdeck_walk_parts()), root);
  ASSERT_TRUE(run.summary) << run.summary.error();
  // Comparing compact text, not parsed values, also pins the key order and the fact that sizes are
  // written as reals such as 960.0.
  EXPECT_EQ(oxv::json::compact(*run.summary), R"({"page_count":2,"size":[960.0,540.0],"title":"Walk deck","image_count":0})");
  // The exact set proves that no stray file, such as an empty media entry, is written for a deck
  // without pictures.
  EXPECT_EQ(convdeck_files(root), (std::set<std::string>{"pages/page-1.page", "pages/page-2.page", "presentation.pptd"}));
  const Json main = convdeck_json(root / "presentation.pptd");
  EXPECT_EQ(oxv::json::compact(main),
            R"({"version":"v2","title":"Walk deck","size":[960.0,540.0],"theme":{"colors":{"accent1":"#4472C4","accent2":"#FF0000",)"
            R"("dk1":"#000000","dk2":"#44546A","lt1":"#FFFFFF","lt2":"#E7E6E6"}},"pages":["pages/page-1.page","pages/page-2.page"]})");
  const Json page1 = convdeck_json(root / "pages/page-1.page");
  std::vector<std::string> ids;
  for (const auto& e : page1["elements"]) ids.push_back(e["elementId"].get<std::string>());
  // Painting order is master, then layout, then slide, so later elements lie on top. The layout's
  // Ph is absent because it is a placeholder.
  EXPECT_EQ(ids, (std::vector<std::string>{"Deco-master", "Deco-layout", "Title 1"}));
  // Runs of one paragraph join without a gap and paragraphs join with a newline, so "one" and "!"
  // become "one!" and the empty paragraph leaves two newlines in a row before "three".
  EXPECT_EQ(page1["notes"], "one!\n\nthree");
  EXPECT_FALSE(page1.contains("background"));
  const Json page2 = convdeck_json(root / "pages/page-2.page");
  EXPECT_EQ(page2["elements"].size(), 1u);
  // The slide says FF0000, and since the theme's accent2 has that value the page refers to it as
  // $accent2.
  EXPECT_EQ(oxv::json::compact(page2["background"]), R"({"type":"solid","color":"$accent2"})");
  // Fields are code, slide number, element, action and detail. The order is part of the check:
  // timing is reported before transition although the XML has them the other way round, and the
  // loss of the custom shows comes after those of the slides.
  EXPECT_EQ(pptd_convert_test::loss_lines(*run.context),
            (std::vector<std::string>{
                "background_theme_reference|1|background|omitted|Theme matrix background reference is unsupported",
                "unsupported_animation|1||dropped|Slide timing is not imported",
                "unsupported_animation|1||dropped|Slide transition is not imported",
                "hidden_slide|1||flattened|Hidden slide retained in page order; hidden status is not represented",
                "custom_slide_shows|2||dropped|Custom presentation shows are not imported"}));
  // A loss that belongs to the whole presentation carries the number and part of the last slide
  // walked, here slide 2.
  EXPECT_EQ(run.context->losses.back()["part"], "ppt/slides/slide2.xml");
  // The converted folder has to pass the same check as a hand-written project. A failing ASSERT
  // means the check could not run; the EXPECT below covers the findings it reports.
  auto report = pptd::check_project(root / "presentation.pptd");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["ok"], true) << oxv::json::pretty(*report);
  // This reads the slide order straight from the package bytes without converting, and the real
  // deck tests rely on it as an independent count of pages.
  EXPECT_EQ(pc::source_slide_parts(pptd_convert_test::zip_of(convdeck_walk_parts())).value(),
            (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"}));
}

// A page's notes are its notes page's body placeholder: the header, date, footer, number and slide picture
// of the notes page are not notes, and a notes page without a body gives none.
TEST(PptdConvertDeck, NotesAreTheNotesBodyOnly) {
  namespace np = oxv::testing::notes_pages;
  const auto cases = np::cases();
  oxv::testing::TempHome home;
  int n = 0;
  for (const auto& c : cases) {
    auto parts = convdeck_walk_parts();
    // Swaps the XML in place and leaves the part name alone, so the slide's notesSlide
    // relationship still resolves and the notes page is the one thing that differs between cases.
    for (auto& [name, xml] : parts)
      if (name == "ppt/notesSlides/notesSlide1.xml") xml = c.page;
    // A separate folder per case keeps pages of an earlier case from being read as the result of a
    // later one.
    const fs::path root = home.root() / ("out" + std::to_string(++n));
    auto run = pptd_convert_test::convert_bytes(pptd_convert_test::zip_of(parts), root);
    ASSERT_TRUE(run.summary) << c.name << ": " << run.summary.error();
    const Json page1 = convdeck_json(root / "pages/page-1.page");
    // Cases without expected notes require the key to be absent; an empty string would not do. In
    // the other branch "(none)" stands in for an absent key, so the failure message shows that it
    // was absent.
    if (c.notes) {
      EXPECT_EQ(page1.value("notes", "(none)"), *c.notes) << c.name;
    } else {
      EXPECT_FALSE(page1.contains("notes")) << c.name;
    }
  }
}

TEST(PptdConvertDeck, ThemesMissingOrPerMaster) {
  oxv::testing::TempHome home;
  MiniSlide slide;
  slide.tree = convdeck_sp("S", 2);
  // Passing nullopt builds the deck without a theme, although its shape is filled with accent1.
  // Conversion must still succeed, with an empty color table in the main file.
  auto missing = pptd_convert_test::convert_bytes(pptd_convert_test::zip_of(pptd_convert_test::mini_deck({slide}, std::nullopt)), home.root() / "a");
  ASSERT_TRUE(missing.summary) << missing.summary.error();
  // Slide 0 and an empty part mark a loss found before any slide is walked. Just the first entry
  // is compared, which leaves room for later losses, such as one for the color that can't be
  // resolved.
  EXPECT_EQ(pptd_convert_test::loss_lines(*missing.context).at(0),
            "missing_theme|0||defaulted|No reachable Office theme; only explicit colors/fonts can be preserved");
  EXPECT_EQ(missing.context->losses[0]["part"], "");
  EXPECT_EQ(oxv::json::compact(convdeck_json(home.root() / "a/presentation.pptd")["theme"]), R"({"colors":{}})");

  // From here the slide reaches its theme through layout and master, which end at theme2, while
  // the deck also holds theme1. That makes two themes in play.
  slide.rels = {{"rIdL", "slideLayout", "../slideLayouts/slideLayout1.xml"}};
  const std::string ns = pptd_convert_test::kNs;
  auto parts = pptd_convert_test::mini_deck(
      {slide}, pptd_convert_test::theme_xml(),
      {{"ppt/slideLayouts/slideLayout1.xml", "<p:sldLayout" + ns + "/>"},
       {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", pptd_convert_test::rels_xml({{"rId1", "slideMaster", "../slideMasters/m.xml"}})},
       {"ppt/slideMasters/m.xml", "<p:sldMaster" + ns + "/>"},
       {"ppt/slideMasters/_rels/m.xml.rels", pptd_convert_test::rels_xml({{"rId1", "theme", "../theme/theme2.xml"}})},
       {"ppt/theme/theme2.xml", pptd_convert_test::theme_xml()}});
  auto second = pptd_convert_test::convert_bytes(pptd_convert_test::zip_of(parts), home.root() / "b");
  ASSERT_TRUE(second.summary) << second.summary.error();
  EXPECT_EQ(pptd_convert_test::loss_codes(*second.context), (std::vector<std::string>{"multiple_themes"}));
  // Both themes have the same colors, yet the fill is written as the literal #4472C4 and not as
  // $accent1, so the page keeps its color without depending on the single theme in the main file.
  EXPECT_EQ(convdeck_json(home.root() / "b/pages/page-1.page")["elements"][0]["fill"]["color"], "#4472C4");
}

// Returns "ok" on success, so a deck that is wrongly accepted shows up as a readable mismatch with
// the expected message.
std::string convdeck_failure(const pptd_convert_test::Parts& parts, const fs::path& root) {
  auto run = pptd_convert_test::convert_bytes(pptd_convert_test::zip_of(parts), root);
  return run.summary ? "ok" : run.summary.error();
}

TEST(PptdConvertDeck, HostileDecksEndWithTheirMessages) {
  oxv::testing::TempHome home;
  const std::string ns = pptd_convert_test::kNs;
  MiniSlide plain;
  plain.tree = convdeck_sp("S", 2);
  // One slide above the limit of 500; the empty deck in the case list covers the other end of the
  // range.
  std::vector<MiniSlide> many(501, plain);
  // A minimal chart frame, 12700 EMU or 1 point square. It finds its chart through relationship
  // rIdC, which the two slides below supply or leave out.
  const std::string frame = "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"5\" name=\"Chart\"/></p:nvGraphicFramePr><p:xfrm>"
                            "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"12700\" cy=\"12700\"/></p:xfrm><a:graphic><a:graphicData>"
                            "<c:chart r:id=\"rIdC\"/></a:graphicData></a:graphic></p:graphicFrame>";
  MiniSlide chart_slide;
  chart_slide.tree = frame;
  chart_slide.rels = {{"rIdC", "chart", "../charts/chart1.xml"}};
  MiniSlide unlinked_chart = chart_slide;
  // The frame still names rIdC but the slide now has no relationships, so the lookup fails before
  // a chart part can be read.
  unlinked_chart.rels.clear();
  MiniSlide escaping;
  escaping.tree = convdeck_sp("S", 2);
  // Slides live two folders deep in ppt/slides, so three steps up would land above the package
  // root.
  escaping.rels = {{"rIdL", "slideLayout", "../../../layout.xml"}};
  MiniSlide deep;  // the slide, its common data and tree hold three more
  // 62 nested groups inside the three outer elements give a depth of 65. The opening and closing
  // loops must run equally often, or the XML would be malformed and fail with another message.
  for (int i = 0; i < 62; ++i) deep.tree += "<p:grpSp>";
  for (int i = 0; i < 62; ++i) deep.tree += "</p:grpSp>";
  struct Case {
    pptd_convert_test::Parts parts;
    std::string error;
  };
  // Position decides the folder name, so the first case is out0, which is looked at again after
  // the loop. The presentation without a slide size also has an empty slide list, and its expected
  // message shows that the size is checked before the slide count.
  const std::vector<Case> cases = {
      {pptd_convert_test::mini_deck({}), "PPTX must contain 1..500 slides"},
      {pptd_convert_test::mini_deck(many), "PPTX must contain 1..500 slides"},
      {pptd_convert_test::mini_deck({chart_slide}, pptd_convert_test::theme_xml(),
                                    {{"ppt/charts/chart1.xml", "<c:chartSpace" + ns + "><c:chart/></c:chartSpace>"}}),
       "Chart has no plotArea"},
      {pptd_convert_test::mini_deck({unlinked_chart}), "Chart relationship is missing"},
      {pptd_convert_test::mini_deck({escaping}), "Relationship escapes package root"},
      {pptd_convert_test::mini_deck({deep}), "ppt/slides/slide1.xml: XML node/depth safety limit exceeded"},
      {{{"ppt/presentation.xml", "<!DOCTYPE p [<!ENTITY e \"x\">]><p:presentation/>"}},
       "ppt/presentation.xml: OOXML DTD/entity declarations are forbidden"},
      {{{"ppt/presentation.xml", "<p:presentation" + ns + "><p:sldIdLst/></p:presentation>"}}, "Presentation slide size is missing"},
      {{{"ppt/presentation.xml", "<p:pres" + ns + "/>"}}, "Invalid OOXML presentation root"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = home.root() / "work" / ("out" + std::to_string(n++));
    EXPECT_EQ(convdeck_failure(c.parts, root), c.error);
    // Most failures must come before anything is written. Chart and depth errors appear while a
    // slide is being converted, when files may already exist, so leftovers are tolerated for them
    // but not required.
    EXPECT_TRUE(convdeck_files(root).empty() || c.error == "Chart has no plotArea" || c.error == "Chart relationship is missing" ||
                c.error.find("depth") != std::string::npos)
        << c.error;
  }
  EXPECT_TRUE(convdeck_files(home.root() / "work/out0").empty());
  // Octal 0120777 is a Unix symlink mode with full permissions. The raw zip helper lets the test
  // set it on an entry, and the package must be refused because of the mode, whatever the entry
  // contains.
  auto symlinked = pc::open_package(oxv::testing::raw_zip({{"ppt/presentation.xml", "x", false, 0120777u}}));
  EXPECT_EQ(symlinked.error(), "ZIP symlink entry is forbidden: ppt/presentation.xml");
  // A slide that gives 501 elements.
  MiniSlide crowded;
  // The limit counts elements and is separate from the slide limit: 501 is one too many. The
  // shapes share one name and id, and the expected message shows that the count is what stops the
  // conversion.
  for (int i = 0; i < 501; ++i) crowded.tree += convdeck_sp("S", 2);
  EXPECT_EQ(convdeck_failure(pptd_convert_test::mini_deck({crowded}), home.root() / "work/crowded"), "Converted slide exceeds 500 elements");
  // Only the output folders are ever written to.
  for (const auto& e : fs::directory_iterator(home.root() / "work")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("out") || name == "crowded") << name;
  }
}

TEST(PptdConvertWriters, CreateNewAndControlCharacterEscapes) {
  oxv::testing::TempHome home;
  const fs::path file = home.root() / "page.page";
  // The characters sit at the edges of the control ranges: U+007F, U+0085 and U+009F are controls,
  // U+00A0 is the first character after them, and U+0001 is a low control. 17 is the length in
  // bytes, with the two-byte characters counted twice, and must change along with the text.
  const std::string text = std::string("a\x7f b\xc2\x85 c\xc2\x9f d\xc2\xa0 e\x01", 17);
  Json value = {{"text", text}};
  ASSERT_TRUE(pc::write_json_new(file, value));
  // The file exists by now, so a second write has to fail instead of replacing it. The message is
  // compared by prefix because its end is the reason given by the system.
  auto again = pc::write_new_file(file, "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Cannot create " + file.string() + ": ")) << again.error();
  const std::string written = convdeck_read(file);
  EXPECT_EQ(written, "{\n  \"text\": \"a\\u007f b\\u0085 c\\u009f d\xc2\xa0 e\\u0001\"\n}");
  EXPECT_TRUE(oxv::json::same_json(oxv::json::parse(written).value(), value));
  pptd::IssueList issues;
  // Pages are JSON text that the project reads with its YAML loader, so that loader must decode
  // the escapes to the same characters as the JSON parser does.
  auto loaded = pptd::yaml::load_safe(written, "page.page", issues);
  ASSERT_TRUE(loaded) << (issues.empty() ? "" : issues[0].message);
  EXPECT_EQ(loaded->root.get("text")->text, text);
  // 21 MiB of plain letters passes the 20 MiB limit without any help from escaping. The refused
  // write must not leave a partial file, which the last check confirms.
  const std::string big(21 * 1024 * 1024, 'a');
  EXPECT_EQ(pc::write_json_new(home.root() / "big.page", Json(big)).error(), "Generated document exceeds 20 MiB limit");
  EXPECT_FALSE(fs::exists(home.root() / "big.page"));
}

// ---- real decks ----

Json convdeck_yaml_to_json(const pptd::YamlValue& v) {
  using K = pptd::YamlValue::Kind;
  // Rebuilds a loaded YAML tree as Json by recursion, so that both readers' results can be
  // compared with same_json. Integers and reals stay apart, which keeps 960 and 960.0 distinct
  // until the comparison decides.
  switch (v.kind) {
    case K::null: return nullptr;
    case K::boolean: return v.flag;
    case K::integer: return v.integer;
    case K::real: return *v.number();
    case K::string: return v.text;
    case K::sequence: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(convdeck_yaml_to_json(item));
      return out;
    }
    case K::mapping: {
      Json out = Json::object();
      // Assigning by key means that a repeated key would keep its last value.
      for (const auto& [key, item] : v.entries) out[key] = convdeck_yaml_to_json(item);
      return out;
    }
  }
  // Reached just for a kind value outside the listed ones; without it the function could end with
  // no return value.
  return nullptr;
}

struct ConvDeckExpectations {
  // These codes have to occur among the losses, but others may occur too, since a real deck can
  // lose more than the test is about.
  std::vector<std::string> codes;
  // A lower bound on the media count, not an exact number.
  std::size_t min_images = 0;
  // True needs at least one page with notes, false needs none at all.
  bool expect_notes = true;
};

// Everything a real deck's conversion must satisfy; returns the converted folder's loss codes.
void convdeck_check_real(const std::string& bytes, const fs::path& root, const ConvDeckExpectations& expect) {
  auto run = pptd_convert_test::convert_bytes(bytes, root);
  ASSERT_TRUE(run.summary) << run.summary.error();
  // A reference into run, which therefore has to live until the end of the function.
  const pc::ConversionContext& context = *run.context;
  auto slides = pc::source_slide_parts(bytes);
  ASSERT_TRUE(slides) << slides.error();
  // The expected count comes from the package bytes, not from the conversion, so a skipped slide
  // shows.
  EXPECT_EQ((*run.summary)["page_count"], slides->size());
  auto report = pptd::check_project(root / "presentation.pptd");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["ok"], true) << oxv::json::pretty(*report).substr(0, 4000);

  // Every text of every slide is in some content text.
  std::string contents;
  bool notes = false;
  // Walks the whole element tree and collects string values under "text" at any depth, table cells
  // included. The newline after each piece stops the end of one text and the start of the next
  // from forming a false match. std::function is used because the lambda calls itself.
  const std::function<void(const Json&)> gather = [&](const Json& v) {
    if (v.is_object()) {
      if (v.contains("text") && v["text"].is_string()) contents += v["text"].get<std::string>() + "\n";
      for (auto it = v.begin(); it != v.end(); ++it) gather(it.value());
    } else if (v.is_array()) {
      for (const auto& item : v) gather(item);
    }
  };
  // Page files are numbered from 1, in slide order.
  for (std::size_t i = 1; i <= slides->size(); ++i) {
    const Json page = convdeck_json(root / ("pages/page-" + std::to_string(i) + ".page"));
    gather(page["elements"]);
    notes = notes || page.contains("notes");
  }
  EXPECT_EQ(notes, expect.expect_notes);
  for (const std::string& part : *slides) {
    const pc::XmlNode slide = pc::parse_part_xml(context.package, part).value();
    for (const std::string& text : pc::collect_text(slide)) {
      // An empty string is found in any text, so checking it would prove nothing.
      if (text.empty()) continue;
      // Content is stored as markup, so the source text is escaped before the search: "a & b" is
      // looked up as "a &amp; b".
      EXPECT_NE(contents.find(oxv::xml::escape_html(text)), std::string::npos) << part << ": " << text;
    }
    // A text binding for every single-run text box of the slide.
    const std::function<void(const pc::XmlNode&)> boxes = [&](const pc::XmlNode& node) {
      // Groups are entered before the sp filter below; with the two lines swapped, boxes inside
      // groups would go unchecked.
      for (const auto& child : node.children) {
        if (child.name == "grpSp") boxes(child);
        if (child.name != "sp") continue;
        const pc::XmlNode* nv = child.find("cNvSpPr");
        const pc::XmlNode* body = child.child("txBody");
        // Shapes that merely carry text lack the txBox mark and are left out of the binding rule.
        if (!nv || !nv->bool_attr("txBox") || !body) continue;
        std::vector<const pc::XmlNode*> paragraphs;
        for (const auto& p : body->children) {
          if (p.name == "p") paragraphs.push_back(&p);
        }
        // Bindings are demanded just where a box's text maps to one single run, so boxes with
        // several paragraphs are passed over.
        if (paragraphs.size() != 1) continue;
        std::size_t items = 0, runs = 0;
        for (const auto& c : paragraphs[0]->children) {
          // Counts runs, fields and breaks together, and runs alone in the next line. A run plus a
          // break gives 2 items and is skipped; a lone field gives 1 item but 0 runs and is
          // skipped as well. Each comparison adds 0 or 1.
          items += c.name == "r" || c.name == "fld" || c.name == "br";
          runs += c.name == "r";
        }
        if (items != 1 || runs != 1) continue;
        const std::string id = child.find("cNvPr")->attr("id").value_or("");
        bool bound = false;
        // Part and shape id are compared together because shape ids are unique within a slide at
        // best and repeat across slides.
        for (const auto& b : context.text_bindings) bound = bound || (b.source_part == part && b.shape_id == id);
        EXPECT_TRUE(bound) << part << " shape " << id;
      }
    };
    boxes(*slide.find("spTree"));
  }
  // Loss codes of each feature.
  const auto codes = pptd_convert_test::loss_codes(context);
  for (const std::string& code : expect.codes) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
  }
  for (const auto& loss : context.losses) {
    std::string keys;
    // Joining the keys in stored order pins the set of fields and their sequence, so an extra,
    // absent or moved field fails.
    for (auto it = loss.begin(); it != loss.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "code,slide,part,element,action,detail,");
  }
  // Every media file is a byte copy of its part.
  EXPECT_GE(context.media.size(), expect.min_images);
  // The map leads from a package part to a path relative to the output root. Comparing the bytes
  // shows that pictures are not re-encoded on the way.
  for (const auto& [part, path] : context.media) {
    EXPECT_EQ(convdeck_read(root / path), pc::read_part(context.package, part, pc::kMaxPictureBytes).value()) << part;
  }
  // Every file written reads through the YAML loader to the value the JSON parser reads.
  for (const std::string& name : convdeck_files(root)) {
    // Media files are not documents and would not parse.
    if (!name.ends_with(".page") && !name.ends_with(".pptd")) continue;
    const std::string text = convdeck_read(root / name);
    pptd::IssueList issues;
    auto loaded = pptd::yaml::load_safe(text, name, issues);
    ASSERT_TRUE(loaded) << name << ": " << (issues.empty() ? "" : issues[0].message);
    // Both parsers must agree on the value, since a string that YAML reads as another type would
    // change a page without any error.
    EXPECT_TRUE(oxv::json::same_json(convdeck_yaml_to_json(loaded->root), oxv::json::parse(text).value())) << name;
  }
}

// Merges the first two header cells of the deck's table and names a table style, as a person editing
// the deck in an office application would.
std::string convdeck_merge_header(const std::string& bytes) {
  // Copies the package entry by entry into a new archive in memory, altering one slide on the way.
  // EXPECT is used since the function returns a value.
  auto reader = oxv::zip::Reader::from_view(bytes);
  EXPECT_TRUE(reader);
  auto writer = oxv::zip::Writer::to_memory();
  bool merged = false;
  for (const auto& entry : reader->entries()) {
    std::string data = reader->read(entry.index).value();
    // The flag restricts the edit to the first slide entry that holds a table; later ones are
    // copied as they are.
    if (!merged && entry.name.starts_with("ppt/slides/slide") && data.find("<a:tbl>") != std::string::npos) {
      const auto cell_at = [&](std::size_t from) {
        // "<a:tc" is five characters long and also begins "<a:tcPr", so the character after it
        // decides: '>' or a space means a real cell. The search resumes behind the rejected match
        // and gives npos when no cell is left.
        for (auto at = data.find("<a:tc", from); at != std::string::npos; at = data.find("<a:tc", at + 5)) {
          if (data[at + 5] == '>' || data[at + 5] == ' ') return at;
        }
        return std::string::npos;
      };
      const auto first = cell_at(data.find("<a:tr"));
      const auto second = cell_at(first + 5);
      // The later cell is edited first. Inserting into the first cell would push everything behind
      // it along by 13 characters and make the second offset wrong.
      data.insert(second + 5, " hMerge=\"1\"");
      // The first cell now covers two columns and its neighbour, marked hMerge, remains in the XML
      // as the covered one.
      data.insert(first + 5, " gridSpan=\"2\"");
      // PowerPoint names the table style it applies; so does the edited deck.
      const std::string style = "<a:tableStyleId>{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}</a:tableStyleId>";
      const auto props = data.find("<a:tblPr");
      const auto end = data.find('>', props);
      // A self-closing tblPr has its two characters "/>" replaced by an open tag, the style and a
      // closing tag. Otherwise the style goes straight after the opening tag.
      if (data[end - 1] == '/') {
        data.replace(end - 1, 2, ">" + style + "</a:tblPr>");
      } else {
        data.insert(end + 1, style);
      }
      merged = true;
    }
    EXPECT_TRUE(writer.add_file(entry.name, data));
  }
  // Without a table to edit, the merge and style checks of the caller would be testing nothing.
  EXPECT_TRUE(merged);
  // Finishing writes the archive's directory, so it has to come before the bytes are taken.
  EXPECT_TRUE(writer.finish());
  return writer.take_bytes();
}

TEST(PptdConvertRealDeck, EngineDeckConvertsAndPassesTheCheck) {
  oxv::testing::TempHome home;
  const fs::path png = home.root() / "site.png";
  // The picture must be on disk before the deck is made, because the request refers to it by path.
  pptx_test::write_file(png, pptx_test::solid_png(64, 48, 40, 120, 200));
  const Json table = {{"headers", {"Metric", "Before", "After"}}, {"rows", {{"Speed", "3 days", "1 day"}, {"Cost", "9", "6"}}}};
  // Page order matters below: the table is on the fourth page, so its result is read from page-4.
  // The chart, picture and notes on the other pages feed the loss, media and notes checks.
  const Json request = engine_test::outline_request(
      {engine_test::page("cover", "Launch review", {{"subtitle", "Board briefing"}, {"notes", "Open with the number."}}),
       engine_test::page("content", "Agenda", {{"bullets", {"Results", "Channels", "Next steps"}}, {"notes", "Keep it short."}}),
       engine_test::page("data-report", "Revenue by quarter", {{"chart", engine_test::simple_chart("column", "Revenue")}}),
       engine_test::page("data-report", "Before and after", {{"table", table}}),
       engine_test::page("content", "In the field", {{"bullets", {"Forty sites", "Uptime 99.9%"}}, {"visual", {{"path", png.string()}}}})});
  const fs::path deck = home.root() / "deck.pptx";
  auto made = pptx_gen::engine::create_deck(request, deck);
  ASSERT_TRUE(made) << made.error();
  const std::string bytes = convdeck_merge_header(convdeck_read(deck));
  // The chart page gives the first loss code, and the style id added by the header edit gives the
  // second.
  convdeck_check_real(bytes, home.root() / "engine", {{"chart_visual_defaults", "table_theme_style"}, 1, true});
  const Json page4 = convdeck_json(home.root() / "engine/pages/page-4.page");
  bool spanned = false;
  for (const auto& e : page4["elements"]) {
    // Three headers with the first two merged must leave two cells in the row: one with colSpan 2
    // and "After". The covered cell is not written as an empty cell of its own.
    if (e["elementType"] == "table") spanned = e["rows"][0][0].value("colSpan", 0) == 2 && e["rows"][0].size() == 2;
  }
  EXPECT_TRUE(spanned);
}

// The text stops inside the image's binary-data element so that the picture can be spliced in as
// base64. The line on page 1 runs from y 14cm to y 14cm, so it has no height, and the group starts
// at x 16cm on a 28cm wide page.
constexpr const char* kConvDeckFodpHead = R"FODP(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm"/></style:page-layout>
  <style:style style:name="dp2" style:family="drawing-page"><style:drawing-page-properties presentation:visibility="hidden"/></style:style>
  <style:style style:name="pr1" style:family="presentation"/>
  <style:style style:name="Tb" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
  <style:style style:name="Ti" style:family="text"><style:text-properties fo:font-style="italic"/></style:style>
  <text:list-style style:name="L1"><text:list-level-style-bullet text:level="1" text:bullet-char="•"/></text:list-style>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
 <office:body><office:presentation>
  <draw:page draw:name="page1" draw:master-page-name="Default">
   <draw:frame svg:x="1cm" svg:y="1cm" svg:width="12cm" svg:height="2cm"><draw:text-box><text:p>Plain <text:span text:style-name="Tb">bold</text:span> <text:span text:style-name="Ti">italic</text:span> <text:a xlink:href="https://example.com/">link</text:a></text:p></draw:text-box></draw:frame>
   <draw:frame svg:x="1cm" svg:y="4cm" svg:width="12cm" svg:height="4cm"><draw:text-box><text:list text:style-name="L1"><text:list-item><text:p>First point</text:p></text:list-item><text:list-item><text:p>Second point</text:p></text:list-item></text:list></draw:text-box></draw:frame>
   <draw:g><draw:rect svg:x="16cm" svg:y="9cm" svg:width="4cm" svg:height="2cm"><text:p>Grouped A</text:p></draw:rect><draw:rect svg:x="22cm" svg:y="12cm" svg:width="5cm" svg:height="3cm"><text:p>Grouped B</text:p></draw:rect></draw:g>
   <draw:line svg:x1="1cm" svg:y1="14cm" svg:x2="12cm" svg:y2="14cm"/>
   <presentation:notes><draw:page-thumbnail draw:layer="layout" svg:width="14cm" svg:height="8cm" svg:x="3cm" svg:y="2cm" draw:page-number="1" presentation:class="page"/><draw:frame presentation:style-name="pr1" draw:layer="layout" presentation:class="notes" presentation:user-transformed="true" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Speaker note one</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
  <draw:page draw:name="page2" draw:master-page-name="Default">
   <draw:frame svg:x="1cm" svg:y="1cm" svg:width="15cm" svg:height="4cm"><table:table><table:table-column table:number-columns-repeated="3"/><table:table-row><table:table-cell table:number-columns-spanned="2" office:value-type="string"><text:p>Merged head</text:p></table:table-cell><table:covered-table-cell/><table:table-cell office:value-type="string"><text:p>Third</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell office:value-type="string"><text:p>a1</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>b1</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>c1</text:p></table:table-cell></table:table-row></table:table></draw:frame>
   <draw:frame svg:x="17cm" svg:y="1cm" svg:width="4cm" svg:height="3cm"><draw:image><office:binary-data>)FODP";

// Closes the image and adds a third page whose style dp2, defined in the head, sets its visibility
// to hidden.
constexpr const char* kConvDeckFodpTail = R"FODP(</office:binary-data></draw:image></draw:frame>
  </draw:page>
  <draw:page draw:name="page3" draw:style-name="dp2" draw:master-page-name="Default">
   <draw:frame svg:x="1cm" svg:y="1cm" svg:width="12cm" svg:height="2cm"><draw:text-box><text:p>Hidden slide text</text:p></draw:text-box></draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
)FODP";

TEST(LibreOffice, PptdConvertOfficeDeckConvertsAndPassesTheCheck) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  ASSERT_TRUE(office.available());
  const fs::path input = home.root() / "office.fodp";
  const std::string png = pptx_test::solid_png(32, 24, 200, 40, 40);
  // Head, base64 picture and tail must be joined in this order with nothing between them to form
  // one XML document.
  pptx_test::write_file(input, std::string(kConvDeckFodpHead) + oxv::crypto::base64_encode(png) + kConvDeckFodpTail);
  const fs::path pptx = office.convert(input, "pptx", home.root());
  // Checked before reading, since an absent file would be read as empty bytes and fail later with
  // a less useful message.
  ASSERT_TRUE(fs::exists(pptx));
  const std::string bytes = convdeck_read(pptx);
  // The codes come from the group and the flat line on page 1 and from the hidden third page.
  convdeck_check_real(bytes, home.root() / "office",
                  {{"group_flattened", "hidden_slide", "zero_extent_line"}, 1, true});
  // The group in the slide's right half keeps its children where they are.
  const Json page1 = convdeck_json(home.root() / "office/pages/page-1.page");
  const std::string markup = oxv::json::compact(page1["elements"]);
  // The search runs over compact JSON, where quotes inside strings are escaped, so the link piece
  // has to contain the backslashes too. The list piece stops at "<li" because attributes may
  // follow.
  for (const char* piece : {"<strong>bold</strong>", "<em>italic</em>", "<a href=\\\"https://example.com/\\\">", "<ul><li"}) {
    EXPECT_NE(markup.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(page1["notes"], "Speaker note one");
  const Json page2 = convdeck_json(home.root() / "office/pages/page-2.page");
  bool merged = false;
  for (const auto& e : page2["elements"]) {
    if (e["elementType"] == "table") merged = e["rows"][0][0].value("colSpan", 0) == 2;
  }
  EXPECT_TRUE(merged);
  bool grouped_at_place = false;
  for (const auto& e : page1["elements"]) {
    // Grouped A starts at 16cm, which is 16 / 2.54 * 72, about 453.5 points. A group offset that
    // was dropped or added twice would move it far beyond the tolerance of 1 point, which is there
    // to absorb rounding of units.
    if (e["elementType"] == "shape" && std::abs(e["bounds"][0].get<double>() - 16 / 2.54 * 72) < 1.0) grouped_at_place = true;
  }
  EXPECT_TRUE(grouped_at_place) << oxv::json::pretty(page1["elements"]).substr(0, 3000);
}

}  // namespace
