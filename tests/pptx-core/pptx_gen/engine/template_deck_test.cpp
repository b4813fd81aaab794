// Decks written on a user template from hand-built rendered slides: the package around them (template
// parts byte for byte but for wide encodings, generated parts with their prefix and content types, clone mode without the
// template's own slides), speaker notes taken from cloned source slides, the two cancel stages, and the
// faults a template package must survive: no theme, an invalid package, a part stored in UTF-16, a master
// named "a&b", a contract refused at the last check and writes that fail.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../template/template_package.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/xml.h"
#include "engine_test_support.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/deck_package.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/inspect/inspect.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template_print.h"
#include "pptx_gen/xml_static.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace eng = pptx_gen::engine;
namespace stdfs = std::filesystem;
using pptx_gen::tmpl::TemplateBundle;
using pptx_gen::tmpl::TemplateOptions;
using template_test::TemplatePackage;

// Slide size in EMU, at 914400 to the inch: 12192000 x 6858000 is 13.333 x 7.5 inches, a 16:9
// page. Each bundle in these tests is loaded with it, even from the LibreOffice template, whose
// own page is 25.4 cm wide, or 9144000 EMU.
constexpr int64_t kTdW = 12192000, kTdH = 6858000;

// Sets the clone flag and leaves the other options at their defaults. The clone tests pass the
// same flag to the load and to the write, so the bundle and the writer agree on the mode.
TemplateOptions td_options(bool clone) {
  TemplateOptions options;
  options.clone_slides = clone;
  return options;
}

// The check is an EXPECT because an ASSERT returns from the function without a value and so
// compiles only in a void one. After a failed load the test goes on with an empty bundle, and code
// that takes layouts.at(0) from it throws. error() is read only when the load failed.
TemplateBundle td_load(const stdfs::path& path, bool clone) {
  auto loaded = TemplateBundle::load(path.string(), td_options(clone), kTdW, kTdH);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  return loaded ? std::move(*loaded) : TemplateBundle{};
}

// Every relationship of the deck lands on a part and every other part has its content type.
std::vector<std::string> td_package_problems(const pptx_gen::PptxDocument& doc) {
  // A deck without the content types part is parsed as empty text. If parsing fails, that one
  // problem is returned alone, since the type of a part can't be looked up without the table.
  auto types = pptx_gen::template_print::parse_content_types_strict(doc.part_text("[Content_Types].xml").value_or(""));
  if (!types) return {"[Content_Types].xml: " + types.error()};
  // Asks for the bytes, not the text, so images and workbooks count as existing targets too.
  const auto has_part = [&](std::string_view name) { return doc.part_bytes(std::string(name)).has_value(); };
  std::vector<std::string> problems;
  for (const auto& [name, bytes] : doc.parts) {
    if (name == "[Content_Types].xml") continue;
    // A relationships part is checked for where its targets lead, resolved from the part that owns
    // it, and isn't asked for a content type of its own.
    if (auto owner = pptx_gen::owner_part_for_rels(name)) {
      for (auto& problem : pptx_gen::missing_relationship_targets(*owner, bytes, has_part))
        problems.push_back(name + " " + problem);
    } else if (!types->contains("/" + name) && !types->contains(pptx_gen::ext_of(name))) {
      problems.push_back("untyped " + name);
    }
  }
  // Problems are returned as text, so a test can compare them with an empty list and a failure
  // prints what is wrong.
  return problems;
}

// Slides drawn on the template's first layout, one text each; a picture of registered image 0 on the
// slides listed in `with_picture`.
eng::RenderedDeck td_rendered(const TemplateBundle& bundle, const std::vector<std::string>& texts,
                              const std::set<std::size_t>& with_picture = {}) {
  eng::RenderedDeck deck;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Every slide starts its own relationships with the layout, which takes rId1, so a picture
    // added afterwards gets rId2. The dangling case below relies on this numbering in its expected
    // message.
    auto rels = pptx_gen::SlideRels::for_layout(bundle.layout_target(bundle.layouts.at(0)));
    std::string shapes = template_test::sp(2, "", 914400, 914400, 9144000, 1371600, oxv::xml::escape_markup(texts[i]));
    // The indices in with_picture count from 0, so {1} means the second slide. add_image returns
    // the relationship id that the picture must carry, which ties the shape to its image. Image
    // index 0 becomes the file oxv_image1.png, so index and file number differ by one.
    if (with_picture.contains(i))
      shapes += template_test::pic(3, rels.add_image(eng::media_file_name("oxv_", 0, "png")), "", 914400, 2743200,
                                   1828800, 1828800);
    // slides and slide_rels are parallel lists: entry i of one belongs to entry i of the other, so
    // both must grow together. The relationships are finished only now, after a picture may have
    // been added.
    deck.slides.push_back(template_test::slide_xml(shapes));
    deck.slide_rels.push_back(rels.finish());
  }
  return deck;
}

