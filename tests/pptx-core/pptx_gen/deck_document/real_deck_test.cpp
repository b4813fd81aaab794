// A six-page deck of the engine with its manifest, semantic identity, slide markers and identity property:
// taken through the deck document and every patch kind, and changed outside the application (by hand and
// through LibreOffice) before external-edit recovery reads it back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../engine/engine_test_support.h"
#include "../pptx_test_office.h"
#include "pptx_gen/deck_document/document.h"
#include "pptx_gen/deck_document/patch.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/object_manifest/external_recovery.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "support/deck_identity_property.h"
#include "support/temp_home.h"

namespace pptx_gen::deck_document {
namespace real_deck_tests {

using oxv::Json;
namespace stdfs = std::filesystem;
namespace om = pptx_gen::object_manifest;
using engine_test::page;

// params are the resolved params that go with the file at path. If deck creation fails, path is
// set but params stay null, so tests that index into params depend on make_deck having succeeded.
struct SixPageDeck {
  Json params;
  stdfs::path path;
};

// The deck as deck creation leaves it: written, identity attached, markers on every slide, the identity
// embedded as a property, saved.
SixPageDeck make_deck(const oxv::testing::TempHome& home) {
  // The picture and the deck lie in the temporary home, so the caller must keep home alive for as
  // long as it opens deck.path. The picture is written before the request that names its path.
  const stdfs::path png = home.root() / "site.png";
  pptx_test::write_file(png, pptx_test::solid_png(320, 180, 40, 120, 200));
  const Json table = {{"headers", {"Metric", "Before", "After"}}, {"rows", {{"Speed", "3 days", "1 day"}, {"Cost", "9", "6"}}}};
  // The order of pages gives the ids slide-1 to slide-6 that the tests address. Pages 1 and 2 have
  // notes, page 3 a chart, page 4 a table and page 5 a picture beside its bullets.
  const Json request = engine_test::outline_request(
      {page("cover", "Launch review", {{"subtitle", "Board briefing"}, {"notes", "Open with the number."}}),
       page("content", "Agenda", {{"bullets", {"Results", "Channels", "Next steps"}}, {"notes", "Keep it short."}}),
       page("data-report", "Revenue by quarter", {{"chart", engine_test::simple_chart("column", "Revenue")}}),
       page("data-report", "Before and after", {{"table", table}}),
       page("content", "In the field", {{"bullets", {"Forty sites", "Uptime 99.9%"}}, {"visual", {{"path", png.string()}}}}),
       page("closing", "Thank you", {{"bullets", {"Questions welcome"}}})},
      {{"design_plan", {{"system", "launch-stage"}}}});
  SixPageDeck deck;
  deck.path = home.root() / "deck.pptx";
  auto out = pptx_gen::engine::create_deck(request, deck.path);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  // EXPECT only records a failure, so the function has to leave here before it reads a result that
  // holds an error.
  if (!out) return deck;
  deck.params = out->resolved_params;
  auto doc = PptxDocument::open(deck.path);
  EXPECT_TRUE(doc);
  // The identity goes into deck.params as well as being returned: the tests read it from there,
  // and the property embedded below gets the returned one. Recovery compares the two.
  auto identity = om::attach_semantic_identity(deck.params, *doc);
  EXPECT_TRUE(identity) << (identity ? "" : identity.error());
  EXPECT_TRUE(om::attach_semantic_slide_markers(*doc, deck.params));
  oxv::testing::embed_identity_property(*doc, *identity);
  // Saved over the created file, because the tests reopen deck.path and need the markers and the
  // property in it.
  EXPECT_TRUE(doc->save(deck.path));
  return deck;
}

// A bar follows each title, the last included, so one string shows order, count and boundaries:
// two pages give "Agenda|Thank you|".
std::string slide_titles(const Json& outline) {
  std::string out;
  for (const auto& p : outline) out += p["title"].get<std::string>() + "|";
  return out;
}

TEST(DeckDocumentRealDeck, PatchesMergeAndBuildAgain) {
  oxv::testing::TempHome home;
  const auto deck = make_deck(home);
  ASSERT_TRUE(deck.params.contains("semantic_identity"));
  auto doc = OfficeDeckDocument::from_resolved_params(deck.params, 0, 0, {});
  ASSERT_TRUE(doc) << doc.error().text();
  // The deck id is taken from the semantic identity, which keeps it stable when the document is
  // built again from merged params.
  EXPECT_EQ(doc->deck_id, deck.params["semantic_identity"]["deck_id"]);
  auto projection = doc->projection();
  ASSERT_TRUE(projection);
  ASSERT_EQ(projection->slides.size(), 6u);
  EXPECT_EQ(projection->slides[0].slide_id, "slide-1");
  // The projection must survive being stored: serialize, read, serialize again, and both JSON
  // values have to be equal.
  auto stored = read_office_deck_projection(serialize_office_deck_projection(*projection));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(serialize_office_deck_projection(*stored), serialize_office_deck_projection(*projection));

  // The patches build on one another: the comment is added before it is resolved, and the move
  // comes last. Objects are addressed by id, not by position. The \n in the body text sits in a
  // raw string, so it is the JSON parser that turns it into a line break.
  for (const char* patch : {
           R"({"op":"set_object_text","object_id":"slide-1:title","text":"Launch review 2026"})",
           R"({"op":"set_object_text","object_id":"slide-1:subtitle","text":"For the board"})",
           R"({"op":"set_object_text","object_id":"slide-2:body","text":"Results\nNext steps"})",
           R"({"op":"set_chart_data","object_id":"slide-3:chart","chart":{"type":"bar","categories":["A"],"series":[{"name":"S","values":[1]}]}})",
           R"({"op":"set_visual_crop","object_id":"slide-5:visual","crop":{"left":0.1}})",
           R"({"op":"replace_visual","object_id":"slide-5:visual","visual":{"asset_id":"photo-2","fit":"cover"}})",
           R"({"op":"set_notes","object_id":"slide-1:notes","notes":"Lead with growth."})",
           R"({"op":"add_comment","id":"c-1","slide_id":"slide-4","object_id":"slide-4:table","text":"Check the numbers"})",
           R"({"op":"resolve_comment","id":"c-1","resolved":true})",
           R"({"op":"move_slide","slide_id":"slide-6","to_index":1})",
       }) {
    auto read = read_deck_patch(Json::parse(patch));
    ASSERT_TRUE(read) << patch << ": " << read.error();
    auto applied = apply_patch(*doc, std::move(*read));
    ASSERT_TRUE(applied) << patch << ": " << applied.error().text();
  }
  // Ten accepted patches, counted from revision 0.
  EXPECT_EQ(doc->revision, 10u);
  EXPECT_EQ(slide_titles(Json(doc->outline)),
            "Launch review 2026|Thank you|Agenda|Revenue by quarter|Before and after|In the field|");
  // slide-6 moved to index 1, and the design context pages must have moved with the outline.
  EXPECT_EQ((*doc->design_context)["pages"][1]["slide_id"], "slide-6");

  // Merging works on a copy, so deck.params still holds the values from before the patches to
  // compare with.
  Json merged = deck.params;
  ASSERT_TRUE(doc->merge_into_resolved_params(merged));
  EXPECT_EQ(merged["design_plan"], deck.params["design_plan"]);
  EXPECT_EQ(merged["annotations"][0]["status"], "resolved");
  // Revision, selection and annotations are passed in next to the params. The comparisons below
  // then show that merging and building again loses nothing of the patched document.
  auto again = OfficeDeckDocument::from_resolved_params(merged, doc->revision, doc->current_slide, doc->annotations);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(Json(again->outline), Json(doc->outline));
  EXPECT_EQ(again->slide_object_manifest, doc->slide_object_manifest);
  EXPECT_EQ(again->deck_id, doc->deck_id);
  EXPECT_EQ(again->semantic_identity, doc->semantic_identity);
  EXPECT_EQ(again->design_plan, doc->design_plan);
  EXPECT_EQ(again->design_context, doc->design_context);
  EXPECT_EQ(serialize_office_deck_projection(*again->projection()), serialize_office_deck_projection(*doc->projection()));
}

// Helpers that change a saved deck the way a user in an office suite might.
std::string slide_of(const PptxDocument& doc, std::size_t i) { return std::string(doc.slide_xml(i).value_or("")); }

// Changes the first match only. A missing match is a test failure, since otherwise a case could
// run on an unedited deck. The function returns void because ASSERT macros need that; a failed one
// leaves this helper, not the calling test.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Finds the notes through the slide's own relationships, not by a guessed part name. Targets are
// relative to the slide part, hence resolve_target. Returns an empty string when the slide has no
// notes.
std::string notes_part_of(const PptxDocument& doc, std::size_t i) {
  const std::string slide = doc.slides[i];
  for (const auto& rel : parse_rels(doc.part_text(rels_part_for(slide)).value_or("")))
    if (rel.kind() == "notesSlide") return resolve_target(slide, rel.target).value_or("");
  return {};
}

// Keeps the outcome together with whether the saved params came through the call untouched, so
// that tests can check both on success and on refusal.
struct Recovered {
  oxv::Result<om::ExternalSemanticRecovery> result;
  bool saved_unchanged;
};

// A null identity stands for an external deck without one. The two revision names reappear as
// previous_revision and external_revision in the recovery record.
Recovered recover(const Json& saved, const PptxDocument& external, const Json* identity) {
  const Json before = saved;
  auto result = om::recover_external_semantic_params(saved, external, identity, "rev-1", "rev-2");
  return {std::move(result), before == saved};
}

TEST(LibreOffice, RecoversTextsOfADeckSavedByTheOfficeSuite) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  // Without an installed office suite the test ends here and counts as passed.
  if (!office.available()) return;
  const auto deck = make_deck(home);
  auto doc = PptxDocument::open(deck.path);
  ASSERT_TRUE(doc) << doc.error();

