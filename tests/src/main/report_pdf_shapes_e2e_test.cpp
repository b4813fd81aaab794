// What the agent reads of a PDF page it can cite: through `oxvantis --headless` with the scripted model,
// the agent's own `quillmark_read` pdf_read reads each small PDF made to show one way files store or show
// their text, and a second agent's `report_create` cites every line that read gave, and the whole page,
// on its page. Every one verifies there; a quote cited on another page, and words that stand nowhere in
// the file, are refused; and the read gives no noncharacter.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "support/headless.h"
#include "support/pdf_readings.h"
#include "support/pdf_shapes_fonts.h"
#include "support/pdf_shapes_layout.h"
#include "support/pdf_shapes_objects.h"
#include "support/pdf_shapes_pack.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using pdf_shapes::PdfShape;
using oxv::testing::report_page_claim;
using oxv::testing::report_spec_of;
namespace rs_script = oxv::testing::gateway_script;

// Every shape the readers' own tests build; the encrypted ones are made by qpdf in `folder`.
std::vector<PdfShape> rs_shapes(const fs::path& folder) {
  std::vector<PdfShape> shapes;
  for (auto&& group : {pdf_shapes::hyphen_shapes(), pdf_shapes::letter_shapes(), pdf_shapes::layout_shapes(),
                       pdf_shapes::font_shapes()}) {
    for (const PdfShape& shape : group) {
      // A string that one content stream begins and the next ends is outside the syntax (streams part
      // only between tokens): PDFium ends it with its stream, the other readers read on.
      if (shape.name != "content_split_string") shapes.push_back(shape);
    }
  }
  std::string error;
  const auto stored = pdf_shapes::stored_shapes(folder, error);
  EXPECT_TRUE(error.empty()) << error;
  shapes.insert(shapes.end(), stored.begin(), stored.end());
  return shapes;
}

// The lines of a page's text that hold a word.
std::vector<std::string> rs_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!oxv::text::trim(line).empty()) out.push_back(std::string(oxv::text::trim(line)));
  }
  return out;
}

TEST(ReportPdfShapesEndToEnd, EveryLineTheAgentsPdfReadShowsIsCitableOnItsPage) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome reading_home;
  const std::vector<PdfShape> shapes = rs_shapes(reading_home.root());
  ASSERT_FALSE(shapes.empty());

  // The first agent reads each file's page.
  const fs::path record = reading_home.root() / "requests.jsonl";
  std::vector<std::pair<std::string, Json>> reads;
  for (const PdfShape& shape : shapes) {
    reads.push_back({"quillmark_read", {{"action", "pdf_read"}, {"file", shape.name + ".pdf"}, {"page", shape.page}}});
  }
  const Json replies = Json::array({rs_script::tool_calls(reads, "r"), rs_script::text_stream({"读完了"})});
  oxv::testing::QuillmarkAgentRun reader(reading_home, replies, record);
  for (const PdfShape& shape : shapes) oxv::testing::write_file(reader.ws / (shape.name + ".pdf"), shape.bytes);
  ASSERT_EQ(reader.run("读这些 PDF", oxv::testing::QuillmarkSessionAccess::kRead)["reply"], "读完了");
  const auto results = oxv::testing::recorded_tool_results(record, 1);

  // The second agent cites every line of those readings on its page, each line once more on a page it
  // is not on where the file has another page, and each shape's false quote.
  Json sources = Json::object();
  Json right = Json::array();
  Json wrong = Json::array();
  std::size_t lines = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const PdfShape& shape = shapes[i];
    const std::string call = "r" + std::to_string(i);
    ASSERT_TRUE(results.contains(call)) << shape.name;
    const Json read = Json::parse(results.at(call));
    ASSERT_EQ(read.value("ok", false), true) << shape.name << ": " << read;
    const std::string text = read["pages"][0].value("text", "");
    EXPECT_FALSE(oxv::testing::has_noncharacter(text)) << shape.name << ": " << text;
    EXPECT_NE(oxv::testing::spaced_words(text).find(oxv::testing::spaced_words(shape.true_quote)), std::string::npos)
        << shape.name << " reads: " << text;
    sources[shape.name]["path"] = shape.name + ".pdf";
    std::size_t n = 0;
    for (const std::string& line : rs_lines(text)) {
      right.push_back(report_page_claim(shape.name + "-" + std::to_string(++n), shape.name, shape.page, line));
      ++lines;
    }
    // The whole page as one quote: both readers give its lines in one order.
    right.push_back(report_page_claim(shape.name + "-page", shape.name, shape.page, text));
    ++lines;
    wrong.push_back(report_page_claim(shape.name + "-false", shape.name, shape.page, shape.false_quote));
    const std::size_t pages = read.value("page_count", 1);
    if (pages > 1) {
      wrong.push_back(report_page_claim(shape.name + "-moved", shape.name, shape.page % pages + 1, shape.true_quote));
    }
  }
  ASSERT_GE(lines, shapes.size());

  oxv::testing::TempHome citing_home;
  const Json citing = Json::array({rs_script::tool_calls({{"report_create", {{"spec", report_spec_of("引文核对", sources, right)}}},
                                                          {"report_create", {{"spec", report_spec_of("引文核对", sources, wrong)},
                                                                             {"output", {{"name", "wrong"}}}}}},
                                                         "c"),
                                   rs_script::text_stream({"已核对"})});
  const fs::path citing_record = citing_home.root() / "requests.jsonl";
  oxv::testing::QuillmarkAgentRun citer(citing_home, citing, citing_record);
  for (const PdfShape& shape : shapes) oxv::testing::write_file(citer.ws / (shape.name + ".pdf"), shape.bytes);
  ASSERT_EQ(citer.run("按引文写报告")["reply"], "已核对");
  const auto cited = oxv::testing::session_tool_results(*citer.app, citer.session_id);
  ASSERT_EQ(cited.size(), 2u);
  ASSERT_TRUE(cited[0].is_object()) << cited[0];
  EXPECT_EQ(cited[0]["verified_claims"], lines) << cited[0];
  EXPECT_EQ(cited[0]["total_claims"], lines);
  ASSERT_TRUE(cited[1].is_string()) << cited[1];
  EXPECT_NE(cited[1].get<std::string>().find("report_locator_verification_failed: " + std::to_string(wrong.size()) + " 条"),
            std::string::npos)
      << cited[1];
  EXPECT_FALSE(fs::exists(citer.ws / "reports" / "wrong.md"));
}

}  // namespace