// A template slide as a cloned page carries it: its relationships without the notes of the template.
std::string td_without_notes_rel(std::string rels) {
  // The closing quote in the pattern makes it match the end of a relationship type and not a
  // target such as ../notesSlides/notesSlide1.xml. Each pass cuts one whole element, from its
  // opening tag through the two characters of "/>", and searches again from the start, so the loop
  // ends when no such type is left. It relies on self-closing Relationship elements.
  for (std::size_t at; (at = rels.find("/notesSlide\"")) != std::string::npos;) {
    const std::size_t begin = rels.rfind("<Relationship ", at);
    rels.erase(begin, rels.find("/>", at) + 2 - begin);
  }
  return rels;
}

// A small built template: a title layout and a content layout, three slides, notes on the first and the
// third, one PNG on the second.
TemplatePackage td_template() {
  TemplatePackage t;
  t.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                            template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2286000, 10363200, 1470025)));
  t.add_layout(2, template_test::layout_xml("Title and Content", "obj",
                                            template_test::sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000) +
                                                template_test::sp(3, R"(<p:ph idx="1"/>)", 609600, 1600200, 10972800, 4525963)));
  // Stores just the notes part. The link from the slide comes from the relationship given to
  // add_slide, so the number n has to agree in both places.
  const auto notes = [&](int n, const std::string& text) {
    t.parts[fmt::format("ppt/notesSlides/notesSlide{}.xml", n)] =
        fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><p:notes {}><p:cSld><p:spTree>{}{}</p:spTree></p:cSld></p:notes>)",
                    pptx_test::kPmlNs, pptx_test::empty_tree(),
                    template_test::sp(2, R"(<p:ph type="body" idx="1"/>)", 0, 0, 100, 100, text));
  };
  // The numbers are the slide and then its layout: slide 1 uses layout 1, slides 2 and 3 use
  // layout 2.
  t.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "封面")),
              {{"notesSlide", "../notesSlides/notesSlide1.xml"}});
  notes(1, "源页一备注");
  t.add_slide(2, 2, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "内容")),
              {{"image", "../media/image1.png"}});
  // The part name has to be what the slide's relative target resolves to: ../media/image1.png seen
  // from ppt/slides is ppt/media/image1.png.
  t.parts["ppt/media/image1.png"] = pptx_test::solid_png(4, 4, 10, 20, 30);
  t.add_slide(3, 2, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "结尾")),
              {{"notesSlide", "../notesSlides/notesSlide3.xml"}});
  notes(3, "源页三备注");
  return t;
}

// Templates are loaded from a path, so the package built in memory is first written under the
// temporary home. Names must differ within a test, or one template would replace another.
stdfs::path td_write_template(const oxv::testing::TempHome& home, const TemplatePackage& t, const std::string& name) {
  const stdfs::path path = home.root() / name;
  pptx_test::write_file(path, t.bytes());
  return path;
}

// Returns one entry for each requested slide, in deck order. A slide the deck doesn't have is
// looked up under an empty name instead of being skipped, so the positions still line up with the
// expected list.
std::vector<std::string> td_notes(const pptx_gen::PptxDocument& doc, std::size_t slides) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < slides; ++i)
    out.push_back(pptx_gen::inspect::notes_text(doc, doc.slide_part_name(i).value_or("")));
  return out;
}

