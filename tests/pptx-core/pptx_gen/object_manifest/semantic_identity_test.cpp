// The semantic identity: stable slide ids, hashes, validation of stored identities with every message in
// order, the slide markers, and the check before an edit, through a real save and reopen.
#include <gtest/gtest.h>

#include <filesystem>

#include "../edit/edit_test_deck.h"
#include "common/crypto.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "support/temp_home.h"

namespace {

using edit_test::json;
namespace om = pptx_gen::object_manifest;

// Each slide gets a title and a one-series chart, so its manifest entry holds a title object first
// and a chart object after it. The tests below index into that order. The manifest must be
// attached here, because building an identity without one is refused.
oxv::Json params_of(std::size_t slides) {
  oxv::Json params = json(R"J({"outline":[]})J");
  for (std::size_t i = 0; i < slides; ++i) params["outline"].push_back(json(R"J({"title":"T","chart":{"categories":["a"],"series":[{"values":[1]}]}})J"));
  om::attach_object_manifest(params);
  return params;
}

// Part names count up from `first`, so parts(3) gives slide1.xml to slide3.xml. The names stand
// for a document, so most of these tests need no real deck.
std::vector<std::string> parts(std::size_t n, std::size_t first = 1) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("ppt/slides/slide" + std::to_string(first + i) + ".xml");
  return out;
}

// A stored identity re-sealed with correct hashes after `change` altered its slides.
oxv::Json sealed(oxv::Json identity) {
  // The deck ID covers the schema version and the slides, cut to 24 hex digits. It must be set
  // before the manifest hash, which covers the deck ID as well; in the other order the manifest
  // hash would seal a stale ID.
  oxv::Json frame = json(R"J({"schema_version":1})J");
  frame["slides"] = identity["slides"];
  identity["deck_id"] = "deck-" + om::canonical_sha256(frame).substr(0, 24);
  oxv::Json with_id = json(R"J({"schema_version":1})J");
  with_id["deck_id"] = identity["deck_id"];
  with_id["slides"] = identity["slides"];
  identity["manifest_sha256"] = om::canonical_sha256(with_id);
  return identity;
}

// Building also stores the result in `params`, and a later build takes known slide ids from there
// by part name. That is why `params` is made afresh before a step that must not see the ids of the
// step before.
TEST(SemanticIdentity, StableIdsAndHashes) {
  oxv::Json params = params_of(3);
  auto identity = om::build_semantic_identity(params, parts(3), {});
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ((*identity)["slides"][1]["slide_id"], "slide-2");
  EXPECT_EQ(params["slide_object_manifest"]["slides"][1]["objects"][0]["object_id"], "slide-2:title");
  EXPECT_EQ(params["outline"][2]["slide_id"], "slide-3");
  // 29 is the 5 characters of "deck-" plus 24 hex digits.
  EXPECT_EQ((*identity)["deck_id"].get<std::string>().size(), 29u);
  EXPECT_TRUE(om::validate_semantic_identity(*identity));

  // The same inputs give the same text; a new order keeps every part's id.
  const std::string text = oxv::json::canonical(*identity);
  EXPECT_EQ(oxv::json::canonical(*om::build_semantic_identity(params, parts(3), {})), text);
  // The parts arrive as slide3, slide1, slide2 while the outline keeps its order. The first entry
  // is still slide-3, because an id belongs to the part and not to the position.
  auto reordered = om::build_semantic_identity(params, {parts(3)[2], parts(3)[0], parts(3)[1]}, {});
  ASSERT_TRUE(reordered);
  EXPECT_EQ((*reordered)["slides"][0]["slide_id"], "slide-3");

  // Renewal gives a hashed id of 16 digits; a new part whose plain id is taken gets a hashed id too.
  params = params_of(3);
  // This first build gives slide2.xml the plain id slide-2. Without it the renewal below would
  // have no earlier id to replace.
  ASSERT_TRUE(om::build_semantic_identity(params, parts(3), {}));
  // The third argument names the parts that must get a new id although they are already known.
  auto renewed = om::build_semantic_identity(params, parts(3), {"ppt/slides/slide2.xml"});
  ASSERT_TRUE(renewed);
  // The hash input joins a label, the part name and the old id with NUL characters, so the fields
  // cannot run into each other. The std::string around the first literal matters: adding '\0' to a
  // bare literal would be pointer arithmetic and append nothing.
  const std::string expected =
      "slide-" + oxv::crypto::sha256_hex(std::string("oxvantis-slide-replacement-v1") + '\0' + "ppt/slides/slide2.xml" + '\0' + "slide-2")
                     .substr(0, 16);
  EXPECT_EQ((*renewed)["slides"][1]["slide_id"], expected);
  params = params_of(3);
  ASSERT_TRUE(om::build_semantic_identity(params, parts(3), {}));
  // slide9.xml takes the second place, where the plain id would be slide-2, but that id already
  // belongs to slide2.xml from the build above. The new part therefore gets an id hashed from its
  // own name, under another label than a renewal uses.
  auto added = om::build_semantic_identity(params, {parts(3)[0], "ppt/slides/slide9.xml", parts(3)[2]}, {});
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["slides"][1]["slide_id"],
            "slide-" + oxv::crypto::sha256_hex(std::string("oxvantis-slide-v1") + '\0' + "ppt/slides/slide9.xml").substr(0, 16));

  // Notes never enter the object contract; a chart does.
  params = params_of(1);
  auto base = om::build_semantic_identity(params, parts(1), {});
  params["slide_object_manifest"]["slides"][0]["objects"].push_back(json(R"J({"object_id":"x","role":"notes"})J"));
  EXPECT_EQ((*om::build_semantic_identity(params, parts(1), {}))["slides"][0]["object_contract_sha256"],
            (*base)["slides"][0]["object_contract_sha256"]);
  // Index 1 is the chart; the notes object pushed above sits after it. Erasing the chart leaves
  // title and notes, so the contract hash has to differ from the base.
  params["slide_object_manifest"]["slides"][0]["objects"].erase(1);
  EXPECT_NE((*om::build_semantic_identity(params, parts(1), {}))["slides"][0]["object_contract_sha256"],
            (*base)["slides"][0]["object_contract_sha256"]);
}