  std::string cover = slide_of(*doc, 0);
  // Splits the title into two paragraphs, as pressing Enter in it would. Recovery joins paragraphs
  // with a line break, so "Launch review\n2026 edition" is expected further down.
  replace_once(cover, "Launch review</a:t></a:r>", "Launch review</a:t></a:r></a:p><a:p><a:r><a:t>2026 edition</a:t></a:r>");
  ASSERT_TRUE(doc->replace_slide_xml(0, cover));
  std::string field = slide_of(*doc, 4);
  const std::size_t bullet = field.find(">Uptime 99.9%<");
  ASSERT_NE(bullet, std::string::npos);
  // Widens the match from the bullet's text to its whole paragraph: back to the nearest opening
  // tag, forward to the closing one. The 6 is the length of "</a:p>", so the closing tag is erased
  // too.
  const std::size_t p_open = field.rfind("<a:p>", bullet), p_close = field.find("</a:p>", bullet);
  ASSERT_NE(p_open, std::string::npos);
  field.erase(p_open, p_close + 6 - p_open);
  ASSERT_TRUE(doc->replace_slide_xml(4, field));
  const std::string notes_part = notes_part_of(*doc, 1);
  ASSERT_FALSE(notes_part.empty());
  std::string notes(doc->part_text(notes_part).value_or(""));
  // Empties the notes but keeps the notes part. Recovery must then report empty notes and not fall
  // back on the saved "Keep it short.".
  replace_once(notes, "Keep it short.", "");
  doc->replace_part(notes_part, notes);
  // Saved in a directory of its own, so the deck written by make_deck is not overwritten.
  const stdfs::path edited = home.root() / "edited" / "deck.pptx";
  stdfs::create_directories(edited.parent_path());
  ASSERT_TRUE(doc->save(edited));