// Runs the same two-page deck through both modes and compares the reopened package part by part.
// Slide 1 carries a chart with its workbook and slide 2 a picture, so each kind of generated part
// appears once.
TEST(TemplateDeck, BrandAndClonePackages) {
  oxv::testing::TempHome home;
  TemplatePackage t = td_template();
  // A theme part stored in UTF-16, as OOXML allows: it reaches the deck as UTF-8, its declaration saying so.
  std::string utf16 = "\xFF\xFE";
  // FF FE is the little-endian byte order mark, and each character is then followed by a zero
  // byte: "<" becomes 3C 00. This simple widening is right only because the text is pure ASCII.
  // The bytes are appended one at a time since a C string would end at the first zero.
  for (char c : std::string(R"(<?xml version="1.0" encoding="UTF-16"?><a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Wide"/>)")) {
    utf16 += c;
    utf16 += '\0';
  }
  t.parts["ppt/theme/theme2.xml"] = utf16;
  const stdfs::path tpl = td_write_template(home, t, "brand.pptx");
  const stdfs::path png = home.root() / "a.png";
  pptx_test::write_file(png, pptx_test::solid_png(16, 9, 200, 80, 40));

  for (bool clone : {false, true}) {
    SCOPED_TRACE(clone ? "clone" : "brand");
    const TemplateBundle bundle = td_load(tpl, clone);
    // The conversion to UTF-8 already happens while loading. The comparison of deck parts with
    // bundle.parts further down therefore holds for this theme as well, although the bytes differ
    // from those in the template file.
    ASSERT_EQ(bundle.parts.at("ppt/theme/theme2.xml"),
              R"(<?xml version="1.0" encoding="UTF-8"?><a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Wide"/>)");
    // A new registry for each mode keeps the picture at index 0, the index td_rendered names its
    // image by.
    eng::DeckImageRegistry registry;
    eng::register_image(registry, png.string());
    eng::RenderedDeck deck = td_rendered(bundle, {"第一页", "第二页"}, {1});
    // The second value is the embedded workbook. It is plain text and not a real spreadsheet,
    // which is enough here because the test expects it back unchanged.
    deck.charts.push_back({R"(<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"/>)", "workbook"});
    auto chart_rels = pptx_gen::SlideRels::for_layout(bundle.layout_target(bundle.layouts.at(0)));
    chart_rels.add_chart(eng::chart_file_name("oxv_", 1));
    // Replaces the relationships of slide 1, which had only the layout, with layout and chart. The
    // slide's XML doesn't show the chart; the test is about the parts and their types. Chart
    // numbers are given from 1, unlike the image index, which counts from 0.
    deck.slide_rels[0] = chart_rels.finish();
    // The folder "out" doesn't exist before the first pass, so the writer has to create it.
    const stdfs::path out = home.root() / "out" / (clone ? "clone.pptx" : "brand.pptx");
    auto written = eng::write_template_deck({deck, registry, bundle, td_options(clone)}, Json::object(), out, {});
    ASSERT_TRUE(written) << written.error();

    auto doc = pptx_gen::PptxDocument::open(out);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(td_package_problems(*doc), std::vector<std::string>{});
    ASSERT_EQ(doc->slides.size(), 2u);
    for (const auto& [name, bytes] : bundle.parts) {
      // A bundle loaded for cloning also holds the template's own slides, which the deck replaces
      // with its rendered ones, so they can't be expected unchanged. In brand mode nothing is
      // skipped: whatever the bundle holds must reach the deck.
      if (clone && (name.starts_with("ppt/slides/") || name.starts_with("ppt/notesSlides/"))) continue;
      EXPECT_EQ(doc->part_bytes(name), std::optional<std::string_view>(bytes)) << name;
    }
    std::vector<std::string> slide_parts, notes_parts;
    for (const auto& [name, bytes] : doc->parts) {
      if (name.starts_with("ppt/slides/")) slide_parts.push_back(name);
      if (name.starts_with("ppt/notesSlides/")) notes_parts.push_back(name);
    }
    // Sorted so that the result doesn't depend on the order of parts in the package. The template
    // has three slides and the deck two, so a slide3.xml left over from the template would show up
    // in this list.
    std::sort(slide_parts.begin(), slide_parts.end());
    EXPECT_EQ(slide_parts, (std::vector<std::string>{"ppt/slides/_rels/slide1.xml.rels", "ppt/slides/_rels/slide2.xml.rels",
                                                     "ppt/slides/slide1.xml", "ppt/slides/slide2.xml"}));
    // No outline was passed, so there are no notes to write in either mode, and the notes parts of
    // the template must not come along.
    EXPECT_EQ(notes_parts, std::vector<std::string>{});
    EXPECT_EQ(doc->part_bytes("ppt/slides/slide2.xml"), std::optional<std::string_view>(deck.slides[1]));
    EXPECT_EQ(doc->part_bytes("ppt/media/oxv_image1.png"), std::optional<std::string_view>(registry.images[0].bytes));
    EXPECT_EQ(doc->part_bytes("ppt/embeddings/oxv_Microsoft_Excel_Worksheet1.xlsx"), "workbook");
    const std::string types(*doc->part_text("[Content_Types].xml"));
    // The entries are searched as exact text, so attribute order matters too. They cover a type by
    // extension for the generated workbook, a type by name for a generated chart, and one for a
    // part that came from the template.
    for (const std::string& entry :
         {std::string(R"(<Default Extension="xlsx" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"/>)"),
          std::string(R"(<Override PartName="/ppt/charts/oxv_chart1.xml" ContentType="application/vnd.openxmlformats-officedocument.drawingml.chart+xml"/>)"),
          std::string(R"(<Override PartName="/ppt/theme/theme2.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)")})
      EXPECT_NE(types.find(entry), std::string::npos) << entry;
    const std::string pres(*doc->part_text("ppt/_rels/presentation.xml.rels"));
    EXPECT_NE(pres.find(R"(Target="slideMasters/slideMaster1.xml"/>)"), std::string::npos) << pres;
    EXPECT_NE(pres.find(R"(/theme" Target="theme/theme1.xml"/>)"), std::string::npos) << pres;
  }
}

// Page notes win, even when empty; a cloned page without notes takes its source slide's; nothing else
// does, and nothing comes from the template unless the deck clones it.
TEST(TemplateDeck, NotesFromClonedSourceSlides) {
  oxv::testing::TempHome home;
  const stdfs::path tpl = td_write_template(home, td_template(), "notes.pptx");
  const Json outline = Json::parse(R"([
    {"source_slide": 1},
    {"source_slide": 3},
    {"source_slide": 3, "notes": ""},
    {"source_slide": 3, "notes": null},
    {"source_slide": 0},
    {"source_slide": 4},
    {"source_slide": 2},
    {"source_slide": "1"},
    {"source_slide": 1, "notes": " 自有备注 "}
  ])");
  // Page by page: null counts as no notes, so page 4 still takes those of slide 3, while the empty
  // string on page 3 blocks them. 0 and 4 lie outside the slides 1 to 3, slide 2 has no notes, and
  // "1" is a string and not a number, so these four pages stay empty. The last page keeps its own
  // text with the spaces around it.
  const std::vector<std::string> cloned = {"源页一备注", "源页三备注", "", "源页三备注", "", "", "", "", " 自有备注 "};
  // Without cloning, source_slide has no effect: eight pages are empty and only the last has its
  // own notes.
  std::vector<std::string> brand(outline.size());
  brand.back() = " 自有备注 ";
  for (bool clone : {true, false}) {
    SCOPED_TRACE(clone ? "clone" : "brand");
    const TemplateBundle bundle = td_load(tpl, clone);
    // The pages are drawn afresh even in clone mode. Where the notes come from is decided by
    // source_slide in the outline, not by what the slide contains.
    eng::RenderedDeck deck = td_rendered(bundle, std::vector<std::string>(outline.size(), "页"));
    const stdfs::path out = home.root() / (clone ? "clone.pptx" : "brand.pptx");
    auto written = eng::write_template_deck({deck, {}, bundle, td_options(clone)}, {{"outline", outline}}, out, {});
    ASSERT_TRUE(written) << written.error();
    auto doc = pptx_gen::PptxDocument::open(out);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(td_notes(*doc, outline.size()), clone ? cloned : brand);
    EXPECT_EQ(td_package_problems(*doc), std::vector<std::string>{});
  }

  // Without a single note to add the package is not even reopened.
  const TemplateBundle bundle = td_load(tpl, true);
  const TemplateOptions options = td_options(true);
  // The input isn't a package, so opening it would fail. Success with the same bytes shows that it
  // was returned untouched: slide 2 has no notes to give, and the second page names no source.
  auto same = eng::apply_speaker_notes("not a package", Json::parse(R"([{"notes": null, "source_slide": 2}, {}])"),
                                       &bundle, &options);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, "not a package");
  // Page 1 does have notes to add, yet the error is about page 2 and not about the unreadable
  // package. The notes of the pages are thus checked before the package is opened. Page numbers in
  // the message count from 1.
  auto refused = eng::apply_speaker_notes("not a package", Json::parse(R"([{"source_slide": 1}, {"notes": 42}])"),
                                          &bundle, &options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "notes_invalid: page 2 notes must be a string");
}

// Speaker notes go into the template deck's parts before its one compression: the bytes (or the refusal)
// are those of writing the deck without notes and adding them to the finished package.
TEST(TemplateDeck, NotesPackagedOnceMatchNotesAddedToThePackage) {
  oxv::testing::TempHome home;
  const stdfs::path tpl = td_write_template(home, td_template(), "once.pptx");
  const struct {
    const char* label;
    Json outline;
  } cases[] = {
      {"page and source notes", Json::parse(R"([{"source_slide": 1}, {"source_slide": 2, "notes": "第二页\r\n two "}, {"source_slide": 3}])")},
      {"no page notes", Json::parse(R"([{"source_slide": 2}, {"source_slide": 2}, {"source_slide": 2, "notes": " "}])")},
      {"notes that are not text", Json::parse(R"([{"source_slide": 1}, {"notes": 42}, {}])")},
  };
  for (bool clone : {true, false}) {
    const TemplateBundle bundle = td_load(tpl, clone);
    const TemplateOptions options = td_options(clone);
    const eng::RenderedDeck deck = td_rendered(bundle, {"一", "二", "三"});
    // The reference deck without notes is written anew for each mode, because bundle and options
    // differ between them.
    const stdfs::path bare = home.root() / "bare.pptx";
    ASSERT_TRUE(eng::write_template_deck({deck, {}, bundle, options}, Json::object(), bare, {}));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(clone ? "clone: " : "brand: ") + c.label);
      const stdfs::path out = home.root() / "once-out.pptx";
      // Removes the deck of the previous case, so that an old file can't be mistaken for the
      // output of this one.
      stdfs::remove(out);
      auto once = eng::write_template_deck({deck, {}, bundle, options}, {{"outline", c.outline}}, out, {});
      auto after = eng::apply_speaker_notes(pptx_test::read_file(bare), c.outline, &bundle, &options);
      // Both ways must agree on success or refusal before anything else is compared. When both
      // refuse, the messages must match, and the case ends there because neither has a deck to
      // read.
      ASSERT_EQ(once.has_value(), after.has_value());
      if (!after) {
        EXPECT_EQ(once.error(), after.error());
        continue;
      }
      // Compares the finished packages as raw bytes, so compression, part order and entry headers
      // must come out the same on both paths. With EXPECT_TRUE a mismatch doesn't print two binary
      // files.
      EXPECT_TRUE(pptx_test::read_file(out) == *after);
    }
  }
}

