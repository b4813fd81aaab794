// Deck look resolution: master choice and its resolution record, colour, size and palette overrides, font
// mapping in platform and exact mode, the typography report, the template load-failure fallback and the
// template kept from one deck to the next.
#include <gtest/gtest.h>

#include "../pptx_test_images.h"
#include "../pptx_test_office.h"
#include "../template/template_package.h"
#include "common/json.h"
#include "common/settings.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/template/bundle.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace eng = pptx_gen::engine;

// The text must be valid JSON, because the parse result is dereferenced without a check. The value
// is returned by copy, so nothing points back into the parser's result.
Json look_json(std::string_view text) { return *oxv::json::parse(text); }

TEST(DeckLook, MasterResolution) {
  struct Case {
    const char* request;
    const char* requested;
    const char* effective;
    const char* source;
    // A nullptr here turns into JSON null and means that no competing declaration was passed over.
    Json ignored;
    bool fallback;
  } cases[] = {
      {"{}", "minimal", "minimal", "engine.default", nullptr, false},
      {R"({"design_plan":{"system":"launch_stage"},"deck_style":{"master":"minimal"}})", "stage", "stage",
       "design_plan.system", "minimal", false},
      {R"({"design_plan":{"system":"launch-stage"},"deck_style":{"master":" STAGE "}})", "stage", "stage",
       "design_plan.system", nullptr, false},
      {R"({"deck_style":{"preset":"Dark_Tech"}})", "technical", "technical", "deck_style.preset", nullptr, false},
      {R"({"deck_style":{"master":"nonsense"}})", "nonsense", "minimal", "deck_style.master", nullptr, true},
      {R"({"design_plan":{"system":"launch-editorial"}})", "editorial", "editorial", "design_plan.system", nullptr, false},
  };
  // Row two shows the order of precedence: design_plan.system beats deck_style.master, and the
  // losing "minimal" is reported as ignored. In row three the loser " STAGE " is the same master
  // once blanks and case are set aside, so nothing counts as ignored. An unknown name stays in
  // "requested" while "effective" drops to minimal.
  for (const auto& c : cases) {
    const auto look = eng::resolve_deck_look(look_json(c.request));
    const Json record = look.master_resolution.to_json();
    EXPECT_EQ(record["requested"], c.requested) << c.request;
    EXPECT_EQ(record["effective"], c.effective) << c.request;
    EXPECT_EQ(record["source"], c.source) << c.request;
    EXPECT_EQ(record["ignored_declaration"], c.ignored) << c.request;
    EXPECT_EQ(record["used_fallback"], c.fallback) << c.request;
  }
  // The expected list is not alphabetical, so the comparison pins the order in which the record
  // writes its keys as well as the set of keys. Adding, renaming or moving a key breaks it.
  const Json record = eng::resolve_deck_look(look_json("{}")).master_resolution.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"declared", "requested", "effective", "source", "used_fallback",
                                            "fallback_reason", "ignored_declaration", "policy_override_reason",
                                            "template_adopted"}));
}

TEST(DeckLook, TemplateLoadFailureFallsBack) {
  const auto look =
      eng::resolve_deck_look(look_json(R"({"deck_style":{"master":"bogus"},"template":{"path":"/no/such.pptx"}})"));
  // Two things go wrong in this request, but only the failed template load gives a warning; the
  // unknown master shows up in the fallback reason alone. The size is asserted first because the
  // next line indexes the list.
  ASSERT_EQ(look.warnings.size(), 1u);
  EXPECT_TRUE(look.warnings[0].starts_with("模板加载失败，已回落到内置外观："));
  EXPECT_FALSE(look.template_loaded);
  // Both causes share one string, joined by a semicolon, with the master's cause ahead of the
  // template's.
  EXPECT_EQ(*look.master_resolution.fallback_reason, "unknown-master;template-load-failed");
  EXPECT_FALSE(look.master_resolution.template_adopted);
  // A path of blanks counts as no template at all, so no load is tried and no warning appears.
  EXPECT_TRUE(eng::resolve_deck_look(look_json(R"({"template":{"path":"  "}})")).warnings.empty());
}

