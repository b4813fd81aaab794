// The slide object manifest from params alone and from the written slides: which objects exist, their
// edit ops and bounds, the named-shape checks, the upkeep after edits and how the manifest is stored.
#include <gtest/gtest.h>

#include "../edit/edit_test_deck.h"
#include "pptx_gen/object_manifest/manifest.h"

namespace {

using edit_test::json;
namespace om = pptx_gen::object_manifest;

// Wraps the given markup in a minimal slide part. The markup goes in as it stands, with no
// escaping or balancing, which is how later tests get comments, CDATA and mismatched tags into a
// slide.
std::string slide_with(const std::string& shapes) {
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" + pptx_test::empty_tree() +
         shapes + "</p:spTree></p:cSld></p:sld>";
}

// Name and xfrm are pasted in unescaped, so a caller writes entity references itself and can also
// pass a bare ampersand on purpose. With the default xfrm the p:spPr stays empty and the shape has
// no frame to take bounds from.
std::string shape(int id, const std::string& name, const std::string& xfrm = "") {
  return R"J(<p:sp><p:nvSpPr><p:cNvPr id=")J" + std::to_string(id) + R"J(" name=")J" + name +
         R"J("/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>)J" + xfrm + "</p:spPr></p:sp>";
}

// Flattens a slide's objects, in manifest order, into text such as "title+ chart- ", where + means
// editable is exactly true. Each entry ends in a space, so expected strings need that trailing
// space, and a slide without objects gives "".
std::string roles(const oxv::Json& slide) {
  std::string out;
  for (const auto& object : slide["objects"]) out += object["role"].get<std::string>() + (object["editable"] == true ? "+" : "-") + " ";
  return out;
}

TEST(ObjectManifest, FromParamsAndFromTheEngineDeck) {
  oxv::Json params = edit_test::engine_params();
  params["outline"][0]["notes"] = "Speaker notes";
  // A bare string here comes out as a one-element array, ["doc-1"], on the slide's objects.
  params["outline"][1]["source_refs"] = "doc-1";
  // A leftover value under the old key checks that attaching removes it and writes the result
  // under slide_object_manifest instead.
  params["object_manifest"] = json(R"J({"old":true})J");
  om::attach_object_manifest(params);
  EXPECT_FALSE(params.contains("object_manifest"));
  const oxv::Json& m = params["slide_object_manifest"];
  EXPECT_EQ(m["schema_version"], 1);
  EXPECT_EQ(roles(m["slides"][0]), "title+ subtitle+ notes+ ");
  EXPECT_EQ(roles(m["slides"][1]), "title+ body+ visual+ ");
  EXPECT_EQ(roles(m["slides"][2]), "title+ chart+ ");
  // Comparing the compact text pins key order as well as values. Bounds are null because params
  // alone say nothing about where a shape was placed.
  EXPECT_EQ(oxv::json::compact(m["slides"][1]["objects"][2]),
            R"J({"object_id":"slide-2:visual","role":"visual","kind":"image","shape_name":"OXVANTIS_VISUAL","source_path":"/outline/1/visual","editable":true,"edit_ops":["set_visual_crop","rebuild_slide"],"source_refs":["doc-1"],"bounds":null})J");
  // Notes have no shape_name key and offer set_notes alone, unlike the objects bound to a named
  // shape on the slide.
  EXPECT_EQ(oxv::json::compact(m["slides"][0]["objects"][2]),
            R"J({"object_id":"slide-1:notes","role":"notes","kind":"text","source_path":"/outline/0/notes","editable":true,"edit_ops":["set_notes"],"source_refs":[],"bounds":null})J");

  // From the engine's own slides: bounds are read back, the table frame carries no name and drops out.
  const auto doc = edit_test::engine_deck();
  // Starts from fresh params, so the notes and source_refs set above play no part in the rendered
  // result.
  oxv::Json rendered = edit_test::engine_params();
  om::attach_object_manifest_from_rendered(rendered, edit_test::slide_xmls(doc));
  const oxv::Json& r = rendered["slide_object_manifest"];
  EXPECT_EQ(roles(r["slides"][1]), "title+ body+ visual+ ");
  EXPECT_EQ(roles(r["slides"][2]), "title+ chart+ ");
  for (const auto& slide : r["slides"])
    for (const auto& object : slide["objects"]) {
      // ASSERT rather than EXPECT: it ends the test at an object without bounds, before the next
      // lines look up keys inside a null.
      ASSERT_TRUE(object["bounds"].is_object()) << object;
      EXPECT_EQ(object["bounds"]["unit"], "ratio");
      EXPECT_GT(object["bounds"]["width"].get<double>(), 0.0);
    }
}