// A failure before the file is put in place leaves the output path as it was: an earlier deck byte for
// byte, and no file where there was none.
TEST(TemplateDeck, FailuresAndCancellationLeaveOutputUntouched) {
  oxv::testing::TempHome home;
  const stdfs::path tpl = td_write_template(home, td_template(), "t.pptx");
  const TemplateBundle bundle = td_load(tpl, false);
  TemplatePackage themeless = td_template();
  // Replaces the master's relationships with the two layouts alone, so nothing leads from the
  // master to a theme. The template still has to load; it is the write that refuses it.
  themeless.parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] =
      template_test::rels_of({{"slideLayout", "../slideLayouts/slideLayout1.xml"}, {"slideLayout", "../slideLayouts/slideLayout2.xml"}});
  const TemplateBundle no_theme = td_load(td_write_template(home, themeless, "themeless.pptx"), false);
  ASSERT_FALSE(no_theme.theme_part.has_value());

  const eng::RenderedDeck good = td_rendered(bundle, {"一", "二"});
  eng::RenderedDeck dangling = good;
  auto rels = pptx_gen::SlideRels::for_layout(bundle.layout_target(bundle.layouts.at(0)));
  // The image is named in the relationships of slide 2 but never registered, so no such part is
  // written. After the layout's rId1 it gets rId2, as the expected message says.
  rels.add_image("oxv_image9.png");
  dangling.slide_rels[1] = rels.finish();
  const Json contract = {{"template", {{"path", tpl.string()}}}, {"template_contract", {{"schema", "forged"}}}};
  // The check takes its argument by non-const reference, so it runs on a copy and the case below
  // gets the contract as it was built.
  Json probe = contract;
  const auto refused_contract = eng::check_template_contract(probe);
  // The expected text is taken from the check itself, so the test holds the writer to the same
  // message without repeating it. The value is read in the table below, hence the ASSERT here.
  ASSERT_TRUE(refused_contract.has_value());

  const eng::TemplateOptions options;
  // Deck and bundle are held by reference, so good, dangling, bundle and no_theme must outlive the
  // table.
  struct Case {
    const char* name;
    const eng::RenderedDeck& deck;
    const TemplateBundle& bundle;
    Json resolved;
    std::string error;
  } cases[] = {
      {"no theme", good, no_theme, Json::object(), "template-package-failed: template master has no theme"},
      {"dangling", dangling, bundle, Json::object(),
       "template-package-failed: template package invalid: dangling relationship: ppt/slides/_rels/slide2.xml.rels "
       "rId2 -> ppt/media/oxv_image9.png (target part missing)"},
      {"contract", good, bundle, contract, *refused_contract},
      {"notes", good, bundle, {{"outline", Json::array({Json::object(), {{"notes", 42}}})}},
       "notes_invalid: page 2 notes must be a string"},
  };
  const stdfs::path earlier = home.root() / "earlier.pptx";
  // Even the parent folder doesn't exist. It must still be absent after each refusal, which shows
  // that the checks come before any folder is created.
  const stdfs::path absent = home.root() / "absent" / "deck.pptx";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so that damage done by one case can't make the next one fail as
    // well.
    pptx_test::write_file(earlier, "an earlier deck");
    for (const stdfs::path& out : {earlier, absent}) {
      auto written = eng::write_template_deck({c.deck, {}, c.bundle, options}, c.resolved, out, {});
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.error);
    }
    EXPECT_EQ(pptx_test::read_file(earlier), "an earlier deck");
    EXPECT_FALSE(stdfs::exists(absent.parent_path()));
  }

  std::vector<std::string> stages;
  // Cancels at the nth question to the callback, with n growing until a write gets through. Round
  // 1 stops at template-package, round 2 at template-write, and round 3 succeeds after two calls,
  // which is n - 1. Each point where the writer asks is therefore tried once, and the stage list
  // stays complete if a new one is added.
  for (int n = 1;; ++n) {
    int calls = 0;
    eng::CancelCallback cancel = [&] { return ++calls == n; };
    auto first = eng::write_template_deck({good, {}, bundle, options}, Json::object(), absent, cancel);
    if (first) {
      EXPECT_EQ(calls, n - 1);
      break;
    }
    ASSERT_TRUE(first.error().starts_with("ppt_render_cancelled:")) << first.error();
    stages.push_back(first.error().substr(std::string_view("ppt_render_cancelled:").size()));
    // Looks only for the file, unlike the cases above, so a folder already created at a later
    // stage is allowed.
    EXPECT_FALSE(stdfs::exists(absent)) << stages.back();
    // The callback counts through this variable by reference. Without the reset the second write
    // would start past n and never be cancelled.
    calls = 0;
    ASSERT_FALSE(eng::write_template_deck({good, {}, bundle, options}, Json::object(), earlier, cancel));
    EXPECT_EQ(pptx_test::read_file(earlier), "an earlier deck") << stages.back();
    // Ends the loop with a failure if the write is still being cancelled in round 10.
    ASSERT_LT(n, 10);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"template-package", "template-write"}));
}