TEST(DeckLook, StyleValues) {
  // The parsed object dies when the lambda returns, so the style it hands back has to own its
  // values.
  auto style = [](std::string_view text) {
    const Json j = look_json(text);
    return eng::deck_style_from_params(&j);
  };
  // Repeated hash signs and the trailing blank are stripped, and the hex digits come back in upper
  // case.
  EXPECT_EQ(style(R"({"accent":"##0b57d0 "})").primary->as_hex(), "0B57D0");
  // The presence of the accent key decides, not its value: a null accent leaves the colour empty,
  // and the valid primary beside it is not consulted. Without the key, as in the next check,
  // primary is used.
  EXPECT_FALSE(style(R"({"accent":null,"primary":"112233"})").primary);
  EXPECT_EQ(style(R"({"primary":"112233"})").primary->as_hex(), "112233");
  // Sizes come in as points and are kept in hundredths of a point, held between 10 and 72 points.
  // So 200 ends at 7200 and 4 is raised to 1000.
  EXPECT_EQ(*style(R"({"title_size":200})").title_size, 7200u);
  EXPECT_EQ(*style(R"({"title_size":4})").title_size, 1000u);
  // A number written as a string is not converted; the field stays empty and the theme's size is
  // left alone.
  EXPECT_FALSE(style(R"({"title_size":"20"})").title_size);
  // The palette is taken whole or not at all. Five good colours are too few, and a sixth that is
  // no hex colour discards the five good ones as well.
  EXPECT_FALSE(style(R"({"chart_palette":["111111","222222","333333","444444","555555"]})").chart_palette);
  EXPECT_FALSE(style(R"({"chart_palette":["111111","222222","333333","444444","555555","nothex"]})").chart_palette);
  // background_color is looked at ahead of background, and a bad value there empties the field
  // instead of falling back to ABCDEF.
  EXPECT_EQ(style(R"({"background":"ABCDEF","background_color":"bad"})").background, std::nullopt);

  const pptx_gen::Theme base = pptx_gen::Theme::preset("executive-clean");
  // With an accent alone the whole chart palette is derived anew from that colour, and none of the
  // preset's series colours is carried over on purpose.
  const auto derived = eng::apply_deck_style(base, style(R"({"accent":"#0b57d0"})"));
  EXPECT_EQ(derived.chart_palette, pptx_gen::brand_chart_palette(pptx_gen::Color::from_hex("0B57D0")));
  // Once a secondary colour is given too, only the first two palette slots change, to accent and
  // secondary. Slots 2 to 5 keep the preset's colours, which the loop below checks one by one.
  const auto kept = eng::apply_deck_style(base, style(R"({"accent":"0b57d0","secondary":"445566"})"));
  EXPECT_EQ(kept.chart_palette[0].as_hex(), "0B57D0");
  EXPECT_EQ(kept.chart_palette[1].as_hex(), "445566");
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(kept.chart_palette[i], base.chart_palette[i]);
}

TEST(DeckLook, FontMapping) {
  auto style = [](std::string_view text) {
    const Json j = look_json(text);
    return eng::deck_style_from_params(&j);
  };
  // One font_family fills both the title and the body slot. The name is an East Asian one, so only
  // the ea fields are set and the Latin ones stay empty. The expected PingFang SC is the macOS
  // substitute.
  const auto platform = style(R"({"font_family":"微软雅黑"})");
  EXPECT_EQ(*platform.title_ea, "PingFang SC");
  EXPECT_EQ(*platform.body_ea, "PingFang SC");
  EXPECT_FALSE(platform.title_latin);
  // The mode word is trimmed and its case ignored, so " Exact " switches the substitution off and
  // the requested name survives unchanged.
  const auto exact = style(R"({"font_family":"微软雅黑","font_resolution":" Exact "})");
  EXPECT_EQ(*exact.title_ea, "微软雅黑");
  EXPECT_FALSE(exact.body_latin);

  // The rows walk the limits of an exact name: 64 letters pass and 65 do not; a blank at either
  // end, a doubled blank, a tab, an ampersand and a theme reference such as +mj-lt are refused.
  // Non-ASCII letters are accepted.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"Source Han Sans", true},   {" Lead", false},         {"Two  Spaces", false},
               {"arial unicode ms", false}, {"+mj-lt", false},        {std::string(65, 'a'), false},
               {std::string(64, 'a'), true}, {"Tab\tName", false},    {"A&B", false},
               {"", false},                 {"Trail ", false},        {"思源黑体 Bold", true}};
  for (const auto& c : cases) EXPECT_EQ(eng::exact_font_name(c.name).has_value(), c.ok) << c.name;
  // Exact names are kept by value: far more than 256 distinct names are all still accepted.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(eng::exact_font_name("Brand Face " + std::to_string(i)));
}

TEST(DeckLook, TypographyReport) {
  // With no font declared, the design system chooses the profile. page_overrides is still present
  // as an empty array, so a reader of the report need not test for the key.
  const Json plain = eng::resolved_typography(look_json(R"({"design_plan":{"system":"launch-stage"}})"));
  EXPECT_EQ(plain["platform"], "macos");
  EXPECT_EQ(plain["source"], "design_system");
  EXPECT_EQ(plain["profile"], "stage-display");
  EXPECT_EQ(plain["page_overrides"], Json::array());
  // A single title_font is enough to move the source to deck_style. The first outline entry has no
  // style and is not listed; the second, at index 1, is reported as page 2 because pages count
  // from one.
  const Json branded = eng::resolved_typography(look_json(
      R"({"deck_style":{"title_font":"Helvetica"},"outline":[{"title":"a"},{"style":{"body_ea_font":"思源宋体","font_resolution":"exact"}}]})"));
  EXPECT_EQ(branded["source"], "deck_style");
  EXPECT_EQ(branded["profile"], "brand-preserved");
  ASSERT_EQ(branded["page_overrides"].size(), 1u);
  EXPECT_EQ(branded["page_overrides"][0]["page"], 2);
  EXPECT_EQ(branded["page_overrides"][0]["body_ea"], "思源宋体");
  const Json fallback = eng::resolved_typography(look_json("{}"));
  EXPECT_EQ(fallback["source"], "platform_default");
}

// A template the previous deck loaded serves the next one only while the file's bytes, the template
// options and the vector media setting stay as they were; a load of the slides in full is not kept and
// drops the kept one. Every look equals a fresh load of the file.
TEST(DeckLook, TemplateKeptOnlyForTheSameFileOptionsAndSettings) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  const std::filesystem::path path = home.root() / "brand.pptx";
  // The shade goes only into the picture, so two shades give files of the same structure with
  // different bytes. Equal shades must give equal bytes, or the step that writes the same bytes
  // again could not expect the kept bundle.
  const auto template_bytes = [](uint8_t shade) {
    template_test::TemplatePackage t;
    t.add_layout(1, template_test::layout_xml("Title and Content", "obj",
                                              template_test::sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000)));
    t.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "封面")),
                {{"image", "../media/image1.png"}});
    t.parts["ppt/media/image1.png"] = pptx_test::solid_png(4, 4, shade, 20, 30);
    return t.bytes();
  };
  // The two requests name the same file and differ only in the mode, so a reload between them can
  // come only from the options.
  const Json brand = {{"template", {{"path", path.string()}}}};
  const Json clone = {{"template", {{"path", path.string()}, {"mode", "clone"}}}};
  using Detail = pptx_gen::tmpl::SourceSlideDetail;
  // The rows form one sequence and cannot be reordered: each expected value of kept depends on
  // what the rows before it loaded.
  struct Step {
    const char* label;
    std::optional<uint8_t> write;  // the file rewritten first, with this picture shade
    // Held by reference, so brand and clone must outlive the table.
    const Json& request;
    std::optional<std::string> policy;
    Detail detail;
    bool kept;  // the previous deck's bundle serves again
  } steps[] = {
      {"first load", 10, brand, std::nullopt, Detail::Layout, false},
      {"same file and options", std::nullopt, brand, std::nullopt, Detail::Layout, true},
      {"slides read in full", std::nullopt, brand, std::nullopt, Detail::Full, false},
      {"a deck after that", std::nullopt, brand, std::nullopt, Detail::Layout, false},
      {"and the next deck", std::nullopt, brand, std::nullopt, Detail::Layout, true},
      {"file rewritten in place", 11, brand, std::nullopt, Detail::Layout, false},
      {"same bytes written again", 11, brand, std::nullopt, Detail::Layout, true},
      {"other options", std::nullopt, clone, std::nullopt, Detail::Layout, false},
      {"first options again", std::nullopt, brand, std::nullopt, Detail::Layout, false},
      {"vector media setting given", std::nullopt, brand, "bogus", Detail::Layout, false},
      {"setting unchanged", std::nullopt, brand, "bogus", Detail::Layout, true},
  };
  // Holding the earlier bundle keeps its address from being reused, which makes the pointer
  // comparison below a sound test of whether the same object came back. It starts null, so the
  // first load counts as not kept.
  std::shared_ptr<const pptx_gen::tmpl::TemplateBundle> previous;
  for (const Step& step : steps) {
    if (step.write) pptx_test::write_file(path, template_bytes(*step.write));
    // Set on every step, nullopt included, so that a policy from an earlier row does not carry
    // over into a row that names none.
    settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", step.policy);
    const auto look = eng::resolve_deck_look(step.request, step.detail);
    ASSERT_TRUE(look.template_loaded) << step.label;
    EXPECT_EQ(look.template_bundle == previous, step.kept) << step.label;
    // The comparison load takes the options the look itself resolved, so any difference from the
    // look's bundle comes from keeping it and not from other inputs.
    auto fresh = pptx_gen::tmpl::TemplateBundle::load(path.string(), *look.template_options, pptx_gen::kSlideWidthEmu,
                                                      pptx_gen::kSlideHeightEmu, step.detail);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(look.template_bundle->parts, fresh->parts) << step.label;
    EXPECT_EQ(look.template_bundle->warnings, fresh->warnings) << step.label;
    EXPECT_EQ(look.template_bundle->source_slides.size(), fresh->source_slides.size()) << step.label;
    // A full load is not remembered here. The row after it is therefore compared with the layout
    // bundle of row two, and its expected false shows that the full load pushed that bundle out.
    // The row after that finds its predecessor's bundle again.
    if (step.detail == Detail::Layout) previous = look.template_bundle;
  }
}

}  // namespace
