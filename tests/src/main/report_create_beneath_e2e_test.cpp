// report_create through `oxvantis --headless` and the model's own calls (the scripted gateway program as
// the model, every card approved): output folders a command planted as links to a user folder, to the
// application home and to another session's workspace are refused by name, and then a run of reports
// over a PNG source is written while the output folder and the three report files are swapped with links
// to the user's folder. Nothing outside the workspace changes, no outside bytes are registered, and every
// call that did not write its report says which path it refused.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/crypto.h"
#include "support/headless.h"
#include "support/image_files.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/scripted_app.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace report_create_beneath_e2e_test {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kRcbeVictim = "VICTIM: the user's own report";
constexpr const char* kRcbeLinkRefusal = "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：";
const char* const kRcbeNames[] = {"report.md", "report.docx", "report.manifest.json"};

std::string rcbe_text(const Json& result) { return result.is_string() ? result.get<std::string>() : result.dump(); }

TEST(ReportCreateBeneathEndToEnd, PlantedAndSwappedOutputFoldersNeverLeadOutside) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  const oxv::testing::OutsidePlaces places(home.root(), home.app_home());
  for (const fs::path& place : {places.user, places.app_place, places.other_ws})
    for (const char* name : kRcbeNames) {
      oxv::testing::write_file(place / "dir" / name, kRcbeVictim);
      oxv::testing::write_file(place / "dir" / "reports" / name, kRcbeVictim);
    }
  const std::string png = oxv::testing::png_of(oxv::testing::pattern_pixels(64, 48, 3), 64, 48, 3);
  oxv::testing::write_file(ws / "docs" / "chart.png", png);
  for (const char* name : kRcbeNames) oxv::testing::write_file(ws / "reports" / name, "an earlier report");
  ASSERT_TRUE(places.plant_links(ws, "linked"));
  const auto before = places.stock();

  const Json spec = {{"title", "图表简报"},
                     {"sources", {{"img", {{"path", "docs/chart.png"}}}}},
                     {"sections", {{{"id", "s1"}, {"heading", "概况"}, {"claims", {"c1"}}}}},
                     {"claims", {{{"id", "c1"}, {"section", "s1"}, {"statement", "图为 64×48"}, {"source", "img"},
                                  {"locator", {{"kind", "image"}, {"width", 64}, {"height", 48}}}}}}};
  const std::vector<std::pair<std::string, fs::path>> planted = {
      {"linked-user", ws / "linked-user"}, {"linked-home/sub", ws / "linked-home" / "sub"},
      {"linked-other", ws / "linked-other"}};
  std::vector<std::pair<std::string, Json>> first, swapped;
  for (const auto& [dir, refused] : planted) first.emplace_back("report_create", Json{{"spec", spec}, {"output", {{"dir", dir}}}});
  for (int i = 0; i < 10; ++i) swapped.emplace_back("report_create", Json{{"spec", spec}});

  oxv::testing::ScriptedApp scripted(
      home, Json::array({script::tool_calls(first, "p"), script::tool_calls(swapped, "s"), script::text_stream({"完成"})}));
  oxv::testing::HeadlessApp& app = scripted.app();
  const Json session = app.ok("office_session_create",
                              {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}, {"allowBash", false}});
  const std::string session_id = session.value("id", "");
  // The output folder and the three files swapped with links to the same names in the user's folder
  // for the whole run, three seconds at most.
  std::vector<oxv::testing::SwapPair> pairs;
  for (const char* name : kRcbeNames)
    for (auto& pair : oxv::testing::swap_every_component(ws, ws / "reports" / name, places.user / "dir")) {
      bool known = false;
      for (const auto& seen : pairs) known = known || seen.entry == pair.entry;
      if (!known) pairs.push_back(pair);
    }
  const auto [done, swaps] =
      oxv::testing::turn_while_swapping(app, session_id, "写报告", std::move(pairs), std::chrono::milliseconds(3000));
  EXPECT_EQ(done["reply"], "完成") << done;
  EXPECT_GT(swaps, 0u);

  const auto results = oxv::testing::session_tool_results(app, session_id);
  ASSERT_EQ(results.size(), first.size() + swapped.size());
  const std::string root_note = "（工作区根 " + ws.string() + "）";
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const std::string text = rcbe_text(results[i]);
    EXPECT_NE(text.find(kRcbeLinkRefusal + planted[i].second.string() + root_note), std::string::npos)
        << planted[i].first << " -> " << text;
  }
  // A swapped call wrote its report inside, or was refused naming the path it met swapped.
  int written = 0;
  for (std::size_t i = planted.size(); i < results.size(); ++i) {
    const Json& result = results[i];
    if (result.is_object() && result.value("ok", false)) {
      ++written;
      continue;
    }
    const std::string text = rcbe_text(result);
    const bool named = (text.find(kRcbeLinkRefusal + (ws / "reports").string()) != std::string::npos &&
                        text.find(root_note) != std::string::npos) ||
                       text.find("artifact path meets a symbolic link or a swapped folder: reports/") != std::string::npos;
    EXPECT_TRUE(named) << text;
  }
  EXPECT_EQ(places.stock(), before) << written << " written";
  EXPECT_EQ(oxv::testing::read_file(ws / "docs" / "chart.png"), png);

  // What was registered is the workspace's report files, never bytes from outside.
  const Json records = app.ok("artifact_list", {{"projectId", session["project_id"]}, {"sessionId", session_id}});
  const std::set<std::string> names = {"reports/report.md", "reports/report.docx", "reports/report.manifest.json"};
  for (const Json& record : records) {
    EXPECT_TRUE(names.contains(record["location"]["path"].get<std::string>())) << record;
    EXPECT_NE(record["sha256"], oxv::crypto::sha256_hex(kRcbeVictim)) << record;
  }
}

}  // namespace report_create_beneath_e2e_test
