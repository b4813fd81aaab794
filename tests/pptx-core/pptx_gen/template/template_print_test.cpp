// Print settings of a template: the strict readers, capture and dependency set, and the restore into a
// deck from the package builder, checked step by step and idempotent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pptx_gen/document.h"
#include "pptx_gen/template_print.h"
#include "template_package.h"

using namespace pptx_gen::template_print;

namespace {

// Builds template packages in memory, runs the template_print functions on them and checks exact
// results and error codes. The reader and capture tests work on XML strings and part maps; the
// restore tests go through PptxDocument, with a template document as source and a two-slide
// builder deck as target. Tests share no state: the helpers make new values on request, and a
// table row edits its own copy. Restore is held to two rules: a second run changes nothing, and a
// refusal leaves the deck's parts as they were.
constexpr const char* kHandoutType = "application/vnd.openxmlformats-officedocument.presentationml.handoutMaster+xml";

// A template whose notes page is 7559675 x 10691813 and whose handout master has a theme of its own.
std::map<std::string, std::string> template_with_handout() {
  template_test::TemplatePackage pkg;
  pkg.add_layout(1, template_test::layout_xml("L", "obj", ""));
  auto parts = pkg.finished();
  // The capture cases search presentation.xml for rId7 as literal text, so the ID here and there
  // must agree.
  template_test::add_print_settings(parts, "rId7");
  return parts;
}

pptx_gen::PptxDocument document_of(const std::map<std::string, std::string>& parts) {
  std::vector<std::pair<std::string, std::string>> entries(parts.begin(), parts.end());
  return pptx_gen::PptxDocument::from_bytes(pptx_test::zip_of(entries)).value();
}

pptx_gen::PptxDocument builder_deck() {
  return pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"一", "二"})).value();
}

}  // namespace

TEST(TemplatePrint, StrictReaders) {
  // The first row has the right root name in a wrong namespace, the second the right namespace
  // with a wrong root name, so the two checks are told apart by their codes.
  struct Case {
    std::string xml;
    std::string error;
  } content_types[] = {
      {R"(<Types xmlns="urn:x"/>)", "template_print_content_types_namespace"},
      {R"(<Other xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)", "template_print_content_types_root"},
      {R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><X/></Types>)", "template_print_content_types_entry"},
      {R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="a" ContentType="b"><Default/></Default></Types>)", "template_print_content_types_nested"},
      {R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override ContentType="b"/></Types>)", "template_print_content_types_key"},
      {R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="png"/></Types>)", "template_print_content_types_value"},
      {R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="PNG" ContentType="b"/><Default Extension="png" ContentType="c"/></Types>)", "template_print_content_types_duplicate"},
  };
  for (const auto& c : content_types) EXPECT_EQ(parse_content_types_strict(c.xml).error(), c.error) << c.xml;
  auto ok = parse_content_types_strict(
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="PNG" ContentType="image/png"/><Override PartName="/a.xml" ContentType="x"/></Types>)");
  ASSERT_TRUE(ok) << ok.error();
  // Defaults and overrides share one map. A Default is keyed by its extension in lower case, which
  // is also why PNG and png count as duplicates above; an Override keeps its part name with the
  // leading slash.
  EXPECT_EQ(ok->at("png"), "image/png");
  EXPECT_EQ(ok->at("/a.xml"), "x");

  const std::string ns = R"( xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
  // Here the namespace belongs to the root check, with no code of its own. TargetMode is matched
  // with its case, so "external" is refused, and a repeated ID is refused even though the targets
  // differ.
  Case rels[] = {
      {"<Relationships" + ns + "><Relationship Id=\"a\" Type=\"t\"/></Relationships>", "template_print_relationship_xml: missing attribute"},
      {"<Relationships" + ns + "><Relationship Id=\"a\" Type=\"t\" Target=\"x\"/><Relationship Id=\"a\" Type=\"t\" Target=\"y\"/></Relationships>",
       "template_print_relationship_xml: duplicate ID"},
      {"<Relationships" + ns + "><Relationship Id=\"a\" Type=\"t\" Target=\"x\" TargetMode=\"external\"/></Relationships>",
       "template_print_relationship_xml: invalid TargetMode"},
      {"<Relationships" + ns + "><Other/></Relationships>", "template_print_relationship_xml: invalid entry"},
      {"<Relationships/>", "template_print_relationship_xml: invalid root"},
  };
  for (const auto& c : rels) EXPECT_EQ(parse_relationships_strict(c.xml).error(), c.error) << c.xml;

  EXPECT_EQ(next_free_rel_id({{"rId1", "t", "a"}, {"rId2", "t", "b"}}), "rId3");
  // A self-closing root has to be opened into a start and an end tag before it can hold a child.
  EXPECT_EQ(append_to_root("<r a=\"1\"/>", {{"n", {{"k", "a&b"}}}}).value(), "<r a=\"1\"><n k=\"a&amp;b\"/></r>");
  EXPECT_EQ(append_to_root("<r><x/></r>", {{"n", {}}, {"m", {}}}).value(), "<r><x/><n/><m/></r>");
}

