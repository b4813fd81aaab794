// Clone pages, the clone profile, template looks, contracts and the clone preflight on a small template
// built part by part: cover, agenda, one content slide, closing.
#include <gtest/gtest.h>

#include "../pptx_test_office.h"
#include "common/settings.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/template/clone_pages.h"
#include "pptx_gen/template_contract/derive.h"
#include "support/temp_home.h"
#include "template_package.h"

namespace fsys = std::filesystem;
using namespace pptx_gen;
using template_test::TemplatePackage;

namespace {

// Run properties shared by the slide texts. The sz attribute counts hundredths of a point, so 1800
// is 18 pt.
constexpr const char* kRun = R"(<a:rPr lang="zh-CN" sz="1800"/>)";

// Builds the deck in memory. Slides 1 and 4 use layout 1, slides 2 and 3 use layout 2, and each
// slide shape repeats the position of a layout placeholder or sits inside its area. The tests
// depend on this order, on the shape ids and on the literal texts, so changing one here means
// changing the expectations too.
TemplatePackage four_slide_template() {
  TemplatePackage pkg;
  using template_test::sp;
  pkg.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                              sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2130425, 10363200, 1470025)));
  pkg.add_layout(2, template_test::layout_xml("Title and Content", "obj",
                                              sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000) +
                                                  sp(3, R"(<p:ph idx="1"/>)", 609600, 1600200, 10972800, 4525963)));
  pkg.add_slide(1, 1, template_test::slide_xml(sp(2, "", 914400, 2130425, 10363200, 1470025, "智慧园区开题报告", kRun)));
  pkg.add_slide(2, 2, template_test::slide_xml(sp(2, "", 609600, 274638, 10972800, 1143000, "目 录", kRun)));
  // The one slide with two text shapes. It yields two text slots, and the second, shape 5, is the
  // text that the fill and preflight tests replace.
  pkg.add_slide(3, 2, template_test::slide_xml(sp(2, "", 609600, 274638, 10972800, 1143000, "研究背景", kRun) +
                                               sp(5, "", 609600, 1600200, 10972800, 800000, "原有说明文字", kRun)));
  pkg.add_slide(4, 1, template_test::slide_xml(sp(2, "", 914400, 2130425, 10363200, 1470025, "谢谢观看", kRun)));
  return pkg;
}

// Gives each test its own temporary home with a freshly written brand.pptx. The member order
// matters: path is initialised from home, so home must be declared first.
struct ClonePages : ::testing::Test {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  fsys::path path = home.root() / "brand.pptx";
  void SetUp() override {
    settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve");
    pptx_test::write_file(path, four_slide_template().bytes());
  }
  tmpl::TemplateBundle bundle() {
    tmpl::TemplateOptions options;
    options.clone_slides = true;  // clone pages need the template's slides kept
    auto loaded = tmpl::TemplateBundle::load(path.string(), options, kSlideWidthEmu, kSlideHeightEmu);
    EXPECT_TRUE(loaded) << loaded.error();
    return std::move(*loaded);
  }
  // Wraps an outline in a clone-mode request for the fixture's file. The budget of 6 leaves room
  // for the five-page outline used below. Tests that want to get past the contract checks erase
  // qa_policy from the result.
  oxv::Json clone_request(oxv::Json outline) {
    return {{"template", {{"path", path.string()}, {"mode", "clone"}}}, {"qa_policy", "required"}, {"page_budget", 6}, {"outline", outline}};
  }
};