TEST(ObjectManifest, EvidenceTables) {
  const std::string xfrm = R"J(<a:xfrm><a:off x="6096000" y="3429000"/><a:ext cx="1219200" cy="685800"/></a:xfrm>)J";
  // The cases fill this struct by position, so field order matters. They show two different
  // outcomes: a title whose shape name occurs twice stays listed but loses its editability, while
  // a title or chart with no matching shape drops out of the manifest.
  struct Case {
    std::string name;
    std::string page;      // outline page
    std::string template_;  // "" for none
    std::string shapes;
    std::string expected;  // roles with editability
  } cases[] = {
      {"two titles", R"J({"title":"T"})J", "", shape(2, "OXVANTIS_TITLE") + shape(3, "OXVANTIS_TITLE"), "title- "},
      {"emptied title still has its shape", R"J({"title":""})J", "", shape(2, "OXVANTIS_TITLE"), "title+ "},
      {"shape named only in a comment", R"J({"title":"T"})J", "", "<!--<p:cNvPr id=\"2\" name=\"OXVANTIS_TITLE\"/>-->", ""},
      {"two charts stay as built", R"J({"chart":{"categories":["a"],"series":[{"values":[1]}]}})J", "",
       R"J(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="2" name="OXVANTIS_CHART"/></p:nvGraphicFramePr><p:xfrm><a:off x="6096000" y="3429000"/><a:ext cx="1219200" cy="685800"/></p:xfrm></p:graphicFrame>)J" +
           std::string(R"J(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="3" name="OXVANTIS_CHART"/></p:nvGraphicFramePr></p:graphicFrame>)J"),
       "chart+ "},
      {"shape chart under a template", std::string(R"J({"chart":)J") + chart_test::shape_samples()[1].json + "}",
       R"J({"mode":"brand"})J", "", "chart- "},
      {"chart without its frame", R"J({"chart":{"categories":["a"],"series":[{"values":[1]}]}})J", "", "", ""},
  };
  // Each page becomes the sole outline entry and is paired with one rendered slide. The template
  // key is added only when the case has one, so an empty string means the key is absent, not that
  // it holds an empty value.
  for (const auto& c : cases) {
    oxv::Json params = json(R"J({"outline":[)J" + c.page + "]}");
    if (!c.template_.empty()) params["template"] = json(c.template_);
    om::attach_object_manifest_from_rendered(params, {slide_with(c.shapes)});
    EXPECT_EQ(roles(params["slide_object_manifest"]["slides"][0]), c.expected) << c.name;
  }

  oxv::Json params = json(R"J({"outline":[{"title":"T"}]})J");
  om::attach_object_manifest_from_rendered(params, {slide_with(shape(2, "OXVANTIS_TITLE") + shape(3, "OXVANTIS_TITLE"))});
  // Pins the full form of an ambiguous object: edit_ops is emptied along with editable, and
  // edit_binding gives the code, the count and the ids of both shapes as strings.
  EXPECT_EQ(oxv::json::compact(params["slide_object_manifest"]["slides"][0]["objects"][0]),
            R"J({"object_id":"slide-1:title","role":"title","kind":"text","shape_name":"OXVANTIS_TITLE","source_path":"/outline/0/title","editable":false,"edit_ops":[],"source_refs":[],"bounds":null,"edit_binding":{"code":"ambiguous_named_shape","shape_count":2,"shape_ids":["2","3"]}})J");

  params = json(R"J({"outline":[{"title":"T","chart":{"categories":["a"],"series":[{"values":[1]}]}}]})J");
  om::attach_object_manifest_from_rendered(
      params, {slide_with(shape(2, "OXVANTIS_TITLE", xfrm) +
                          R"J(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="3" name="OXVANTIS_CHART"/></p:nvGraphicFramePr><p:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="5"/></p:xfrm></p:graphicFrame>)J")});
  // Bounds are fractions of a 12192000 by 6858000 slide: x is 6096000/12192000 = 0.5, y is
  // 3429000/6858000 = 0.5, width is 1219200/12192000 = 0.1 and height is 685800/6858000 = 0.1.
  EXPECT_EQ(oxv::json::compact(params["slide_object_manifest"]["slides"][0]["objects"][0]["bounds"]),
            R"J({"unit":"ratio","source":"ooxml","x":0.5,"y":0.5,"width":0.1,"height":0.1})J");
  EXPECT_TRUE(params["slide_object_manifest"]["slides"][0]["objects"][1]["bounds"].is_null()) << "cx 0 gives no bounds";

  // A DOCTYPE makes the slide unreadable to the binding.
  oxv::Json manifest = json(R"J({"schema_version":1,"slides":[{"slide_index":0,"objects":[{"role":"title","kind":"text","shape_name":"OXVANTIS_TITLE","editable":true,"edit_ops":["set_object_text"]}]}]})J");
  // This call takes the manifest itself, not the params around it, and changes it in place: the
  // title goes in as editable and must come out locked.
  om::constrain_object_manifest_from_rendered(manifest, {"<!DOCTYPE p><p/>"});
  const oxv::Json& object = manifest["slides"][0]["objects"][0];
  EXPECT_EQ(object["editable"], false);
  EXPECT_EQ(object["edit_binding"]["code"], "named_shape_xml_invalid");
  // Checks just the fixed prefix, leaving the reader's own wording after it free to change.
  EXPECT_TRUE(object["edit_binding"]["message"].get<std::string>().starts_with("parse named shape binding: "));
}

