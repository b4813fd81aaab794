// A deck request whose Page IR writes long English titles and a five-bullet box in a face this machine
// lacks ("Helvetica Neue"), each box as wide as the engine's own widths need: the machine's LibreOffice
// draws a wider substitute. The agent's preflight and ppt_create measure by the host's own lines (the
// substitute's widths, measured once), find that the bullets need more lines than the body allows and
// the titles more than a title allows, refuse the pages with what they need and write no deck.
// `oxvantis --headless`, the scripted gateway as the model, real LibreOffice.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "common/crypto.h"
#include "common/text.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/template/text_slots.h"
#include "pptx_gen/text_metrics.h"
#include "support/scripted_deck_run.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/test_fontconfig.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kLfFace = "Helvetica Neue";
constexpr double kLfTitleSize = 30, kLfBodySize = 20;

const std::vector<std::string> kLfBullets = {
    "• Shippers book capacity weeks ahead of peak season", "• Carriers confirm every load within one working day",
    "• Brokers match spare trucks to loads on the same lane", "• Ports publish berth windows a fortnight in advance",
    "• Customers track each container from gate to gate"};

// The widest box, at most 880 pt, in which the engine writes `text` as `lines` lines with one of them
// filling at least 95 % of the width: a host face a little wider must wrap that line again.
double lf_tight_width(const std::string& text, pptx_gen::TextRole role, double size, std::size_t lines) {
  const auto& metrics = pptx_gen::page_ir::role_metrics(role);
  for (double w = 880; w > 200; w -= 1) {
    const auto m = pptx_gen::page_ir::measure_text_box(text, role, false, kLfFace, "PingFang SC", size, metrics.line_height, w);
    if (m.lines != lines) continue;
    double widest = 0;
    for (const auto& line : m.texts) {
      double width = 0;
      for (char32_t c : oxv::text::to_chars32(line)) width += pptx_gen::estimate_char_width(c, false, size);
      widest = std::max(widest, width);
    }
    if (widest >= 0.95 * (w - pptx_gen::page_ir::kTextInsetsWidth)) return w;
  }
  ADD_FAILURE() << "no width writes " << text << " as " << lines << " tight lines";
  return 880;
}

Json lf_text(const std::string& id, const std::string& text, double w, double h, double y, const std::string& role,
             double size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 60}, {"y", y}, {"w", w}, {"h", h}}},
          {"text", text},
          {"style", {{"role", role}, {"font_size", size}, {"latin_font", kLfFace}, {"color", "#1F2937"}}}};
}

// Three pages: two long titles written as two lines each, the five bullets one line each, a short closing.
Json lf_request() {
  using pptx_gen::TextRole;
  const std::string cover = "Regional Operating Model Redesign Drives Margin Expansion Across Every Unit";
  const std::string partners = "Freight Network Partners Who Carry the Operating Plan Forward This Year";
  std::string bullets;
  for (const auto& b : kLfBullets) bullets += (bullets.empty() ? "" : "\n") + b;
  const auto title = [&](const std::string& text, double y) {
    return lf_text("title", text, lf_tight_width(text, TextRole::Title, kLfTitleSize, 2), 100, y, "title", kLfTitleSize);
  };
  Json outline = Json::array({{{"page_type", "cover"}, {"title", cover}},
                              {{"page_type", "content"}, {"title", partners}},
                              {{"page_type", "closing"}, {"title", "Thank You"}}});
  Json pages = Json::array(
      {{{"elements", {title(cover, 150)}}},
       {{"elements", {title(partners, 30),
                      lf_text("body", bullets, lf_tight_width(bullets, TextRole::Body, kLfBodySize, 5), 380, 140, "body",
                              kLfBodySize)}}},
       {{"elements", {lf_text("title", "Thank You", 840, 80, 200, "title", kLfTitleSize)}}}});
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", std::move(outline)},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(pages)}}}};
}


// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, BoxesTheHostDrawsWiderAreRefusedBeforeAnyDeckIsWritten) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const Json made = lf_request();
  if (HasFailure()) return;
  Json replies = Json::array({
      script::tool_call("p1", "ppt_preflight", {{"page_ir", made["page_ir"]}, {"expected_pages", 3}}),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", made}}),
  });
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"文本框需要调整"}));
  const oxv::testing::WideSubstituteFontconfig fonts;
  ASSERT_FALSE(fonts.env().empty()) << "this test needs a writable /dev/shm";
  oxv::testing::ScriptedDeckRun deck_run(home, replies, "tok-line-fit-refusal-E2E", {fonts.env()},
                                         std::chrono::seconds(300));
  const std::string session = deck_run.create_session(workspace);
  ASSERT_FALSE(session.empty());
  (void)deck_run.run(session, "帮我做一份 3 页的英文物流合作伙伴演示文稿");
  std::map<std::string, Json> results = deck_run.tool_results(session);
  const auto brief = [&](const char* id) { return oxv::json::compact(results[id]).substr(0, 3000); };

  // Measured in the substitute the host draws: the wide pages are refused with the lines they need.
  const Json& preflight = results["p1"];
  ASSERT_TRUE(preflight.is_object()) << brief("p1");
  EXPECT_EQ(preflight.value("status", ""), "needs_fix") << brief("p1");
  EXPECT_EQ(preflight["line_prediction"]["basis"], "host_measured") << brief("p1");
  EXPECT_NE(preflight["line_prediction"]["substitutes"].dump().find(kLfFace), std::string::npos) << brief("p1");
  std::set<int> refused;
  for (const Json& error : preflight["errors"])
    if (error.value("code", "") == "page_ir_text_capacity") refused.insert(error["page"].get<int>());
  EXPECT_TRUE(refused.contains(2)) << brief("p1");
  EXPECT_FALSE(refused.contains(3)) << brief("p1");
  EXPECT_NE(oxv::json::compact(results["c1"]).find("page_ir_text_capacity"), std::string::npos) << brief("c1");
  EXPECT_FALSE(fs::exists(workspace / "deck.pptx"));
}

}  // namespace