// Source slides are numbered from 1 throughout this API, while the JSON arrays holding them start
// at 0.
TEST_F(ClonePages, ProfileSlotsAndFilledPages) {
  const tmpl::TemplateBundle b = bundle();
  const oxv::Json profile = tmpl::clone_profile(b);
  EXPECT_EQ(profile["origin"], "loaded_template");
  EXPECT_EQ(profile["slide_count"], 4);
  // The canvas is in EMU, 914400 to the inch: 12192000 by 6858000 is 13.33 by 7.5 inches, a 16:9
  // slide.
  EXPECT_EQ(profile["source_canvas"], (oxv::Json{{"cx", 12192000}, {"cy", 6858000}}));
  for (uint64_t n = 1; n <= 4; ++n) EXPECT_EQ(profile["source_slides"][n - 1]["source_index"], n);
  EXPECT_EQ(profile["source_slides"][1]["page_type"], "agenda");
  EXPECT_EQ(profile["source_slides"][2]["page_type"], "content");

  // 0 and 5 lie just outside the valid range 1 to 4, so both ends of the bounds check are covered.
  // The fill call below appends the bad number to its error, whereas the text replacement call
  // returns the bare code.
  EXPECT_FALSE(tmpl::source_slide_parts(b, 0));
  EXPECT_FALSE(tmpl::source_slide_parts(b, 5));
  EXPECT_TRUE(tmpl::source_slide_parts(b, 4)->rels.has_value());
  EXPECT_EQ(tmpl::fill_clone_page(b, 0, {}, {}).error(), "template_clone_source_slide_invalid: 0");
  EXPECT_EQ(tmpl::fill_clone_page(b, 5, {}, {}).error(), "template_clone_source_slide_invalid: 5");
  EXPECT_EQ(tmpl::replace_current_clone_text(b, 9, "<p:sld/>", {}).error(), "template_clone_source_slide_invalid");

  const auto slots = tmpl::current_clone_text_slots(b, 3);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[1]["text"], "原有说明文字");
  // Here the replacement is keyed by the slot's current text. The preflight test addresses the
  // same slot by shape and paragraph instead.
  auto filled = tmpl::fill_clone_page(b, 3, {{"原有说明文字", "园区能耗数据分散"}}, {});
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_NE(filled->xml.find("园区能耗数据分散"), std::string::npos);
  EXPECT_EQ(filled->xml.find("原有说明文字"), std::string::npos);
  // The last argument holds body paragraphs. Slide 1 is a cover, which accepts in-place
  // replacement but no body fill, so the call fails instead of dropping the paragraph.
  EXPECT_EQ(tmpl::fill_clone_page(b, 1, {}, {"正文一段"}).error(),
            "template_clone_body_unsupported: 仅空白正文页可填充正文，封面、目录、章节和结束页只能原位替换");
  // A key that matches no text on the slide is an error, not a silent no-op.
  EXPECT_TRUE(tmpl::fill_clone_page(b, 3, {{"不存在的文字", "x"}}, {}).error().starts_with("template_clone_text_unmatched"));
}

// These requests name a template but no clone mode. The look is still taken from the file, and its
// bundle still holds all four source slides.
TEST_F(ClonePages, TheLookAdoptsTheTemplate) {
  const auto look = engine::resolve_deck_look({{"template", {{"path", path.string()}}}});
  ASSERT_TRUE(look.template_loaded) << (look.warnings.empty() ? "" : look.warnings[0]);
  EXPECT_EQ(look.master_resolution.effective, "template");
  EXPECT_EQ(look.master_resolution.source, "template");
  EXPECT_TRUE(look.master_resolution.template_adopted);
  EXPECT_EQ(look.master.slug, MasterSlug::Minimal);
  EXPECT_EQ(look.master.theme.heading_ea, "PingFang SC");
  EXPECT_EQ(look.master.theme.body_ea, "PingFang SC");
  EXPECT_TRUE(look.master.suppress_background);
  EXPECT_EQ(look.template_bundle->source_slides.size(), 4u);
  const auto typography = engine::resolved_typography({{"template", {{"path", path.string()}}}});
  EXPECT_EQ(typography["source"], "template");
  EXPECT_EQ(typography["profile"], "template");

  // An explicit deck background wins over the template's own: suppression is switched off and the
  // requested colour reaches the theme, with as_hex giving it back without the leading #.
  const auto painted = engine::resolve_deck_look(
      {{"template", {{"path", path.string()}}}, {"deck_style", {{"background", "#102030"}}}});
  EXPECT_FALSE(painted.master.suppress_background);
  EXPECT_EQ(painted.master.theme.background.as_hex(), "102030");

  // One path does not exist and the other is a directory. Both must end in the built-in look with
  // a warning and a machine-readable reason, not in a failure of the whole call.
  for (const std::string& bad : {(home.root() / "missing.pptx").string(), home.root().string()}) {
    const auto fallback = engine::resolve_deck_look({{"template", {{"path", bad}}}});
    EXPECT_FALSE(fallback.template_loaded);
    ASSERT_FALSE(fallback.warnings.empty());
    EXPECT_TRUE(fallback.warnings[0].starts_with("模板加载失败，已回落到内置外观：")) << fallback.warnings[0];
    EXPECT_EQ(fallback.master_resolution.fallback_reason, "template-load-failed");
  }
}