  auto external = PptxDocument::open(office.convert(edited, "pptx", home.root() / "suite"));
  ASSERT_TRUE(external) << external.error();
  ASSERT_EQ(external->slides.size(), 6u);
  // Shape names survive the office suite but slide markers do not. That is why recovery has to
  // match slides by their parts here, and identity_source is "slide_part" below.
  EXPECT_NE(slide_of(*external, 0).find("name=\"OXVANTIS_TITLE\""), std::string::npos);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(slide_of(*external, i).find("OXVANTIS_SLIDE_ID:"), std::string::npos);
  const auto embedded = oxv::testing::read_identity_property(*external);
  ASSERT_TRUE(embedded) << "the identity property did not survive the office suite";
  EXPECT_EQ(oxv::json::canonical(*embedded), oxv::json::canonical(deck.params["semantic_identity"]));

  // The identity comes from the converted file and not from deck.params, so this also covers the
  // path through the embedded property.
  auto [recovered, unchanged] = recover(deck.params, *external, &*embedded);
  EXPECT_TRUE(unchanged);
  ASSERT_TRUE(recovered) << recovered.error();
  const Json& params = recovered->params;
  EXPECT_EQ(recovered->identity_source, "slide_part");
  EXPECT_EQ(params["outline"][0]["title"], "Launch review\n2026 edition");
  // The subtitle and the cover notes were not edited, so they must come back as they were after
  // the conversion.
  EXPECT_EQ(params["outline"][0]["subtitle"], "Board briefing");
  EXPECT_EQ(params["outline"][0]["notes"], "Open with the number.");
  EXPECT_EQ(oxv::json::compact(params["outline"][4]["bullets"]), R"(["Forty sites"])");
  // A body drawn as several shapes of one name is not recovered: it keeps its saved bullets.
  EXPECT_EQ(params["outline"][1]["bullets"], deck.params["outline"][1]["bullets"]);
  EXPECT_EQ(params["outline"][1]["notes"], "");
  // After recovery the deck is limited to text, notes and comments; chart, visual and move
  // operations are not offered.
  EXPECT_EQ(params["canvas_mode"], "editable_semantic");
  EXPECT_EQ(oxv::json::compact(params["canvas_capabilities"]), R"(["set_object_text","set_notes","comment"])");
  const Json& record = params["external_semantic_recovery"];
  // The totals come from different manifests: saved_objects from the saved one, editable from the
  // recovered one. Their difference must be the unsupported_objects of the record, so an object
  // that was neither recovered nor counted as unsupported would show.
  std::uint64_t saved_objects = 0, editable = 0;
  for (const auto& slide : deck.params["slide_object_manifest"]["slides"]) saved_objects += slide["objects"].size();
  for (const auto& slide : params["slide_object_manifest"]["slides"])
    for (const auto& object : slide["objects"]) {
      if (object["editable"] != true) continue;
      ++editable;
      // An editable object offers exactly one operation, set_notes for notes and set_object_text
      // for the rest.
      const std::string op = object["role"] == "notes" ? "set_notes" : "set_object_text";
      EXPECT_EQ(object["edit_ops"], Json::array({op})) << object.dump();
    }
  EXPECT_GE(editable, 8u);  // six titles, a subtitle, the bodies and the notes
  // Doubled braces are literal braces to fmt, and the two single pairs take the counts. Comparing
  // compact text fixes the key order of the record as well.
  EXPECT_EQ(oxv::json::compact(record),
            fmt::format(R"({{"level":"text_only","previous_revision":"rev-1","external_revision":"rev-2",)"
                        R"("recovered_objects":{},"unsupported_objects":{},"slide_reordered":false,"identity_source":"slide_part"}})",
                        editable, saved_objects - editable));
  // The recovered params edit the external deck as it is: the edit-time check accepts them.
  EXPECT_TRUE(om::verify_semantic_edit_binding(params, *external, *embedded));
}

TEST(DeckRecovery, ReorderedSlidesFollowTheirMarkers) {
  oxv::testing::TempHome home;
  const auto deck = make_deck(home);
  auto doc = PptxDocument::open(deck.path);
  ASSERT_TRUE(doc) << doc.error();
  const Json identity = deck.params["semantic_identity"];
  // Swaps the first two slides. The markers are part of the slides and travel along, so they show
  // the new order.
  ASSERT_TRUE(doc->move_slide(0, 1));
  auto [recovered, unchanged] = recover(deck.params, *doc, &identity);
  EXPECT_TRUE(unchanged);
  ASSERT_TRUE(recovered) << recovered.error();
  const Json& params = recovered->params;
  EXPECT_EQ(recovered->identity_source, "slide_marker");
  EXPECT_EQ(params["external_semantic_recovery"]["slide_reordered"], true);
  // The swap exchanges entries 0 and 1 and leaves the other four on their own index.
  EXPECT_EQ(recovered->slide_map, (std::vector<std::size_t>{1, 0, 2, 3, 4, 5}));
  EXPECT_EQ(slide_titles(params["outline"]), "Agenda|Launch review|Revenue by quarter|Before and after|In the field|Thank you|");
  EXPECT_EQ(params["outline"][0]["slide_id"], "slide-2");
  EXPECT_EQ(params["slide_object_manifest"]["slides"][0]["slide_id"], "slide-2");
  // The manifest follows the outline: the objects of slide-1 are now found at index 1, under their
  // old ids.
  EXPECT_EQ(params["slide_object_manifest"]["slides"][1]["objects"][0]["object_id"], "slide-1:title");

  // Without identity the saved order stands and the parts speak.
  Json plain = deck.params;
  // With no identity in the saved params, a missing external one is no reason to refuse. The test
  // below passes a null identity while the saved params do have one, and that is refused.
  plain.erase("semantic_identity");
  auto [by_part, plain_unchanged] = recover(plain, *doc, nullptr);
  EXPECT_TRUE(plain_unchanged);
  ASSERT_TRUE(by_part) << by_part.error();
  EXPECT_EQ(by_part->identity_source, "slide_part");
  EXPECT_EQ(by_part->params["external_semantic_recovery"]["slide_reordered"], false);
  // The same swapped file now counts as not reordered. The text is still read from the file, so
  // the first outline entry gets the title "Agenda" from the slide that now stands first.
  EXPECT_EQ(by_part->slide_map, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(by_part->params["outline"][0]["title"], "Agenda");
}

TEST(DeckRecovery, RefusesWhatItCannotProve) {
  oxv::testing::TempHome home;
  const auto deck = make_deck(home);
  auto opened = PptxDocument::open(deck.path);
  ASSERT_TRUE(opened) << opened.error();
  const PptxDocument& original = *opened;
  const Json identity = deck.params["semantic_identity"];
  // The foreign identity is built on a copy, so deck.params remains the saved state for the cases
  // below.
  Json other_params = deck.params;
  auto other = om::build_semantic_identity(other_params, original.slides, {original.slides[0]});
  ASSERT_TRUE(other) << other.error();

  // Builds an edited copy of the deck around a change to presentation.xml. The callback also gets
  // the document, for cases that must touch other parts. The rescan comes after the part is
  // replaced, so that doc.slides follows the edited list.
  auto with_presentation = [&](auto change) {
    PptxDocument doc = original;
    std::string presentation(doc.part_text("ppt/presentation.xml").value_or(""));
    change(doc, presentation);
    doc.replace_part("ppt/presentation.xml", presentation);
    EXPECT_TRUE(doc.rescan_slides());
    return doc;
  };
  // Edits the XML of one slide in a copy. The list of slides stays as it was, so no rescan is
  // needed.
  auto with_slide = [&](std::size_t i, auto change) {
    PptxDocument doc = original;
    std::string xml = slide_of(doc, i);
    change(xml);
    doc.replace_part(doc.slides[i], xml);
    return doc;
  };
  // Looks up which relationship id points to slide2.xml, since the id need not follow the slide
  // number. It is empty when nothing matches, which the assertion below catches before the id is
  // used.
  const std::string rel_of_slide2 = [&] {
    for (const auto& rel : parse_rels(original.part_text("ppt/_rels/presentation.xml.rels").value_or("")))
      if (rel.target == "slides/slide2.xml") return rel.id;
    return std::string();
  }();
  ASSERT_FALSE(rel_of_slide2.empty());

  // Rows hold their own document, so one edit can't leak into another row. identity is a pointer
  // so that a row can pass null for a missing identity.
  struct Case {
    std::string what;
    PptxDocument doc;
    const Json* identity;
    std::string text;
  } cases[] = {
      {"deleted slide", with_presentation([](PptxDocument&, std::string& p) {
         // The blank after sldId keeps the search from matching the enclosing sldIdLst tag. The 2
         // is the length of "/>", so the whole entry is erased and five slides remain against six
         // in the outline.
         const std::size_t last = p.rfind("<p:sldId ");
         p.erase(last, p.find("/>", last) + 2 - last);
       }),
       &identity, "external slide count no longer matches the semantic outline"},
      {"part listed twice", with_presentation([&](PptxDocument&, std::string& p) {
         // Replaces the value between the quotes of the last r:id with that of slide 2; the 6 is
         // the length of the text searched for. There are still six entries, so the count check
         // passes and the repeated part is what gets refused.
         const std::size_t last = p.rfind("r:id=\"");
         p.replace(last + 6, p.find('"', last + 6) - last - 6, rel_of_slide2);
       }),
       &identity, "external presentation references a slide part more than once"},
      {"unknown part", with_presentation([&](PptxDocument& doc, std::string&) {
         // Copies slide 6 under a new part name and points its relationship there. The count and
         // the content stay the same, so the refusal rests on the part name being unknown.
         doc.replace_part("ppt/slides/slide99.xml", std::string(*doc.part_bytes("ppt/slides/slide6.xml")));
         std::string rels(doc.part_text("ppt/_rels/presentation.xml.rels").value_or(""));
         replace_once(rels, "slides/slide6.xml", "slides/slide99.xml");
         doc.replace_part("ppt/_rels/presentation.xml.rels", rels);
       }),
       &identity, "external presentation contains an unknown slide part"},
      {"missing identity", original, nullptr, "external deck is missing its semantic identity"},
      {"identity of another deck", original, &*other, "external semantic identity does not match the saved state"},
      {"duplicated title", with_slide(0, [](std::string& xml) {
         // Repeats the whole title shape right after itself; the 7 is the length of "</p:sp>".
         // With two shapes of that name it is undecided which text is the title. Slides are
         // counted from 1 in the message, so index 0 is reported as slide 1.
         const std::size_t name = xml.find("name=\"OXVANTIS_TITLE\"");
         const std::size_t begin = xml.rfind("<p:sp>", name), end = xml.find("</p:sp>", name) + 7;
         xml.insert(end, xml.substr(begin, end - begin));
       }),
       &identity, "external slide 1 does not contain one text shape named `OXVANTIS_TITLE`"},
      {"stripped marker", with_slide(2, [](std::string& xml) { replace_once(xml, "OXVANTIS_SLIDE_ID:slide-3", ""); }), &identity,
       "external presentation contains an incomplete semantic slide marker set"},
      {"unknown marker", with_slide(2, [](std::string& xml) { replace_once(xml, "SLIDE_ID:slide-3", "SLIDE_ID:slide-77"); }),
       &identity, "external presentation contains an unknown semantic slide marker"},
      {"repeated marker", with_slide(2, [](std::string& xml) { replace_once(xml, "SLIDE_ID:slide-3", "SLIDE_ID:slide-2"); }),
       &identity, "external presentation repeats a semantic slide marker"},
      {"not UTF-8", with_slide(3, [](std::string& xml) { xml += "\xff"; }), &identity, "external slide 4 XML is unavailable"},
  };
  // A refusal gives an error and no partial result, and the saved params must stay as they were.
  for (const auto& c : cases) {
    auto [recovered, unchanged] = recover(deck.params, c.doc, c.identity);
    EXPECT_TRUE(unchanged) << c.what;
    ASSERT_FALSE(recovered) << c.what;
    EXPECT_EQ(recovered.error(), c.text) << c.what;
  }

  // The DOCTYPE goes right after the XML declaration. This case is apart from the table because
  // the message ends in the parser's own words, so only its beginning is compared.
  auto doctype = with_slide(1, [](std::string& xml) {
    replace_once(xml, "?>", "?><!DOCTYPE p:sld [<!ENTITY x \"boom\">]>");
  });
  auto [refused, unchanged] = recover(deck.params, doctype, &identity);
  EXPECT_TRUE(unchanged);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("parse external slide XML: ")) << refused.error();

  // The last two refusals come from the saved state, with an unedited deck and a matching
  // identity: an empty outline, and a manifest whose schema version is not accepted, which is
  // reported the same way as having no manifest.
  Json no_outline = deck.params;
  no_outline["outline"] = Json::array();
  EXPECT_EQ(recover(no_outline, original, &identity).result.error(), "previous semantic outline is unavailable");
  Json no_manifest = deck.params;
  no_manifest["slide_object_manifest"]["schema_version"] = 2;
  EXPECT_EQ(recover(no_manifest, original, &identity).result.error(), "previous object manifest is unavailable");
}

}  // namespace real_deck_tests
}  // namespace pptx_gen::deck_document