// The file is put in place whole or not at all, with the path in the message.
TEST(TemplateDeck, WriteFailures) {
  oxv::testing::TempHome home;
  const TemplateBundle bundle = td_load(td_write_template(home, td_template(), "t.pptx"), false);
  const eng::RenderedDeck deck = td_rendered(bundle, {"一", "二", "三"});
  const eng::TemplateOptions options;

  // A plain file stands where the output folder should be, so the folder can't be created. The
  // message names that folder path, not the deck.
  const stdfs::path file = home.root() / "plain";
  pptx_test::write_file(file, "x");
  auto no_dir = eng::write_template_deck({deck, {}, bundle, options}, Json::object(), file / "deck.pptx", {});
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("create " + oxv::text::quoted(file.string()) + ": ")) << no_dir.error();
  const stdfs::path folder = home.root() / "folder.pptx";
  // The output path is itself a folder with something in it, so a file can neither be renamed onto
  // it nor take its place after a simple removal. The parent exists, so the error comes from the
  // write step.
  stdfs::create_directories(folder / "inside");
  auto onto_dir = eng::write_template_deck({deck, {}, bundle, options}, Json::object(), folder, {});
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(onto_dir.error().starts_with("write " + oxv::text::quoted(folder.string()) + ": ")) << onto_dir.error();

  // A write that stops part-way (the file size limit, in a child so the limit stays there) leaves the
  // earlier deck byte for byte and no temporary file beside it.
  const stdfs::path dir = home.root() / "out";
  stdfs::create_directories(dir);
  const stdfs::path target = dir / "deck.pptx";
  pptx_test::write_file(target, "an earlier deck");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills a process that goes past the file size limit. Ignored, it lets
    // the write fail with an error that the writer can report.
    signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit are 1024 bytes, less than the deck needs, so the write
    // breaks off after it has begun.
    rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto written = eng::write_template_deck({deck, {}, bundle, options}, Json::object(), target, {});
    // The child reports through its exit status, 0 for the expected error and 1 otherwise, since a
    // failed assertion there wouldn't reach the parent. _exit skips destructors and exit handlers,
    // so the child doesn't clean up its copy of the temporary home.
    _exit(!written && written.error().starts_with("write " + oxv::text::quoted(target.string()) + ": ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(pptx_test::read_file(target), "an earlier deck");
  std::vector<std::string> left;
  // Lists the whole folder, so a temporary file would be found whatever its name.
  for (const auto& e : stdfs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"deck.pptx"});
}