TEST(SemanticIdentity, BuildRefusals) {
  // Each change may alter the params, the part list or both, and the build must then fail with
  // exactly the given message.
  struct Case {
    std::function<void(oxv::Json&, std::vector<std::string>&)> change;
    std::string error;
  } cases[] = {
      {[](auto& p, auto&) { p.erase("outline"); }, "semantic identity requires a resolved outline"},
      {[](auto&, auto& s) { s.pop_back(); }, "semantic identity slide count does not match the resolved outline"},
      {[](auto& p, auto&) { p.erase("slide_object_manifest"); }, "semantic identity requires a versioned object manifest"},
      {[](auto&, auto& s) { s[1] = "ppt/slides/../x.xml"; }, "semantic identity requires unique canonical slide parts"},
      {[](auto&, auto& s) { s[1] = s[0]; }, "semantic identity requires unique canonical slide parts"},
      {[](auto& p, auto&) { p["outline"][0] = 1; }, "semantic identity outline entries must be objects"},
      {[](auto& p, auto&) { p["slide_object_manifest"]["slides"].erase(0); }, "semantic identity manifest does not match the outline"},
      {[](auto& p, auto&) { p["slide_object_manifest"]["slides"][0]["objects"][0].erase("kind"); },
       "semantic identity object kind is unavailable"},
      {[](auto& p, auto&) { p["semantic_identity"] = json(R"J({"schema_version":2})J"); },
       "embedded semantic identity schema is unsupported"},
      {[](auto&, auto& s) {
         // Both names are well-formed slide parts and each stays below the limit alone. Together
         // they hold 280000 letters, more than 262144 bytes, so the total size is what gets
         // refused.
         s[0] = "ppt/slides/" + std::string(140000, 'a') + ".xml";
         s[1] = "ppt/slides/" + std::string(140000, 'b') + ".xml";
       },
       "semantic identity exceeds 262144 bytes"},
  };
  // Params and parts are rebuilt for each case, because the change and the build both write to
  // them.
  for (const auto& c : cases) {
    oxv::Json params = params_of(2);
    auto slide_parts = parts(2);
    c.change(params, slide_parts);
    auto result = om::build_semantic_identity(params, slide_parts, {});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // 513 is one slide above the limit, with params and parts in agreement so that the count check
  // does not answer first.
  oxv::Json many = params_of(513);
  EXPECT_EQ(om::build_semantic_identity(many, parts(513), {}).error(), "semantic identity exceeds 512 slides");
}

TEST(SemanticIdentity, ValidationMessagesInOrder) {
  oxv::Json params = params_of(2);
  const oxv::Json good = *om::build_semantic_identity(params, parts(2), {});
  // A hash of the right form, 64 hex digits, but not the real one. It passes the format check and
  // so reaches the comparison of hashes.
  const std::string hash(64, 'a');
  struct Case {
    std::function<void(oxv::Json&)> change;
    // When true, the hashes are computed again after the change, so the broken field is the one
    // thing wrong. When false, they stay stale, which shows that checks of size, schema and form
    // come before the hash comparison.
    bool reseal;
    std::string error;
  } cases[] = {
      {[](auto& i) { i["pad"] = std::string(262145, 'x'); }, false, "embedded semantic identity is too large"},
      {[](auto& i) { i["schema_version"] = 1.0; }, false, "embedded semantic identity schema is unsupported"},
      {[](auto& i) { i["deck_id"] = "deck-short"; }, false, "embedded semantic identity deck ID is invalid"},
      {[](auto& i) { i["manifest_sha256"] = "abc"; }, false, "embedded semantic identity hash is invalid"},
      {[](auto& i) { i["slides"] = oxv::Json::array(); }, false, "embedded semantic identity slides are invalid"},
      {[](auto& i) { i["slides"][1]["part"] = "ppt/slides/a\\b.xml"; }, true, "embedded semantic identity slide part is invalid"},
      {[](auto& i) { i["slides"][1]["slide_id"] = "slide 2"; }, true, "embedded semantic identity slide ID is invalid"},
      {[](auto& i) { i["slides"][1]["object_contract_sha256"] = "g"; }, true, "embedded semantic object contract hash is invalid"},
      {[](auto& i) { i["slides"][1]["slide_id"] = "slide-1"; }, true, "embedded semantic identity contains duplicate slides"},
      {[&](auto& i) { i["slides"][1]["page_ir_sha256"] = "x"; }, true, "embedded PageIR design hash is invalid"},
      {[&](auto& i) { i["slides"][1]["object_contract_sha256"] = hash; }, false, "embedded semantic identity hash mismatch"},
      {[&](auto& i) {
         // The manifest hash is renewed over the changed slides with the old deck ID, so it
         // matches again and the deck ID is left as the mismatch. In the case before this one both
         // are stale and the manifest hash is reported, so that hash is compared first.
         i["slides"][1]["object_contract_sha256"] = hash;
         oxv::Json with_id = json(R"J({"schema_version":1})J");
         with_id["deck_id"] = i["deck_id"];
         with_id["slides"] = i["slides"];
         i["manifest_sha256"] = om::canonical_sha256(with_id);
       },
       false, "embedded semantic identity deck ID mismatch"},
  };
  for (const auto& c : cases) {
    oxv::Json identity = good;
    c.change(identity);
    if (c.reseal) identity = sealed(identity);
    auto result = om::validate_semantic_identity(identity);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  oxv::Json big = good;
  // Two slides plus 511 copies make 513. The copies are also duplicates and the hashes are stale,
  // yet the slide count is what gets reported.
  for (int i = 0; i < 511; ++i) big["slides"].push_back(good["slides"][0]);
  EXPECT_EQ(om::validate_semantic_identity(big).error(), "embedded semantic identity slides are invalid");
}

// The steps build on each other: identity, markers, save, reopen, then a move on the reopened
// document. Params and document must describe the same slides in the same order at each successful
// check.
TEST(SemanticIdentity, MarkersAndEditBindingThroughSaveAndReopen) {
  oxv::testing::TempHome home;
  auto doc = edit_test::engine_deck();
  oxv::Json params = edit_test::engine_params();
  om::attach_object_manifest_from_rendered(params, edit_test::slide_xmls(doc));
  auto identity = om::attach_semantic_identity(params, doc);
  ASSERT_TRUE(identity) << identity.error();
  // One root group with a descr in double quotes already, the others self-closed without one.
  std::string first(*doc.slide_xml(0));
  // 25 is the length of the tag searched for, so exactly that tag is replaced. If the deck had no
  // such tag, find would give npos and replace would throw std::out_of_range.
  first.replace(first.find(R"J(<p:cNvPr id="1" name=""/>)J"), 25, R"J(<p:cNvPr id="1" name="" descr="old"/>)J");
  doc.replace_part("ppt/slides/slide1.xml", first);
  params["outline"][0]["slide_id"] = "slide-1";
  // The markers take their ids from the outline entries of `params`.
  ASSERT_TRUE(om::attach_semantic_slide_markers(doc, params));
  // The old descr value must be replaced, since a second descr attribute on one element would make
  // the XML ill-formed.
  EXPECT_NE(doc.slide_xml(0)->find(R"J(<p:cNvPr id="1" name="" descr="OXVANTIS_SLIDE_ID:slide-1"/>)J"), std::string::npos);
  EXPECT_NE(doc.slide_xml(1)->find(R"J(descr="OXVANTIS_SLIDE_ID:slide-2"/>)J"), std::string::npos);

  const auto path = home.root() / "deck.pptx";
  ASSERT_TRUE(doc.save(path));
  auto reopened = pptx_gen::PptxDocument::open(path);
  ASSERT_TRUE(reopened) << reopened.error();
  // Going through text gives a freshly parsed copy, as an identity read back from a file would be.
  const oxv::Json embedded = json(oxv::json::compact(*identity));
  EXPECT_TRUE(om::verify_semantic_edit_binding(params, *reopened, embedded));

  // After a move every part keeps its id, and the rebuilt identity binds the new order.
  ASSERT_TRUE(pptx_gen::edit::apply_op(*reopened, json(R"J({"op":"move_slide","from_index":0,"to_index":3})J")));
  EXPECT_EQ(om::verify_semantic_edit_binding(params, *reopened, embedded).error(),
            "semantic params do not follow the document slide order");
  oxv::Json moved = params;
  oxv::Json outline = oxv::Json::array();
  oxv::Json slides = oxv::Json::array();
  // Outline and manifest are put into the same new order as the document; moving one of them alone
  // would break their match.
  for (int k : {1, 2, 3, 0}) {
    outline.push_back(params["outline"][k]);
    slides.push_back(params["slide_object_manifest"]["slides"][k]);
  }
  moved["outline"] = outline;
  moved["slide_object_manifest"]["slides"] = slides;
  // The build reads the old ids from `moved` and then stores the new identity there, which is why
  // the binding check below accepts `moved` with the rebuilt identity and refuses it with the old
  // one.
  auto rebuilt = om::build_semantic_identity(moved, reopened->slides, {});
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  for (const auto& slide : (*rebuilt)["slides"])
    for (const auto& before : (*identity)["slides"])
      if (before["part"] == slide["part"]) {
        EXPECT_EQ(before["slide_id"], slide["slide_id"]);
      }
  EXPECT_TRUE(om::verify_semantic_edit_binding(moved, *reopened, *rebuilt));

  // A changed object contract is refused, except under text-only recovery.
  oxv::Json changed = moved;
  // The kind is altered without a rebuild, so the contract hash stored in the identity no longer
  // fits the objects.
  changed["slide_object_manifest"]["slides"][0]["objects"][0]["kind"] = "image";
  EXPECT_EQ(om::verify_semantic_edit_binding(changed, *reopened, *rebuilt).error(), "semantic manifest object contract changed");
  changed["external_semantic_recovery"] = json(R"J({"level":"text_only"})J");
  EXPECT_TRUE(om::verify_semantic_edit_binding(changed, *reopened, *rebuilt));
  EXPECT_EQ(om::verify_semantic_edit_binding(moved, *reopened, *identity).error(), "embedded identity does not match semantic params");
  oxv::Json forged = *rebuilt;
  // The value has the form of a hash but is not the right one. The validation message comes back,
  // so the embedded identity is validated before it is compared with the params.
  forged["manifest_sha256"] = std::string(64, '0');
  EXPECT_EQ(om::verify_semantic_edit_binding(moved, *reopened, forged).error(), "embedded semantic identity hash mismatch");
  oxv::Json none = moved;
  none.erase("semantic_identity");
  EXPECT_EQ(om::verify_semantic_edit_binding(none, *reopened, *rebuilt).error(), "semantic params have no identity");

  // Markers are escaped and keep the slide well-formed.
  EXPECT_EQ(om::attach_semantic_slide_markers(*reopened, json(R"J({"outline":[]})J")).error(),
            "semantic slide marker count does not match the document");
  oxv::Json bad = moved;
  // An id with a character outside the allowed form is refused and not escaped into the marker.
  // Index 1 is reported as slide 2, since the message counts from one.
  bad["outline"][1]["slide_id"] = "a<b";
  EXPECT_EQ(om::attach_semantic_slide_markers(*reopened, bad).error(), "semantic slide 2 has no stable ID");
}

}  // namespace
