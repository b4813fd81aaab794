// What a deck request would lose is found before the deck is made, through `oxvantis --headless`, signed
// in, the scripted gateway program as the model: a page whose title was emptied, a chart whose values are
// all null and a picture cut short are each refused by `ppt_preflight` with their reason, and the
// verdict does not speak of a deck creation that was never called; the emptied page is refused by
// `office_job` `ppt_create` too, and the honest request passes the preflight and is made.
#include <gtest/gtest.h>

#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "support/scripted_deck_run.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kEpToken = "tok-empty-page-E2E-1";

Json ep_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

Json ep_text(const std::string& id, const std::string& text, const std::string& role, double y, double h) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", ep_box(60, y, 840, h)}, {"text", text},
          {"style", {{"role", role}, {"font_size", role == "title" ? 32 : 20}, {"color", "#1F2937"}}}};
}

// Two pages: a title page, then a page of title, body, a chart of three quarters and a picture.
Json ep_page_ir(const std::string& title, const Json& values, const std::string& picture) {
  Json second = Json::array({ep_text("title", title, "title", 36, 70),
                             ep_text("body", title.empty() ? "" : "收入逐季增长", "body", 120, 60),
                             {{"id", "chart"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", ep_box(60, 200, 480, 300)},
                              {"chart", {{"type", "column"}, {"categories", {"一季度", "二季度", "三季度"}},
                                         {"series", {{{"name", "收入"}, {"values", values}}}}}}},
                             {{"id", "pic"}, {"kind", "image"}, {"overflow", "fail"}, {"fit", "contain"},
                              {"bounds", ep_box(600, 200, 300, 300)}, {"path", picture}}});
  if (title.empty()) second = Json::array({second[0], second[1]});
  return {{"schema", "oxvantis.page_ir.v1"},
          {"pages", {{{"elements", {ep_text("title", "季度汇报", "title", 36, 70)}}}, {{"elements", second}}}}};
}

Json ep_preflight(const std::string& id, const Json& page_ir) {
  return script::tool_call(id, "ppt_preflight", {{"page_ir", page_ir}, {"expected_pages", 2}});
}

Json ep_create(const std::string& id, const Json& page_ir, const std::string& save_path) {
  return script::tool_call(id, "office_job", {{"action", "ppt_create"},
                                              {"params", {{"qa_policy", "best_effort"},
                                                          {"save_path", save_path},
                                                          {"outline", Json::parse(R"([{"title":"季度汇报"},{"title":"收入"}])")},
                                                          {"page_ir", page_ir}}}});
}

TEST(EmptyPagePreflightEndToEnd, VanishedContentIsRefusedBeforeTheDeckIsMade) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  const std::string png = pptx_test::solid_png(32, 32, 40, 90, 160);
  oxv::testing::write_file(ws / "photo.png", png);
  oxv::testing::write_file(ws / "cut.png", png.substr(0, png.size() / 2));
  const Json values = {12, 15, 19}, nulls = {nullptr, nullptr, nullptr};
  const Json emptied = ep_page_ir("", values, "photo.png");
  const Json honest = ep_page_ir("收入", values, "photo.png");

  struct Refusal {
    std::string id;
    Json page_ir;
    std::string code;
  } refusals[] = {
      {"empty", emptied, "page_ir_empty_page"},
      {"nulls", ep_page_ir("收入", nulls, "photo.png"), "page_ir_chart_values"},
      {"cut", ep_page_ir("收入", values, "cut.png"), "page_ir_image_unavailable"},
  };
  Json replies = Json::array();
  for (const auto& r : refusals) replies.push_back(ep_preflight(r.id, r.page_ir));
  replies.push_back(ep_preflight("honest", honest));
  replies.push_back(ep_create("create_empty", emptied, "empty.pptx"));
  replies.push_back(ep_create("create_honest", honest, "deck.pptx"));
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"已完成"}));

  oxv::testing::ScriptedDeckRun run(home, replies, kEpToken, {"OXVANTIS_AGENT_MAX_STEPS=20"});
  const std::string session = run.create_session(ws);
  ASSERT_FALSE(session.empty());
  run.run(session, "帮我做一份两页的季度汇报演示文稿");
  auto results = run.tool_results(session);

  for (const auto& r : refusals) {
    SCOPED_TRACE(r.id);
    const Json& verdict = results[r.id];
    const std::string brief = oxv::json::compact(verdict).substr(0, 1500);
    ASSERT_TRUE(verdict.is_object()) << brief;
    EXPECT_EQ(verdict.value("ok", true), false) << brief;
    EXPECT_EQ(verdict.value("status", ""), "needs_fix") << brief;
    std::vector<std::string> codes;
    for (const auto& e : verdict["errors"]) codes.push_back(e.value("code", "") + "@" + e["page"].dump());
    EXPECT_EQ(codes, std::vector<std::string>{r.code + "@2"}) << brief;
    EXPECT_EQ(brief.find("ppt_create"), std::string::npos) << brief;
  }
  const std::string honest_brief = oxv::json::compact(results["honest"]).substr(0, 1500);
  EXPECT_EQ(results["honest"].value("ok", false), true) << honest_brief;

  const std::string refused = oxv::json::compact(results["create_empty"]).substr(0, 1500);
  EXPECT_NE(refused.find("page_ir_empty_page"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(ws / "empty.pptx"));
  const std::string made = oxv::json::compact(results["create_honest"]).substr(0, 1500);
  EXPECT_EQ(results["create_honest"].value("ok", false), true) << made;
  EXPECT_TRUE(fs::exists(ws / "deck.pptx")) << made;
}

}  // namespace