TEST(TemplatePrint, CaptureAndDependencies) {
  const auto parts = template_with_handout();
  StagedParts staged(parts.begin(), parts.end());
  auto settings = capture_print_settings(staged);
  ASSERT_TRUE(settings) << settings.error();
  ASSERT_TRUE(*settings);
  EXPECT_EQ((*settings)->notes_size, (std::pair<int64_t, int64_t>{7559675, 10691813}));
  EXPECT_EQ((*settings)->handout_master, "ppt/handoutMasters/handoutMaster1.xml");
  auto deps = print_settings_dependencies(staged, **settings);
  ASSERT_TRUE(deps) << deps.error();
  // The set is what the handout master reaches: itself, its relationship part and the theme
  // targeted there. The presentation part is not in it, as restore edits the deck's own.
  EXPECT_EQ(*deps, (std::set<std::string>{"ppt/handoutMasters/_rels/handoutMaster1.xml.rels",
                                          "ppt/handoutMasters/handoutMaster1.xml", "ppt/theme/theme2.xml"}));

  StagedParts slide_ref = staged;
  // The target is relative to ppt/handoutMasters, so the error names it as ppt/slides/slide1.xml.
  slide_ref["ppt/handoutMasters/_rels/handoutMaster1.xml.rels"] = template_test::rels_of({{"slide", "../slides/slide1.xml"}});
  EXPECT_EQ(print_settings_dependencies(slide_ref, **settings).error(), "template_print_dependency_unsupported: ppt/slides/slide1.xml");

  // The from text must occur in presentation.xml, since replace at npos throws. In the last row
  // rId70 merely begins with rId7, so IDs have to be compared whole.
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {R"(<p:notesSz cx="7559675")", R"(<p:notesSz cx="0")", "template_print_notes_canvas: invalid dimension"},
      {R"( cy="10691813")", "", "template_print_notes_canvas: missing dimension"},
      {R"(<p:handoutMasterId r:id="rId7"/>)", R"(<p:handoutMasterId r:id="rId7"/><p:handoutMasterId r:id="rId8"/>)",
       "template_print_handout: multiple masters"},
      {R"(<p:handoutMasterId r:id="rId7"/>)", "<p:handoutMasterId/>", "template_print_handout: missing relationship ID"},
      {R"(r:id="rId7")", R"(r:id="rId70")", "template_print_handout: missing relationship"},
  };
  for (const auto& c : cases) {
    StagedParts changed = staged;
    auto& pres = changed["ppt/presentation.xml"];
    pres.replace(pres.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(capture_print_settings(changed).error(), c.error) << c.to;
  }
}

