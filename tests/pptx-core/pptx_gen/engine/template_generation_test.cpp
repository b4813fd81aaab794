// create_deck on a template LibreOffice writes: the template's page classes as generation sees them, the
// refusals of a run on a template (with the load error itself in the fallback texts), a clone of its .potx
// under the derived contract, a cancel at either template stage leaving an earlier deck whole, and a brand
// deck on a template with a metafile and its own notes size, restored both ways and converted by
// LibreOffice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "../pptx_test_sound.h"
#include "../template/six_slide_template.h"
#include "../template/template_package.h"
#include "common/settings.h"
#include "engine_test_support.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/probe.h"
#include "pptx_gen/vector_media.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using namespace engine_test;
namespace eng = pptx_gen::engine;
namespace stdfs = std::filesystem;
namespace six = six_slide_template;

constexpr int64_t kTgW = 12192000, kTgH = 6858000;

Json tg_request(const stdfs::path& tpl, const std::string& mode, Json outline, Json extra = Json::object()) {
  Json request = {{"outline", std::move(outline)}, {"template", {{"path", tpl.string()}, {"mode", mode}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
  return request;
}

Json tg_patched(Json request, const Json& patch) {
  request.merge_patch(patch);
  return request;
}

Json tg_three_pages() {
  return Json::array({page("cover", "园区年度报告"), page("content", "能耗现状", {{"bullets", {"峰值负荷偏高", "计量点分散"}}}),
                      page("closing", "谢谢")});
}

std::string tg_load_error(const stdfs::path& path) {
  auto loaded = pptx_gen::tmpl::TemplateBundle::load(path.string(), {}, kTgW, kTgH);
  return loaded ? std::string("loaded") : loaded.error();
}

void tg_insert_before(pptx_gen::PptxDocument& doc, const std::string& part, const std::string& marker,
                      const std::string& text) {
  std::string xml(*doc.part_text(part));
  const auto at = xml.find(marker);
  ASSERT_NE(at, std::string::npos) << part << " has no " << marker;
  xml.insert(at, text);
  doc.replace_part(part, xml);
}

void tg_replace_attr_pair(pptx_gen::PptxDocument& doc, const std::string& tag, const std::string& pair) {
  std::string pres(*doc.part_text("ppt/presentation.xml"));
  const auto at = pres.find("<" + tag);
  ASSERT_NE(at, std::string::npos) << tag;
  pres.replace(at, pres.find('>', at) - at, fmt::format("<{} {}/", tag, pair));
  doc.replace_part("ppt/presentation.xml", pres);
}

}  // namespace

TEST(LibreOffice, SixSlideTemplateAsGenerationSeesIt) {
  oxv::testing::TempHome home;
  const auto made = six::made(home);
  ASSERT_TRUE(stdfs::exists(made.pptx) && stdfs::exists(made.potx));
  for (const stdfs::path& path : {made.pptx, made.potx}) {
    auto profile = pptx_gen::tmpl::probe(path.string(), {}, kTgW, kTgH);
    ASSERT_TRUE(profile) << profile.error();
    std::vector<std::string> types;
    for (const auto& slide : (*profile)["source_slides"]) types.push_back(slide["page_type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"cover", "agenda", "content", "content", "section", "closing"}))
        << path.filename();
    EXPECT_EQ((*profile)["source_slides"][0]["notes"], six::kCoverNotes);
    EXPECT_EQ((*profile)["source_slides"][3]["notes"], six::kRouteNotes);
    EXPECT_EQ((*profile)["source_slides"][3]["body_fill"]["supported"], true) << (*profile)["source_slides"][3].dump();
  }
  auto bundle = pptx_gen::tmpl::TemplateBundle::load(made.pptx.string(), {}, kTgW, kTgH);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->static_components.size(), 2u);  // the corner picture of both content slides
}

TEST(LibreOffice, TemplateDeckRefusals) {
  oxv::testing::TempHome home;
  const auto made = six::made(home);
  ASSERT_TRUE(stdfs::exists(made.pptx));
  const stdfs::path folder = home.root() / "folder.pptx";
  stdfs::create_directories(folder);
  const stdfs::path missing = home.root() / "missing.pptx";
  const Json clone_pages = Json::array({{{"source_slide", 1}}, {{"source_slide", 3}}, {{"source_slide", 6}}});
  auto with_page = [&](std::size_t i, const char* key, Json value) {
    Json pages = clone_pages;
    pages[i][key] = std::move(value);
    return pages;
  };
  struct Case {
    Json request;
    std::string error;  // whole text, or its start when it ends in "…"
  } cases[] = {
      {tg_request(missing, "Clone", clone_pages),
       "template_clone_load_failed: 模板加载失败，已回落到内置外观：" + tg_load_error(missing)},
      {tg_request(folder, "clone", clone_pages),
       "template_clone_load_failed: 模板加载失败，已回落到内置外观：" + tg_load_error(folder)},
      {tg_patched(tg_request(made.pptx, "brand", tg_three_pages()), {{"template", {{"page_sequence", true}}}}),
       "template_sequence_mismatch: 严格模板模式要求 6 页，outline 当前为 3 页；请按 template_probe.source_slides "
       "的原始页序补齐内容"},
      {tg_request(made.pptx, "clone", with_page(1, "bullets", Json::array({"要点"}))),
       "template_clone_content_unsupported: 第 2 页的 bullets 不会被克隆渲染，须改用 template_text_replacements 或 probe "
       "支持的 template_body；不能静默丢弃"},
      {tg_patched(tg_request(made.pptx, "clone", Json::array({{{"source_slide", 1}}, {{"source_slide", 3}}, {{"source_slide", 2}}})),
                  {{"template", {{"page_sequence", true}}}}),
       "template_sequence_order_mismatch: …"},
      {tg_request(made.pptx, "clone", with_page(0, "template_body", Json::array({"封面不能有正文"}))), "template_clone_…"},
      // The page IR's source pages are checked against the template's six.
      {tg_request(made.pptx, "brand", Json::array({page("content", "越界", {{"source_slide", 7}})}),
                  {{"page_ir", {{"schema", "oxvantis.page_ir.v1"},
                                {"pages", {{{"source_slide", 7},
                                            {"elements", {{{"id", "t"}, {"kind", "text"}, {"overflow", "fail"}, {"text", "越界"},
                                                           {"bounds", {{"x", 48}, {"y", 30}, {"w", 864}, {"h", 60}}},
                                                           {"style", {{"role", "title"}}}}}}}}}}}}),
       "page_ir_invalid: source_slide_range: source_slide 7 不在模板源页范围内"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const stdfs::path out = home.root() / fmt::format("refused{}.pptx", n++);
    auto result = eng::create_deck(c.request, out);
    ASSERT_FALSE(result.has_value());
    if (c.error.ends_with("…"))
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 3))) << result.error();
    else
      EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(stdfs::exists(out));
  }

  // A brand request whose template does not load keeps the built-in look and says why, in the load's words.
  auto fallback = eng::create_deck(tg_request(folder, "brand", tg_three_pages()), home.root() / "fallback.pptx");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->warnings.front(), "模板加载失败，已回落到内置外观：" + tg_load_error(folder));
  EXPECT_EQ(fallback->resolved_params["master_resolution"]["template_adopted"], false);
  EXPECT_EQ(fallback->resolved_params["master_resolution"]["fallback_reason"], "template-load-failed");

  // The .potx of the same template is cloned under its derived contract like the .pptx: every page the
  // contract protects, none whose prompts would need answers.
  ASSERT_TRUE(stdfs::exists(made.potx));
  const Json protected_pages =
      Json::array({{{"source_slide", 1}}, {{"source_slide", 2}}, {{"source_slide", 5}}, {{"source_slide", 6}}});
  auto from_potx = eng::create_deck(
      tg_request(made.potx, "clone", protected_pages, {{"template_contract_policy", Json::object()}}),
      home.root() / "from-potx.pptx");
  ASSERT_TRUE(from_potx) << from_potx.error();
  EXPECT_EQ(from_potx->slide_count, 4u);
  EXPECT_EQ(from_potx->resolved_params["master_resolution"]["template_adopted"], true);
  EXPECT_EQ(from_potx->resolved_params["template_contract"]["source"]["path"], stdfs::canonical(made.potx).string());
}

