// A new deck's text in its own direction and language, through `oxvantis --headless`, signed in, write
// allowed, the scripted gateway program as the model: the agent's own office_job ppt_create writes a
// deck whose pages are Hebrew (with Latin words and digits), Arabic, Persian, English and Chinese. Each
// right-to-left paragraph is written right-to-left and laid out from the right, each stretch of a script
// a run of its own language (Latin words en-US, Chinese zh-CN, digits their paragraph's), right-to-left
// runs with a complex-script face.
// The host's drawing of such pages is checked by the deck render tests; here the converter refuses, so
// the deck is written without a render (best effort).
#include <gtest/gtest.h>

#include <regex>

#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kTdToken = "tok-deck-text-direction-E2E-1";
constexpr const char* kTdCatalogPath = "/api/oxvantis/model-catalog";

struct TdPage {
  std::string title;
  std::string body;
  std::string lang;  // of the body's runs
  bool rtl;
};

std::vector<TdPage> td_pages() {
  return {
      {"השקת אפליקציה", "• השקת אפליקציה חדשה • Shuk Plus 2025\n• צמיחה של 18% ברבעון", "he-IL", true},
      {"خطة المبيعات", "• نمو المبيعات 18٪ في الربع الثالث\n• أسواق جديدة في الخليج", "ar-SA", true},
      {"برنامه فروش پاییز", "• رشد فروش ۱۸٪ در فصل سوم\n• بازارهای تازه در منطقه", "fa-IR", true},
      {"Quarterly review", "• Revenue up 18%\n• Two new markets", "en-US", false},
      {"季度回顾", "• 收入增长 18%\n• 新增两个市场", "zh-CN", false},
  };
}

Json td_text(const std::string& id, const std::string& text, double y, double h, int size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", h}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", size}, {"color", "#1F2937"}}}};
}

Json td_create() {
  Json outline = Json::array(), pages = Json::array();
  for (const auto& page : td_pages()) {
    outline.push_back({{"page_type", "content"}, {"title", page.title}});
    pages.push_back({{"elements", Json::array({td_text("title", page.title, 40, 72, 32), td_text("body", page.body, 140, 200, 20)})}});
  }
  return {{"action", "ppt_create"},
          {"params", {{"qa_policy", "best_effort"}, {"save_path", "deck.pptx"}, {"outline", outline},
                      {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}}}};
}

// The paragraph that holds the run whose text begins with `text`: its a:pPr and its runs' a:rPr.
struct TdRun {
  std::string rpr, text;
};
struct TdParagraph {
  std::string ppr;
  std::vector<TdRun> runs;
  std::string text;  // the runs' texts, a line feed for each break
};

// The paragraph whose first run starts the way `text` does.
TdParagraph td_paragraph(const std::string& slide, const std::string& text) {
  TdParagraph out;
  const std::string head = text.substr(0, text.find(' ', 4));
  const auto at = slide.find("<a:t>" + head);
  if (at == std::string::npos) return out;
  const auto start = slide.rfind("<a:p>", at);
  const auto end = slide.find("</a:p>", at);
  if (start == std::string::npos || end == std::string::npos) return out;
  const std::string p = slide.substr(start, end - start);
  std::smatch m;
  if (std::regex_search(p, m, std::regex("<a:pPr[^>]*>"))) out.ppr = m.str();
  static const std::regex run("(<a:br/>)|<a:r>(<a:rPr[^>]*>.*?</a:rPr>)<a:t>([^<]*)</a:t></a:r>");
  for (auto it = std::sregex_iterator(p.begin(), p.end(), run); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      out.text += '\n';
      continue;
    }
    out.runs.push_back({(*it)[2].str(), (*it)[3].str()});
    out.text += (*it)[3].str();
  }
  return out;
}

TEST(DeckTextDirectionEndToEnd, RightToLeftTextIsWrittenFromTheRightAndEveryRunInItsLanguage) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kTdCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
  const fs::path script_path = home.root() / "script.json";
  Json answer = script::text_stream({"写好了"});
  answer["times"] = 6;
  const Json replies = Json::array({script::tool_call("c1", "office_job", td_create()), answer});
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path,
                                               home.root() / "requests.jsonl");
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = script::headless_env(gateway.base_url(), "http://127.0.0.1:" + std::to_string(catalog.port()) + kTdCatalogPath,
                                     kTdToken);
  options.env.push_back(oxv::testing::kRefusingOfficeSetting);
  oxv::testing::HeadlessApp app(options);
  const std::string session_id =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}, {"allowBash", false}})
          .value("id", "");
  const std::string run_id =
      app.ok("agent_run", {{"prompt", "做一份多语言的汇报"}, {"sessionId", session_id}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  // The run ends at its delivery gate (the deck was never read back or rendered); the deck is written.
  const Json done = app.done_approving(run_id, app.continuing_checkpoints(run_id, session_id));
  ASSERT_TRUE(fs::exists(ws / "deck.pptx")) << done.dump().substr(0, 1500);

  const auto pages = td_pages();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    SCOPED_TRACE(page.title);
    const std::string slide = oxv::testing::zip_part(ws / "deck.pptx", "ppt/slides/slide" + std::to_string(i + 1) + ".xml");
    ASSERT_FALSE(slide.empty());
    // The body's lines, each run in its own language: the Latin words en-US, every other run (digits
    // and signs included) the page's; right to left runs with a complex-script face.
    const TdParagraph body = td_paragraph(slide, page.body);
    EXPECT_EQ(body.text, page.body) << slide.substr(0, 4000);
    EXPECT_EQ(body.ppr.find(R"(rtl="1")") != std::string::npos, page.rtl) << body.ppr;
    EXPECT_NE(body.ppr.find(page.rtl ? R"(algn="r")" : R"(algn="l")"), std::string::npos) << body.ppr;
    for (const auto& run : body.runs) {
      SCOPED_TRACE(run.text);
      const bool latin = std::regex_search(run.text, std::regex("[A-Za-z]"));
      EXPECT_NE(run.rpr.find("lang=\"" + (latin ? std::string("en-US") : page.lang) + "\""), std::string::npos) << run.rpr;
      EXPECT_EQ(run.rpr.find("<a:cs ") != std::string::npos, page.rtl && !latin) << run.rpr;
    }
    // The Hebrew face has no digits: the Hebrew page's numbers are drawn in the Latin one.
    if (page.lang == "he-IL") {
      for (const auto& run : body.runs) {
        if (run.text == "18%" || run.text == "2025") {
          EXPECT_NE(run.rpr.find(R"(<a:cs typeface="Arial"/>)"), std::string::npos) << run.rpr;
        }
      }
    }
    const TdParagraph title = td_paragraph(slide, page.title);
    ASSERT_FALSE(title.runs.empty());
    EXPECT_NE(title.runs.front().rpr.find("lang=\"" + page.lang + "\""), std::string::npos) << title.runs.front().rpr;
  }
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