TEST(TemplatePrint, RestoreIntoABuilderDeck) {
  const auto tmpl = document_of(template_with_handout());
  pptx_gen::PptxDocument deck = builder_deck();
  auto rels = parse_relationships_strict(*deck.part_text("ppt/_rels/presentation.xml.rels"));
  ASSERT_TRUE(rels);
  // Taken before the restore, which uses this ID up.
  const std::string expected_id = next_free_rel_id(*rels);

  auto changed = deck.restore_template_print_settings(tmpl);
  ASSERT_TRUE(changed) << changed.error();
  // Three parts of the deck are edited (content types, presentation and its relationships) and
  // three are copied from the template under their own names.
  EXPECT_EQ(*changed, (std::vector<std::string>{"[Content_Types].xml", "ppt/_rels/presentation.xml.rels",
                                                "ppt/handoutMasters/_rels/handoutMaster1.xml.rels",
                                                "ppt/handoutMasters/handoutMaster1.xml", "ppt/presentation.xml",
                                                "ppt/theme/theme2.xml"}));
  const std::string pres(*deck.part_text("ppt/presentation.xml"));
  EXPECT_NE(pres.find(fmt::format(R"(<p:handoutMasterId r:id="{}"/>)", expected_id)), std::string::npos) << pres;
  EXPECT_NE(pres.find(R"(cx="7559675" cy="10691813")"), std::string::npos) << pres;
  // The presentation schema is a sequence with the handout master list ahead of the slide ID list,
  // so the place of insertion matters.
  EXPECT_LT(pres.find("<p:handoutMasterIdLst"), pres.find("<p:sldIdLst"));
  EXPECT_NE(deck.part_text("[Content_Types].xml")->find(kHandoutType), std::string::npos);
  ASSERT_TRUE(deck.to_bytes());

  // The deck now has the template's notes size, no longer the 6858000 x 9144000 that restore
  // accepts as legacy. The repeat must still succeed, with no changes to report.
  auto again = deck.restore_template_print_settings(tmpl);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
}

TEST(TemplatePrint, RestoreRefusals) {
  const auto parts = template_with_handout();
  // An empty lambda leaves that side as it is. In the conflict row the deck already has theme2.xml
  // with other bytes, and restore refuses instead of overwriting or renaming.
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> edit_template;
    std::function<void(pptx_gen::PptxDocument&)> edit_deck;
    std::string error;
  } cases[] = {
      {"no-settings",
       [](auto& t) {
         auto& p = t["ppt/presentation.xml"];
         p.erase(p.find("<p:handoutMasterIdLst>"), p.find("<p:sldSz") - p.find("<p:handoutMasterIdLst>"));
         p.erase(p.find("<p:notesSz"), p.find("</p:presentation>") - p.find("<p:notesSz"));
       },
       [](auto&) {}, "template_print_source_settings_required"},
      {"nonlegacy-notes", [](auto&) {},
       [](auto& d) {
         std::string p(*d.part_text("ppt/presentation.xml"));
         // One EMU of difference is enough for a refusal. The 25 is the length of the text
         // searched for.
         p.replace(p.find("cx=\"6858000\" cy=\"9144000\""), 25, "cx=\"6858001\" cy=\"9144000\"");
         d.replace_part("ppt/presentation.xml", p);
       },
       "template_print_nonlegacy_notes_canvas"},
      {"conflict", [](auto&) {}, [](auto& d) { d.replace_part("ppt/theme/theme2.xml", "other"); },
       "template_print_dependency_conflict: ppt/theme/theme2.xml"},
      {"no-slide-list", [](auto&) {},
       [](auto& d) {
         std::string p(*d.part_text("ppt/presentation.xml"));
         const auto at = p.find("<p:sldIdLst>");
         // 13 is the length of the closing tag, so the erase covers the list with both its tags.
         p.erase(at, p.find("</p:sldIdLst>") + 13 - at);
         d.replace_part("ppt/presentation.xml", p);
       },
       "template_print_legacy_presentation_required"},
      {"dangling", [](auto&) {},
       [](auto& d) { d.replace_part("ppt/slides/_rels/slide2.xml.rels", template_test::rels_of({{"image", "../media/none.png"}})); },
       "template_print_restoration_incomplete"},
  };
  for (const auto& c : cases) {
    auto t = parts;
    c.edit_template(t);
    const auto tmpl = document_of(t);
    pptx_gen::PptxDocument deck = builder_deck();
    c.edit_deck(deck);
    // Taken after edit_deck, so the comparison below sees just what restore did. The dangling row
    // has sound print settings; a missing image on slide 2 is enough for a refusal, and the deck
    // must still stay unchanged.
    const auto before = deck.parts;
    auto result = deck.restore_template_print_settings(tmpl);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(deck.parts, before) << c.name;
  }
}