TEST(LibreOffice, TemplateDeckCancelledAtItsStagesLeavesTheEarlierDeck) {
  oxv::testing::TempHome home;
  const auto made = six::made(home);
  ASSERT_TRUE(stdfs::exists(made.pptx));
  const Json request = tg_request(made.pptx, "brand", tg_three_pages());
  int calls = 0;
  auto counted = eng::create_deck_with_cancel(request, home.root() / "whole.pptx", [&] { return ++calls < 0; });
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->resolved_params["master_resolution"]["template_adopted"], true);
  const int total = calls;

  const stdfs::path out = home.root() / "deck.pptx";
  pptx_test::write_file(out, "an earlier deck");
  for (const auto& [at, stage] : {std::pair{total - 1, "template-package"}, std::pair{total, "template-write"}}) {
    int k = 0;
    auto cancelled = eng::create_deck_with_cancel(request, out, [&] { return ++k == at; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), std::string("ppt_render_cancelled:") + stage);
    EXPECT_EQ(pptx_test::read_file(out), "an earlier deck");
  }
}

TEST(LibreOffice, BrandDeckOnAMetafileTemplateRestoredBothWays) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto inkscape = pptx_test::program("inkscape", "inkscape");
  const auto made = six::made(home);
  ASSERT_TRUE(stdfs::exists(made.pptx) && office.available() && pdftoppm && inkscape);

  // The template on the deck canvas (its masters then stay byte for byte), a metafile on its master and a
  // notes size of its own.
  auto tmpl = pptx_gen::PptxDocument::open(made.pptx).value();
  tg_replace_attr_pair(tmpl, "p:sldSz", R"(cx="12192000" cy="6858000")");
  tg_replace_attr_pair(tmpl, "p:notesSz", R"(cx="6858000" cy="9906000")");
  tmpl.replace_part("ppt/media/oxv_test_mark.emf", template_test::rectangle_emf());
  tg_insert_before(tmpl, "ppt/slideMasters/_rels/slideMaster1.xml.rels", "</Relationships>",
                   fmt::format(R"(<Relationship Id="rIdEmf" Type="{}image" Target="../media/oxv_test_mark.emf"/>)",
                               template_test::kRelBase));
  tg_insert_before(tmpl, "ppt/slideMasters/slideMaster1.xml", "</p:spTree>",
                   template_test::pic(900, "rIdEmf", "", 100000, 100000, 900000, 450000));
  tg_insert_before(tmpl, "[Content_Types].xml", "</Types>", R"(<Default Extension="emf" ContentType="image/x-emf"/>)");
  const stdfs::path vector = home.root() / "vector.pptx";
  ASSERT_TRUE(tmpl.save(vector));

  settings.set("OXVANTIS_VECTOR_MEDIA_CACHE_DIR", (home.root() / "vector-cache").string());
  settings.set("OXVANTIS_VECTOR_MEDIA_CONVERTER", *inkscape);
  auto out = eng::create_deck(tg_request(vector, "brand", tg_three_pages()), home.root() / "brand.pptx");
  ASSERT_TRUE(out) << out.error();
  auto deck = pptx_gen::PptxDocument::open(out->path).value();
  pptx_test::expect_sound_package(deck);
  const std::string master_rels = "ppt/slideMasters/_rels/slideMaster1.xml.rels";
  EXPECT_EQ(deck.part_text(master_rels)->find("oxv_test_mark.emf"), std::string::npos) << "the PNG twin stands in";

  auto media = pptx_gen::vector_media::restore_template_media(deck, tmpl);
  ASSERT_TRUE(media) << media.error();
  EXPECT_EQ(*media, std::vector<std::string>{master_rels});
  EXPECT_EQ(*deck.part_text(master_rels), *tmpl.part_text(master_rels));
  auto print = deck.restore_template_print_settings(tmpl);
  ASSERT_TRUE(print) << print.error();
  EXPECT_NE(deck.part_text("ppt/presentation.xml")->find(R"(cx="6858000" cy="9906000")"), std::string::npos);
  EXPECT_TRUE(deck.restore_template_print_settings(tmpl)->empty());
  pptx_test::expect_sound_package(deck);

  const stdfs::path restored = home.root() / "restored.pptx";
  ASSERT_TRUE(deck.save(restored));
  const stdfs::path pdf = office.convert(restored, "pdf", home.root() / "pdf");
  const auto pages = pptx_test::pdf_pages(*pdftoppm, pdf, home.root() / "pages");
  EXPECT_EQ(pages.size(), out->slide_count);
}
