// A new deck right the first time, through `oxvantis --headless`, signed in, write allowed, the scripted
// gateway program as the model and the page reviewer, this machine's LibreOffice: requests as a model
// writes them (an agenda the engine's own line estimate fits exactly, a bilingual board, long Chinese
// text, a table and four chart kinds between cover and closing), of 3 and of 15 pages, under the default
// "required" QA policy. The agent's ppt_create sizes the boxes by the host's measured lines (its
// result says so), the first version's review finds no text outside its box, one version is made and
// the model is shown one page image per page; the deck is accepted.
#include <gtest/gtest.h>

#include <fstream>

#include "support/honest_deck_requests.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

// The page images the review batches sent to the model: the image parts of their messages.
std::size_t fv_review_images(const fs::path& requests) {
  std::ifstream in(requests);
  std::size_t images = 0;
  for (std::string line; std::getline(in, line);) {
    const Json record = oxv::json::parse(line).value_or(Json());
    const std::string body = record.is_object() ? record.value("body", "") : "";
    if (body.find("这是第 ") == std::string::npos) continue;
    const Json request = oxv::json::parse(body).value_or(Json());
    for (const Json& message : request.value("messages", Json::array()))
      if (message.contains("content") && message["content"].is_array())
        for (const Json& part : message["content"]) images += part.is_object() && part.value("type", "") == "image_url";
  }
  return images;
}

// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, AnHonestNewDeckPassesItsFirstReview) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  for (const int pages : {3, 15}) {
    SCOPED_TRACE(std::to_string(pages) + " pages");
    oxv::testing::TempHome home;
    const fs::path ws = home.root() / "ws";
    fs::create_directories(ws);
    const Json request = oxv::testing::honest_deck_request(pages, "deck.pptx");
    oxv::testing::ScriptedDeckRun run(home, oxv::testing::make_and_review_replies("1", "deck.pptx", request, "整稿验收", 4),
                                      "tok-first-version-E2E", {}, std::chrono::seconds(500));
    const std::string session = run.create_session(ws);
    ASSERT_FALSE(session.empty());
    const Json done = run.run(session, "做一份 " + std::to_string(pages) + " 页的年度经营汇报，并逐页检查");
    auto results = run.tool_results(session);
    const auto brief = [&](const char* id) { return oxv::json::compact(results[id]).substr(0, 3000); };

    ASSERT_TRUE(results["c1"].is_object() && results["c1"].value("ok", false)) << brief("c1");
    EXPECT_EQ(results["c1"]["line_prediction"]["basis"], "host_measured") << brief("c1");
    const Json& review = results["r1"];
    ASSERT_EQ(review.value("status", ""), "inspected") << brief("r1");
    EXPECT_EQ(oxv::json::compact(review).find("text_outside_box"), std::string::npos) << brief("r1");
    EXPECT_EQ(review.value("qa_accepted", false), true) << brief("r1");
    EXPECT_EQ(fv_review_images(home.root() / "requests.jsonl"), std::size_t(pages));
    oxv::testing::expect_deck_accepted(ws, done);
  }
}

}  // namespace