TEST_F(ClonePages, ContractsFromTheRealProbe) {
  const oxv::Json request = clone_request(oxv::Json::array());
  // Deriving twice from the same file and request must give identical serialised text, because a
  // contract supplied by a caller is later compared with the real source.
  auto first = template_contract::derive(path.string(), request);
  ASSERT_TRUE(first) << first.error();
  auto second = template_contract::derive(path.string(), request);
  ASSERT_TRUE(second);
  EXPECT_EQ(oxv::json::compact(*first), oxv::json::compact(*second));
  EXPECT_EQ((*first)["source"]["slide_count"], 4);
  // Three of the four pages are protected. The first is one of them, since the preflight test gets
  // a mismatch by setting its flag to false.
  EXPECT_EQ((*first)["protected_pages"].size(), 3u);
  // The same bytes as a .potx give the same contract for that file.
  const fsys::path potx = home.root() / "brand.potx";
  fsys::copy_file(path, potx);
  auto from_potx = template_contract::derive(potx.string(), request);
  ASSERT_TRUE(from_potx) << from_potx.error();
  // The contract stores the resolved path, so the expectation must be canonical too; a temporary
  // directory reached through a symbolic link would otherwise differ.
  EXPECT_EQ((*from_potx)["source"]["path"], fsys::canonical(potx).string());
  // With the path evened out, the full comparison proves that nothing else depends on the file
  // name or extension.
  oxv::Json unnamed = *from_potx;
  unnamed["source"]["path"] = (*first)["source"]["path"];
  EXPECT_EQ(oxv::json::compact(unnamed), oxv::json::compact(*first));
}

TEST_F(ClonePages, ClonePreflightHydratesPlansAndChecksPages) {
  // Five output pages from four source slides: slide 3 is used twice in a row, once with shape 5's
  // first paragraph replaced and once untouched.
  oxv::Json outline = {{{"source_slide", 1}},
                       {{"source_slide", 2}},
                       {{"source_slide", 3}, {"template_text_replacements", {{"@shape:5/p:1", "园区能耗数据分散"}}}},
                       {{"source_slide", 3}},
                       {{"source_slide", 4}}};
  oxv::Json request = clone_request(outline);
  // Both hydrate and preflight return an optional error, so an empty result means success. Hydrate
  // writes the profile, contract, plan and page types into the request it is given, as the next
  // checks read back.
  ASSERT_FALSE(engine::hydrate_clone_params(request)) << *engine::hydrate_clone_params(request);
  EXPECT_EQ(request["template_profile"]["origin"], "loaded_template");
  EXPECT_EQ(request["template_contract"]["enforced"], true);
  EXPECT_EQ(request["clone_plan"]["selection"], "explicit_source_slides");
  EXPECT_EQ(request["outline"][1]["page_type"], "agenda");

  // A fresh request carrying the contract that hydrate derived must be accepted, as it matches the
  // file.
  oxv::Json supplied = clone_request(outline);
  supplied["template_contract"] = request["template_contract"];
  EXPECT_FALSE(engine::preflight_clone_params(supplied)) << *engine::preflight_clone_params(supplied);
  EXPECT_FALSE(supplied.contains("clone_plan"));  // the caller's request is left as it was

  // Changing a single flag is enough for rejection: a supplied contract is held against the actual
  // source file and is not taken at its word.
  oxv::Json forged = supplied;
  forged["template_contract"]["source_pages"][0]["protected"] = false;
  EXPECT_EQ(engine::preflight_clone_params(forged).value_or(""),
            "template_contract_authority_mismatch: 模板合同与实际源文件或页数约束不一致");

  // Bullets on output page 3 are refused on two levels. With the contract present the contract
  // check reports first; once contract and policy are erased, the clone check names the page and
  // the unsupported field.
  oxv::Json bullets = supplied;
  bullets["outline"][2]["bullets"] = {"要点"};
  EXPECT_TRUE(engine::preflight_clone_params(bullets).value_or("").starts_with("template_contract_failed: "));
  bullets.erase("template_contract");
  bullets.erase("qa_policy");
  // Removes the second use of slide 3, leaving sources 1, 2, 3, 4, so the bullets error is the one
  // that surfaces.
  bullets["outline"].erase(3);  // without a contract no source page may follow itself
  EXPECT_EQ(engine::preflight_clone_params(bullets).value_or(""),
            "template_clone_content_unsupported: 第 3 页的 bullets 不会被克隆渲染，须改用 template_text_replacements 或 probe "
            "支持的 template_body；不能静默丢弃");

  oxv::Json unmatched = clone_request({{{"source_slide", 1}, {"template_text_replacements", {{"没有这段", "x"}}}}});
  unmatched.erase("qa_policy");
  // The suffix locates the failure by output page and source page, both 1 in this single-page
  // outline.
  EXPECT_TRUE(engine::preflight_clone_params(unmatched).value_or("").ends_with("（输出第 1 页，模板源第 1 页）"));

  // Unlike the look, which falls back to the built-in style, a clone request cannot go on without
  // its template. The same fallback text appears here behind an error code.
  oxv::Json missing = clone_request(outline);
  missing["template"]["path"] = (home.root() / "none.pptx").string();
  EXPECT_TRUE(engine::hydrate_clone_params(missing).value_or("").starts_with(
      "template_clone_load_failed: 模板加载失败，已回落到内置外观："));
}

}  // namespace