TEST(ObjectManifest, PresenceTestAndBinding) {
  // The snippets are fragments, not whole slides, and one start tag is never closed, so the
  // presence test must not demand a well-formed document. Quote style, attribute order and a line
  // break in the tag make no difference, but element name and attribute value must match in full:
  // cNvPrX and OXVANTIS_BODY_2 both fail.
  struct Case {
    std::string xml;
    bool present;
  } cases[] = {
      {R"J(<p:cNvPr id="2" name="OXVANTIS_BODY"/>)J", true},
      {R"J(<p:cNvPr id='2' name='OXVANTIS_BODY'>)J", true},
      {R"J(<p:cNvPr
 name="OXVANTIS_BODY"/>)J", true},
      {R"J(<p:cNvPrX name="OXVANTIS_BODY"/>)J", false},
      {R"J(<p:cNvPr descr="name=&quot;OXVANTIS_BODY&quot;" name="Other"/>)J", false},
      {R"J(<![CDATA[<p:cNvPr name="OXVANTIS_BODY"/>]]>)J", false},
      {R"J(<?pi <p:cNvPr name="OXVANTIS_BODY"/>?>)J", false},
      {R"J(<p:cNvPr name="OXVANTIS_BODY_2"/>)J", false},
  };
  for (const auto& c : cases) EXPECT_EQ(om::has_named_shape(c.xml, "OXVANTIS_BODY"), c.present) << c.xml;

  // Binding reports the ids of matching shapes, so the neighbour with id 9 must stay out of the
  // list. The ASSERT guards the dereferences that follow.
  auto bound = om::named_shape_binding(slide_with(shape(7, "OXVANTIS_BODY") + shape(9, "X")), "OXVANTIS_BODY");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->shape_count, 1u);
  EXPECT_EQ(bound->shape_ids, std::vector<std::string>{"7"});
}

TEST(ObjectManifest, PageIrElements) {
  // Three elements lead to two objects: e1 has a matching shape, e2 has none, and the third has no
  // id and yields nothing. The outline title "x" yields nothing either, since the page IR
  // describes this slide.
  const std::string page_ir =
      R"J({"pages":[{"elements":[{"id":"e1","kind":"text","text":"Hi","style":{"role":"title"},"source_refs":["s"]},{"id":"e2","kind":"shape"},{"kind":"text"}]}]})J";
  // The string "null" is parsed, so the template key is present with a JSON null and must act like
  // no template. Under the clone template e1 keeps its shape name and bounds but loses its edit
  // ops.
  for (const char* tmpl : {"null", R"J({"mode":"clone"})J"}) {
    oxv::Json params = json(R"J({"outline":[{"title":"x"}],"page_ir":)J" + page_ir + "}");
    params["template"] = json(tmpl);
    om::attach_object_manifest_from_rendered(
        params, {slide_with(shape(2, "OXVANTIS_PAGEIR_e1", R"J(<a:xfrm><a:off x="0" y="0"/><a:ext cx="12192000" cy="6858000"/></a:xfrm>)J"))});
    const oxv::Json& slide = params["slide_object_manifest"]["slides"][0];
    EXPECT_EQ(slide["page_ir_native"], true);
    ASSERT_EQ(slide["objects"].size(), 2u);
    // The shape covers the whole slide, so its bounds come out as 0, 0, 1 and 1. The string_view
    // makes the check on tmpl compare characters, not pointers.
    EXPECT_EQ(oxv::json::compact(slide["objects"][0]),
              std::string(R"J({"object_id":"slide-1:element:e1","role":"element:e1","kind":"text","shape_name":"OXVANTIS_PAGEIR_e1","source_path":"/page_ir/pages/0/elements/0","editable":)J") +
                  (std::string_view(tmpl) == "null" ? R"J(true,"edit_ops":["patch_page_ir"])J" : R"J(false,"edit_ops":[])J") +
                  R"J(,"source_refs":["s"],"bounds":{"unit":"ratio","source":"ooxml","x":0.0,"y":0.0,"width":1.0,"height":1.0},"element_id":"e1","text_role":"title","text":"Hi"})J")
        << tmpl;
    // An element whose shape is missing stays in the manifest with a count of 0, whereas an
    // outline title or chart without its shape is dropped.
    EXPECT_EQ(oxv::json::compact(slide["objects"][1]["edit_binding"]), R"J({"code":"missing_named_shape","shape_count":0,"shape_ids":[]})J");
  }
}

