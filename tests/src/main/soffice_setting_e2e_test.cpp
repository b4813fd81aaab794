// A converter setting that names a program that is not there, through `oxvantis --headless`: the
// scripted gateway program plays the model (and the page reviewer, who passes the page), OXVANTIS_SOFFICE
// names a missing file, and the LibreOffice on PATH renders instead. The one-page deck is made and
// reviewed; the QA gate of "ppt_create" and the review both name the setting and the converter used,
// beside a renderer label that is unchanged.
#include <gtest/gtest.h>

#include <map>

#include "common/process.h"
#include "deck_render/render.h"
#include "support/render_tools.h"
#include "support/script_matrix.h"
#include "support/scripted_deck_run.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
using oxv::testing::script_matrix::box;
using oxv::testing::script_matrix::text;

// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, AMissingConverterSettingIsPassedOverAndTheReviewNamesIt) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  oxv::testing::TempHome home;
  const fs::path missing = home.root() / "no-office" / "soffice";
  const std::string soffice = fs::canonical(*oxv::process::find_in_path("soffice")).string();
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const Json request = {
      {"save_path", "deck.pptx"},
      {"outline", Json::array({{{"title", "季度回顾"}}})},
      {"page_ir",
       {{"schema", "oxvantis.page_ir.v1"},
        {"pages", Json::array({Json{{"elements", Json::array({text("title", "季度回顾", box(60, 40, 840, 70), "title", 32),
                                                              text("body", "收入增长，成本下降", box(60, 160, 840, 80), "body", 18)})}}})}}}};
  oxv::testing::ScriptedDeckRun deck(home, oxv::testing::make_and_review_replies("1", "deck.pptx", request, "整稿验收", 1),
                                     "tok-soffice-setting-e2e", {"OXVANTIS_SOFFICE=" + missing.string()});
  const std::string session = deck.create_session(workspace);
  ASSERT_FALSE(session.empty());

  const Json done = deck.run(session, "做一页季度回顾");
  std::map<std::string, Json> results = deck.tool_results(session);
  const std::string note =
      "转换器设置 OXVANTIS_SOFFICE 指向的 " + missing.string() + " 不存在，已跳过；改用转换器 soffice（" + soffice + "）";
  const Json& review = results["r1"];
  ASSERT_TRUE(review.is_object() && review.value("status", "") == "inspected")
      << review.dump().substr(0, 3000) << done.dump().substr(0, 2000);
  EXPECT_EQ(review.value("converter_setting_note", ""), note) << review.dump().substr(0, 3000);
  EXPECT_TRUE(review.value("renderer", "").starts_with("soffice + ")) << review["renderer"];
  const Json& gate = results["c1"]["qa_gate"];
  EXPECT_EQ(gate.value("converter_setting_note", ""), note) << results["c1"].dump().substr(0, 3000);
  oxv::testing::expect_deck_accepted(workspace, done);
}

}  // namespace