// A template as LibreOffice writes it: a master with a band and a title, three slides (cover, content,
// closing), notes on the first and the last.
const char* kTdFlatTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:styles>
  <style:style style:name="Default-title" style:family="presentation"><style:text-properties fo:font-size="40pt"/></style:style>
  <style:style style:name="Default-outline1" style:family="presentation"><style:text-properties fo:font-size="24pt"/></style:style>
 </office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="25.4cm" fo:page-height="14.288cm" style:print-orientation="landscape"/></style:page-layout>
  <style:style style:name="band" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#1f6feb" draw:stroke="none"/></style:style>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Default" style:page-layout-name="PM1">
   <draw:custom-shape draw:style-name="band" svg:x="0cm" svg:y="13.5cm" svg:width="25.4cm" svg:height="0.788cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="rectangle"/></draw:custom-shape>
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="21cm" svg:height="2.5cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
   <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
  </style:master-page>
 </office:master-styles>
 <office:body>
  <office:presentation>
   <draw:page draw:name="page1" draw:master-page-name="Default">
    <draw:frame svg:x="2cm" svg:y="4cm" svg:width="21cm" svg:height="3cm"><draw:text-box><text:p>年度经营汇报</text:p></draw:text-box></draw:frame>
    <presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="12cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>开场先介绍课题背景</text:p></draw:text-box></draw:frame></presentation:notes>
   </draw:page>
   <draw:page draw:name="page2" draw:master-page-name="Default">
    <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="21cm" svg:height="2.5cm"><draw:text-box><text:p>市场分析</text:p></draw:text-box></draw:frame>
    <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm"><draw:text-box><text:list><text:list-item><text:p>单击此处添加文本</text:p></text:list-item></text:list></draw:text-box></draw:frame>
   </draw:page>
   <draw:page draw:name="page3" draw:master-page-name="Default">
    <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="21cm" svg:height="2.5cm"><draw:text-box><text:p>谢谢观看</text:p></draw:text-box></draw:frame>
    <presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="12cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>收尾时提醒提问环节</text:p></draw:text-box></draw:frame></presentation:notes>
   </draw:page>
  </office:presentation>
 </office:body>
