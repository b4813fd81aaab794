// Page blueprints: page types, components from outline or Page IR, evidence collection and status,
// capacity defaults, and the clone-template evidence refusal.
#include "pptx_gen/page_blueprint.h"

#include <gtest/gtest.h>

namespace page_blueprint_test {

using oxv::Json;
namespace pb = pptx_gen::page_blueprint;

// The outline fixes the number of pages. Page IR pages are matched to it by position, so the third
// outline page has no partner and is built from the outline alone.
TEST(PageBlueprint, OutlineAndPageIrPagesGiveOneBlueprintPerOutlinePage) {
  const Json request = Json::parse(R"({
    "outline": [
      {"title": "封面", "page_type": " Cover "},
      {"title": "事实", "bullets": ["a"], "source_refs": ["b", " a ", {"url": "a"}, 3], "chart": {"source_refs": [{"title": "Report", "url": 5}]}},
      {"title": "表", "subtitle": "s", "table": {}, "chart": {}, "evidence": {"refs": ["x"]}}
    ],
    "page_ir": {"pages": [
      {"page_id": "p1", "checks": {"max_text_lines": 5, "required_assets": ["logo"]}},
      {"elements": [{"id": "t", "kind": "text", "overflow": "shrink", "style": {"role": "title", "font_size": 30}, "bounds": {"x": 1}}, 7, {"kind": "image"}]}
    ]}
  })");
  const Json doc = pb::build_page_blueprints(request);
  EXPECT_EQ(doc["schema"], "oxvantis.page_blueprint.v1");
  ASSERT_EQ(doc["pages"].size(), 3u);
  const Json& cover = doc["pages"][0];
  // " Cover " is trimmed and lower-cased. The matching Page IR page has no elements, so the title
  // component comes from the outline, while max_text_lines 5 and the logo come from its checks.
  // Comparing dumps fixes the key order too.
  EXPECT_EQ(cover.dump(), Json::parse(R"({"page":1,"page_type":"cover","page_id":"p1","source_slide":null,
    "components":[{"id":"title","kind":"text","overflow":"fail"}],"evidence":{"status":"not_required","refs":[]},
    "capacity":{"max_text_lines":5,"min_font_pt":20,"overflow":"fail","component_overflow":[],"pagination":"explicit_pages_only"},
    "required_assets":["logo"]})").dump());
  const Json& fact = doc["pages"][1];
  EXPECT_EQ(fact["page_type"], "content");
  // Refs from the page and its chart are merged: " a " is trimmed and falls together with {"url":
  // "a"}, the number 3 is dropped, and the chart's ref counts by its title. The result is sorted
  // bytewise, so "Report" precedes "a".
  EXPECT_EQ(fact["evidence"].dump(), R"({"status":"present","refs":["Report","a","b"]})");
  // Page IR elements replace the outline's components. The bare 7 is skipped, and the image
  // without an id gets "element", overflow "fail" and nulls.
  EXPECT_EQ(fact["components"].dump(),
            R"([{"id":"t","kind":"text","overflow":"shrink","role":"title","bounds":{"x":1},"font_size":30},)"
            R"({"id":"element","kind":"image","overflow":"fail","role":null,"bounds":null,"font_size":null}])");
  EXPECT_EQ(fact["capacity"]["component_overflow"].dump(), R"([{"id":"t","overflow":"shrink"}])");
  EXPECT_EQ(fact["capacity"]["max_text_lines"], 8);
  EXPECT_EQ(fact["capacity"]["min_font_pt"], 12);
  const Json& table = doc["pages"][2];
  // Title, subtitle, table and chart; empty objects are enough for the last two.
  EXPECT_EQ(table["components"].size(), 4u);
  EXPECT_EQ(table["components"][2]["overflow"], "paginate");
  EXPECT_EQ(table["evidence"]["refs"].dump(), R"(["x"])");
  EXPECT_EQ(table["capacity"]["component_overflow"].dump(), "[]");
  // An outline that is not an array gives no pages rather than an error.
  EXPECT_TRUE(pb::build_page_blueprints(Json::parse(R"({"outline": 3})"))["pages"].empty());
}

TEST(PageBlueprint, CloneRequestRefusesFactPagesWithoutEvidence) {
  // "Clone" must match in any letter case. Cover and section pages need no evidence and page 4 has
  // a ref, which leaves pages 2 and 5, counted from 1.
  Json request = Json::parse(R"({
    "template": {"path": "t.pptx", "mode": "Clone"},
    "template_profile": {"source_slides": [{"source_index": 1}]},
    "outline": [{"page_type": "cover"}, {"title": "a"}, {"page_type": "section"}, {"title": "b", "source_refs": ["s"]}, {"title": "c"}]
  })");
  const Json before = request;
  auto refused = pb::attach_page_blueprints(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "page_blueprint_evidence_missing: 第 2、5 页是事实页，必须提供 source_refs 或 chart.source_refs");
  // A refusal leaves the request as it was, with no page_blueprints half attached.
  EXPECT_EQ(request, before);
  // The same pages pass once the mode is not clone, so the refusal depends on the mode and not on
  // the missing refs alone.
  request["template"]["mode"] = "brand";
  ASSERT_TRUE(pb::attach_page_blueprints(request));
  EXPECT_EQ(request["page_blueprints"]["pages"].size(), 5u);
  // A request that is not an object is accepted and left alone.
  Json not_object = Json::array();
  EXPECT_TRUE(pb::attach_page_blueprints(not_object));
  EXPECT_EQ(not_object, Json::array());
}

}  // namespace page_blueprint_test