TEST(ObjectManifest, UpkeepAfterEdits) {
  // Slides 1 and 2 had titles; the user emptied slide 2's title in the params.
  oxv::Json params = json(R"J({"outline":[{"title":"A"},{"title":"B"},{"title":"C"}]})J");
  // This first manifest is the record of which slides had a title. Without it the later calls
  // could not tell an emptied title from one that never existed.
  om::attach_object_manifest(params);
  params["outline"][1]["title"] = "";
  params["outline"].insert(params["outline"].begin(), json(R"J({"title":"New"})J"));
  // The outline has already been changed by hand; the op list tells the upkeep how slides moved.
  // After the insert the order is New, A, B, C, so emptied B sits at index 2. Index 3 is C,
  // counted after the insert, and its object id says slide-4 because ids count from 1. Setting C's
  // subtitle to empty text still makes it addressable.
  om::attach_object_manifest_after_edit(params, json(R"J([{"op":"add_slide","at":0},{"op":"set_object_text","index":3,"object_id":"slide-4:subtitle","text":""}])J"), {});
  const oxv::Json& slides = params["slide_object_manifest"]["slides"];
  EXPECT_EQ(roles(slides[2]), "title+ ") << "the emptied title moved with its slide and stays addressable";
  EXPECT_EQ(roles(slides[3]), "title+ subtitle+ ");

  // Removes A, leaving New, B, C. Index 1 is now B, whose title is still empty in the outline, so
  // the title seen there can only have been carried over from the previous manifest.
  params["outline"].erase(1);
  om::attach_object_manifest_after_edit(params, json(R"J([{"op":"delete_slide","index":1}])J"), {});
  EXPECT_EQ(roles(params["slide_object_manifest"]["slides"][1]), "title+ ");

  params["external_semantic_recovery"] = json(R"J({"level":"text_only"})J");
  params["outline"][0]["visual"] = "pic";
  params["outline"][0]["notes"] = "n";
  // An empty op list still rebuilds the manifest from the current outline, so the new visual and
  // notes appear. At the text_only level the visual is locked while title and notes stay editable.
  om::attach_object_manifest_after_edit(params, json("[]"), {});
  const oxv::Json& first = params["slide_object_manifest"]["slides"][0]["objects"];
  EXPECT_EQ(roles(params["slide_object_manifest"]["slides"][0]), "title+ visual- notes+ ");
  EXPECT_EQ(first[2]["edit_ops"], json(R"J(["set_notes"])J"));

  // Params that are not a JSON object have no place for the key, so storing must leave them
  // unchanged instead of failing or converting them.
  oxv::Json not_object = json("[1]");
  om::store_object_manifest(not_object, json("{}"));
  EXPECT_EQ(not_object, json("[1]"));
}


