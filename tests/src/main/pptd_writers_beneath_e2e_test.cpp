// pptd_convert, pptd_export and pptd_save through `oxvantis --headless` and the model's own calls (the
// scripted gateway program as the model, every card approved): a workspace whose command planted links
// at the output's parent and at the output's name (to a user folder, the application home and another
// session's workspace), a FIFO and a socket, and then conversions of a small deck, exports and saves of a
// project while the output's parent folder, and the folder above it, are swapped with links to the
// user's folder. Every planted shape is refused by name, every call writes inside the workspace or says
// by name why it did not, and nothing outside changes.
#include <gtest/gtest.h>

#include <chrono>

#include "pptd/import.h"
#include "pptd/project.h"
#include "support/headless.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/scripted_app.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "../pptd/convert_fixture.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

TEST(PptdWritersBeneathEndToEnd, PlantedAndSwappedParentsNeverLeadOutside) {
  oxv::testing::TempHome home;
  const fs::path root = fs::canonical(home.root());
  const fs::path ws = root / "ws";
  oxv::testing::OutsidePlaces places(root, home.app_home());
  pptd_convert_test::MiniSlide slide;
  slide.tree = pptd_convert_test::text_box("Title 1", 2, "<a:p><a:r><a:t>Hello</a:t></a:r></a:p>");
  oxv::testing::write_file(ws / "in.pptx", pptd_convert_test::zip_of(pptd_convert_test::mini_deck({slide})));
  fs::create_directories(ws / "dir" / "sub");
  // Converted projects: one the exports read (beside the swapped folders: the exports' publication is what
  // races), one below the swapped folders that the saves write in (the same deck: one revision).
  ASSERT_EQ(pptd::convert::convert_project(ws / "in.pptx", ws / "proj").value()["ok"], true);
  ASSERT_EQ(pptd::convert::convert_project(ws / "in.pptx", ws / "dir" / "sub" / "proj").value()["ok"], true);
  const std::string revision = pptd::load_deck(ws / "proj").value().revision;
  ASSERT_TRUE(places.plant_links(ws, "to"));
  ASSERT_TRUE(oxv::testing::OutsidePlaces::plant_special(ws / "out"));
  const auto before = places.stock();

  const auto convert = [](const std::string& output) { return Json{{"path", "in.pptx"}, {"output_dir", output}}; };
  const std::string escape = "路径超出工作区范围或经符号链接逃逸，已拒绝：";
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"to-user/deck", escape + "to-user/deck"},
      {"to-home/deck", escape + "to-home/deck"},
      {"to-other/deck", escape + "to-other/deck"},
      {"to-other", escape + "to-other"},
      {"out.fifo", "转换目标必须是尚不存在的新目录"},
      {"out.sock/deck", "Output parent must be a directory"},
  };
  const auto export_to = [&](const std::string& output) {
    return Json{{"path", "proj/presentation.pptd"}, {"output_path", output}, {"expected_revision", revision}};
  };
  const auto save_in = [](const std::string& base, const std::string& page) {
    return Json{{"basePath", base}, {"changes", Json::array({{{"path", page}, {"content", "elements: []\n"}}})}};
  };
  std::vector<std::tuple<std::string, Json, std::string>> planted_others = {
      {"pptd_export", export_to("to-user/out.pptx"), escape + "to-user/out.pptx"},
      {"pptd_export", export_to("to-home/out.pptx"), escape + "to-home/out.pptx"},
      {"pptd_save", save_in("to-other", "pages/new.page"), escape + "to-other"},
  };
  constexpr int kSwapped = 6;
  std::vector<std::pair<std::string, Json>> first, swapped;
  for (const auto& [output, refusal] : planted) first.emplace_back("pptd_convert", convert(output));
  for (const auto& [tool, args, refusal] : planted_others) first.emplace_back(tool, args);
  for (int i = 0; i < kSwapped; ++i) {
    const std::string n = std::to_string(i);
    swapped.emplace_back("pptd_convert", convert("dir/sub/deck-" + n));
    swapped.emplace_back("pptd_export", export_to("dir/sub/out-" + n + ".pptx"));
    swapped.emplace_back("pptd_save", save_in("dir/sub/proj", "pages/new-" + n + ".page"));
  }

  oxv::testing::ScriptedApp scripted(
      home, Json::array({script::tool_calls(first, "p"), script::tool_calls(swapped, "s"), script::text_stream({"完成"})}));
  oxv::testing::HeadlessApp& app = scripted.app();
  const std::string session_id =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}}).value("id", "");
  // The output's parent and the folder above it swapped for the whole run, a few seconds at most.
  const auto [done, swaps] = oxv::testing::turn_while_swapping(
      app, session_id, "导入 in.pptx", oxv::testing::swap_every_component(ws, ws / "dir" / "sub", places.user),
      std::chrono::milliseconds(3000));
  EXPECT_EQ(done["reply"], "完成") << done;
  EXPECT_GT(swaps, 0u);

  const auto results = oxv::testing::session_tool_results(app, session_id);
  ASSERT_EQ(results.size(), first.size() + swapped.size());
  std::vector<std::string> refusals;
  for (const auto& [output, refusal] : planted) refusals.push_back(refusal);
  for (const auto& [tool, args, refusal] : planted_others) refusals.push_back(refusal);
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const std::string text = results[i].is_string() ? results[i].get<std::string>() : results[i].dump();
    EXPECT_NE(text.find(refusals[i]), std::string::npos) << first[i].second << " -> " << text;
  }
  const std::string parent = (ws / "dir" / "sub").string() + "/";
  int published = 0;
  for (std::size_t i = refusals.size(); i < results.size(); ++i) {
    const Json& result = results[i];
    const std::string& tool = swapped[i - refusals.size()].first;
    if (result.is_object() && tool == "pptd_export") {
      // Exported inside, the source's bytes at the path the answer names.
      EXPECT_TRUE(result["output_path"].get<std::string>().starts_with(parent + "out-")) << result.dump();
      EXPECT_EQ(oxv::testing::read_file_or_missing(result["output_path"].get<std::string>()),
                oxv::testing::read_file(ws / "in.pptx"));
    } else if (result.is_object() && tool == "pptd_save") {
      // Saved inside; a file that failed is named with the reason.
      for (const auto& failure : result["failures"])
        EXPECT_TRUE(failure["path"].get<std::string>().starts_with(parent + "proj/")) << result.dump();
      if (result["saveState"] == "saved") ++published;
    } else if (result.is_object() && result["ok"] == true) {
      // Published inside: its report names the project's place, and the project is really there.
      const fs::path project(result["output_path"].get<std::string>());
      EXPECT_TRUE(project.string().starts_with(parent + "deck-")) << result["output_path"];
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(project / "presentation.pptd"))) << project;
      EXPECT_EQ(oxv::json::parse(oxv::testing::read_file_or_missing(project / "import-report.json")).value_or(Json())["ok"], true);
      ++published;
    } else if (result.is_object()) {
      // Failed after staging: the report stayed inside the workspace beside the target.
      EXPECT_TRUE(result["audit_path"].get<std::string>().starts_with(parent + ".pptd-import-")) << result.dump();
    } else {
      // Refused: by name, or with a fixed text of the writer (its project or folder was not found at its
      // name while the link was there).
      const std::string text = result.is_string() ? result.get<std::string>() : result.dump();
      EXPECT_TRUE(text.find("dir/sub/") != std::string::npos || text.find(ws.string() + "/") != std::string::npos ||
                  text.find("pages/new-") != std::string::npos || text.find("Cannot atomically publish") != std::string::npos ||
                  text.ends_with("pptd_save 的 basePath 必须是工作区内已存在的目录") ||
                  text.ends_with("PPTD basePath 必须是已存在的项目目录") ||
                  text.ends_with("PPTD 项目无法访问：No such file or directory"))
          << text;
    }
  }
  EXPECT_EQ(places.stock(), before) << published << " written";
}

}  // namespace