</office:document>
)";

// Decks on a template LibreOffice wrote: brand, clone, and the same template with its master renamed
// "a&b.xml". Each reopens whole, keeps the template's parts byte for byte and prints as many pages as it
// has slides.
TEST(LibreOffice, TemplateDecksReopenAndPrint) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve");
  pptx_test::LibreOfficeRunner office{home};
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  // The test fails, and isn't skipped, when LibreOffice or pdftotext can't be found. The path of
  // pdftotext is read without another check further down.
  ASSERT_TRUE(office.available() && pdftotext);
  const stdfs::path dir = home.root() / "tpl";
  stdfs::create_directories(dir);
  pptx_test::write_file(dir / "source.fodp", kTdFlatTemplate);
  const stdfs::path tpl = office.convert(dir / "source.fodp", "pptx:Impress MS PowerPoint 2007 XML", dir);

  // The same template with its master part named "a&b.xml", every reference to it written escaped.
  std::vector<std::pair<std::string, std::string>> renamed;
  // Name and bytes are copies, so they can be edited freely before they go into the new package.
  for (auto [name, bytes] : pptx_test::entries_of(pptx_test::read_file(tpl))) {
    const auto replace_all = [](std::string& text, std::string_view from, std::string_view to) {
      // Moves on by the length of the replacement, so text just inserted isn't searched again.
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    };
    // Inside XML the ampersand must be escaped, while the package entry has the bare character.
    // The replacement in the name also turns _rels/slideMaster1.xml.rels into _rels/a&b.xml.rels,
    // without which the master would lose its relationships.
    if (name.ends_with(".rels") || name == "[Content_Types].xml") replace_all(bytes, "slideMaster1.xml", "a&amp;b.xml");
    replace_all(name, "slideMaster1.xml", "a&b.xml");
    renamed.emplace_back(name, bytes);
  }
  const stdfs::path ampersand = dir / "ampersand.pptx";
  pptx_test::write_file(ampersand, pptx_test::zip_of(renamed));

  const stdfs::path png = home.root() / "a.png";
  pptx_test::write_file(png, pptx_test::solid_png(64, 36, 200, 80, 40));
  eng::DeckImageRegistry registry;
  eng::register_image(registry, png.string());

  struct Case {
    const char* name;
    stdfs::path path;
    bool clone;
  } cases[] = {{"brand", tpl, false}, {"clone", tpl, true}, {"ampersand", ampersand, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemplateBundle bundle = td_load(c.path, c.clone);
    ASSERT_EQ(bundle.source_slides.size(), 3u);
    // The bundle must hold the unescaped part name, as the package entry has it.
    if (c.path == ampersand) {
      EXPECT_EQ(bundle.masters, std::vector<std::string>{"ppt/slideMasters/a&b.xml"});
    }
    eng::RenderedDeck deck;
    Json outline = Json::array();
    std::vector<std::string> texts, notes;
    if (c.clone) {
      // The closing slide, then the cover: each page keeps its source slide's notes.
      for (std::size_t s : {3u, 1u}) {
        const std::string& part = bundle.source_slides[s - 1].part;
        deck.slides.push_back(bundle.parts.at(part));
        deck.slide_rels.push_back(td_without_notes_rel(bundle.parts.at(pptx_gen::rels_part_for(part))));
        outline.push_back({{"source_slide", s}});
        // A slide whose notes weren't read gives "?", which fails the comparison below instead of
        // passing as empty notes.
        notes.push_back(bundle.source_slides[s - 1].notes.value_or("?"));
      }
      texts = {"谢谢观看", "年度经营汇报"};
      EXPECT_EQ(notes, (std::vector<std::string>{"收尾时提醒提问环节", "开场先介绍课题背景"}));
    } else {
      texts = {"品牌第一页", "品牌第二页"};
      deck = td_rendered(bundle, texts, {1});
      // The first page has no notes and names no source, so it must stay empty even though the
      // template's first slide has notes.
      outline = Json::array({Json::object(), {{"notes", "第二页备注"}}});
      notes = {"", "第二页备注"};
    }
    const stdfs::path out = home.root() / (std::string(c.name) + ".pptx");
    auto written = eng::write_template_deck({deck, registry, bundle, td_options(c.clone)}, {{"outline", outline}}, out, {});
    ASSERT_TRUE(written) << written.error();

    auto doc = pptx_gen::PptxDocument::open(out);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(td_package_problems(*doc), std::vector<std::string>{});
    EXPECT_EQ(td_notes(*doc, 2), notes);
    for (const auto& [name, bytes] : bundle.parts) {
      if (!name.starts_with("ppt/slides/")) {
        EXPECT_EQ(doc->part_bytes(name), std::optional<std::string_view>(bytes)) << name;
      }
    }
    for (const auto& [name, bytes] : doc->parts) {
      // The prefix leaves out the _rels folder. With two pages made from three template slides, a
      // third slide part would be a leftover.
      if (name.starts_with("ppt/slides/slide")) {
        EXPECT_TRUE(name == "ppt/slides/slide1.xml" || name == "ppt/slides/slide2.xml") << name;
      }
    }

    // Each case prints into its own folder, so pages of an earlier deck can't be picked up.
    // Finding each text on the page of the same index also proves the slide order, and the page
    // count is asserted first because the loop indexes two pages.
    const auto pages = pptx_test::printed_pages(office, *pdftotext, out, home.root() / c.name);
    ASSERT_EQ(pages.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NE(pages[i].find(texts[i]), std::string::npos) << pages[i];
  }
}

}  // namespace