// The manifest from the shape facts the render pass gathers answers as the slide XML does: shapes bound
// once, twice or not at all, frames missing or empty, names under another prefix or in a comment, nested
// shapes, page IR elements, and a slide that cannot be read to its end (its facts are incomplete and the
// XML is asked instead).
TEST(ObjectManifest, ShapeFactsAnswerAsTheSlideXml) {
  oxv::Json params = edit_test::engine_params();
  params["outline"] = json(R"J([{"title":"T","subtitle":"S","bullets":["b"],"visual":{"prompt":"p"},
    "chart":{"type":"column","categories":["a"],"series":[{"name":"n","values":[1]}]},"table":{"rows":[["h"],["c"]]},
    "notes":"N"},{"title":"IR"}])J");
  // Pages pair with slides by index. The first page has no elements, so slide 1 is described by
  // its outline, and slide 2 by its two page IR elements.
  params["page_ir"] = json(R"J({"pages":[{"elements":[]},{"elements":[{"id":"t1","kind":"text","text":"x",
    "style":{"role":"title"}},{"id":"p1","kind":"image"}]}]})J");
  const std::string frame = R"(<a:xfrm><a:off x="1219200" y="685800"/><a:ext cx="6096000" cy="3429000"/></a:xfrm>)";
  const std::string every = shape(2, "OXVANTIS_TITLE", frame) + shape(3, "OXVANTIS_SUBTITLE", frame) +
                            shape(4, "OXVANTIS_BODY", frame) + shape(5, "OXVANTIS_VISUAL", frame) +
                            shape(6, "OXVANTIS_CHART", frame) + shape(7, "OXVANTIS_TABLE", frame) +
                            shape(8, "OXVANTIS_PAGEIR_t1", frame) + shape(9, "OXVANTIS_PAGEIR_p1", frame);
  // The last case cuts 12 characters, which removes the closing p:sld tag and the end of the
  // closing p:cSld tag, then adds a tag with a valueless attribute. All the shapes come before the
  // break, yet the facts must still be marked incomplete.
  struct Case {
    const char* label;
    std::string slide;
    bool readable;
  } cases[] = {
      {"every shape once", slide_with(every), true},
      {"twice and missing",
       slide_with(shape(2, "OXVANTIS_TITLE", frame) + shape(12, "OXVANTIS_TITLE") + shape(8, "OXVANTIS_PAGEIR_t1") +
                  shape(18, "OXVANTIS_PAGEIR_t1", frame) + shape(6, "OXVANTIS_CHART")),
       true},
      {"empty and partial frames",
       slide_with(shape(2, "OXVANTIS_TITLE", R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="10"/></a:xfrm>)") +
                  shape(4, "OXVANTIS_BODY", R"(<a:xfrm><a:off x="5" y="5"/></a:xfrm>)") +
                  shape(5, "OXVANTIS_VISUAL", R"(<a:xfrm/><a:off x="1" y="1"/><a:ext cx="9" cy="9"/>)") +
                  shape(9, "OXVANTIS_PAGEIR_p1", R"(<a:xfrm><a:off x="x" y="1"/><a:ext cx="9" cy="9"/></a:xfrm>)")),
       true},
      {"other prefix and a comment",
       slide_with(R"(<!-- <p:cNvPr id="2" name="OXVANTIS_TITLE"/> --><p:sp><p:nvSpPr><q:cNvPr xmlns:q="urn:q" id="3" name="OXVANTIS_BODY"/></p:nvSpPr><p:spPr>)" +
                  frame + "</p:spPr></p:sp>" + shape(8, "OXVANTIS_PAGEIR_t1", frame)),
       true},
      {"nested shapes",
       slide_with(R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="OXVANTIS_TITLE"/></p:nvSpPr>)" + shape(3, "OXVANTIS_BODY", frame) +
                  "<p:spPr>" + frame + "</p:spPr></p:sp>" + shape(4, "OXVANTIS_TITLE", frame)),
       true},
      {"cannot be read to its end", slide_with(every).substr(0, slide_with(every).size() - 12) + "<p:sp a=>", false},
  };
  for (const auto& c : cases) {
    const om::SlideShapes facts = om::read_slide_shapes(c.slide);
    EXPECT_EQ(facts.complete, c.readable) << c.label;
    // Two copies, because attaching writes into the params it is given. Both routes get the same
    // XML for both slides; the second also gets the facts, and falls back on the XML when they are
    // incomplete.
    oxv::Json from_xml = params, from_facts = params;
    om::attach_object_manifest_from_rendered(from_xml, {c.slide, c.slide});
    om::attach_object_manifest_from_rendered(from_facts, {c.slide, c.slide}, {facts, facts});
    EXPECT_EQ(oxv::json::compact(from_facts["slide_object_manifest"]), oxv::json::compact(from_xml["slide_object_manifest"]))
        << c.label;
  }
}

}  // namespace

namespace {

// Events are compared even when both sides are incomplete, so the two readers must also agree on
// what they gathered from a slide they could not finish.
bool shapes_same(const om::SlideShapes& a, const om::SlideShapes& b) {
  return a.complete == b.complete && a.events == b.events;
}

}  // namespace

// The scanner for the renderer's plain slides gives exactly the facts the XML tokenizer gives: on the
// slides of an engine deck, and on slides holding what only the tokenizer reads (comments, CDATA,
// character references, wide names, other declarations) or what no reader takes (malformed tags,
// duplicate attributes, text outside the root, control characters, a truncated slide).
TEST(ObjectManifest, PlainSlideScanMatchesTheTokenizer) {
  auto doc = pptx_gen::PptxDocument::from_bytes(edit_test::engine_deck_bytes());
  ASSERT_TRUE(doc) << doc.error();
  std::vector<std::string> slides;
  // Copies each part's text into its own string, so engine slides and handwritten variants can
  // share one list.
  for (const auto& name : doc->slides) slides.push_back(std::string(*doc->part_text(name)));
  // Mixes single and double quotes, spaces around an equals sign and an extra attribute, all legal
  // XML that the plain scan has to read as the tokenizer does.
  const std::string frame = R"(<a:xfrm rot="0"><a:off x='1' y="2"/><a:ext cx = "3" cy="4"/></a:xfrm>)";
  const std::string body = shape(2, "OXVANTIS_TITLE", frame) + shape(3, "A &amp; B &lt;&gt;", frame);
  const std::string good = slide_with(body);
  // In the control character case the literal is split before "B", because B is a hex digit and
  // would otherwise be taken into the \x01 escape. The truncated case drops 20 characters, which
  // ends the text inside the closing p:spTree tag.
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"plain", good},
      {"no declaration", good.substr(good.find("<p:sld"))},
      {"spaces and newlines", slide_with("\n  " + body + "\n")},
      {"value with > and /", slide_with(R"(<p:sp><p:nvSpPr><p:cNvPr id="1" name="a>b/c"/></p:nvSpPr></p:sp>)")},
      {"nested shapes", slide_with("<p:grpSp>" + body + "<p:graphicFrame>" + frame + "</p:graphicFrame></p:grpSp>")},
      {"comment", slide_with("<!-- <p:sp> -->" + body)},
      {"cdata", slide_with("<a:t><![CDATA[<p:sp>]]></a:t>" + body)},
      {"character reference", slide_with(shape(2, "T&#65;", frame))},
      {"wide names", slide_with("<p:sp><名前 x=\"1\"/></p:sp>" + body)},
      {"other declaration", "<?xml version=\"1.0\"?>" + good.substr(good.find("<p:sld"))},
      {"processing instruction", slide_with("<?pi data?>" + body)},
      {"mismatched end", slide_with("<p:sp></p:pic>")},
      {"duplicate attribute", slide_with(R"(<p:sp><p:cNvPr id="1" id="2"/></p:sp>)")},
      {"no space between attributes", slide_with(R"(<p:cNvPr id="1"name="2"/>)")},
      {"unquoted value", slide_with(R"(<p:cNvPr id=1/>)")},
      {"lt in value", slide_with(R"(<p:cNvPr name="a<b"/>)")},
      {"bad reference", slide_with(shape(2, "A & B", frame))},
      {"control character", slide_with(shape(2, std::string("A\x01") + "B", frame))},
      {"text after root", good + "x"},
      {"second root", good + "<p:sld/>"},
      {"truncated", good.substr(0, good.size() - 20)},
      {"bad colon", slide_with("<p:sp><a:1 x=\"1\"/></p:sp>")},
      {"empty", ""},
  };
  for (const auto& [label, xml] : variants) slides.push_back(xml);
  for (std::size_t i = 0; i < slides.size(); ++i) {
    // Variants were appended after the engine's slides, so subtracting the number of engine slides
    // turns i back into a variant index.
    const std::string label = i < doc->slides.size() ? "engine slide " + std::to_string(i + 1) : variants[i - doc->slides.size()].first;
    EXPECT_TRUE(shapes_same(om::read_slide_shapes(slides[i]), om::read_slide_shapes_tokenized(slides[i]))) << label;
  }
  // Agreement alone would also hold if both readers called every slide incomplete, so these two
  // checks fix the actual answer for one good and one malformed slide.
  EXPECT_TRUE(om::read_slide_shapes(good).complete);
  EXPECT_FALSE(om::read_slide_shapes(slide_with("<p:sp></p:pic>")).complete);
}
