// pptd_convert through `oxvantis --headless` and the model's own calls (the scripted gateway program as
// the model, every card approved): a workspace whose command planted links at the output's parent and at
// the output's name (to a user folder, the application home and another session's workspace), a FIFO
// and a socket, and then conversions of a small deck while the output's parent folder, and the folder
// above it, are swapped with links to the user's folder. Every planted shape is refused by name, every
// conversion publishes inside the workspace or says by name why it did not, and nothing outside changes.
#include <gtest/gtest.h>

#include <chrono>

#include "support/headless.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "../pptd/convert_fixture.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kPcbToken = "tok-pptd-convert-beneath-E2E";
constexpr const char* kPcbCatalogPath = "/api/oxvantis/model-catalog";

TEST(PptdConvertBeneathEndToEnd, PlantedAndSwappedParentsNeverLeadOutside) {
  oxv::testing::TempHome home;
  const fs::path root = fs::canonical(home.root());
  const fs::path ws = root / "ws";
  oxv::testing::OutsidePlaces places(root, home.app_home());
  pptd_convert_test::MiniSlide slide;
  slide.tree = pptd_convert_test::text_box("Title 1", 2, "<a:p><a:r><a:t>Hello</a:t></a:r></a:p>");
  oxv::testing::write_file(ws / "in.pptx", pptd_convert_test::zip_of(pptd_convert_test::mini_deck({slide})));
  fs::create_directories(ws / "dir" / "sub");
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
  constexpr int kSwapped = 8;
  std::vector<std::pair<std::string, Json>> first, swapped;
  for (const auto& [output, refusal] : planted) first.emplace_back("pptd_convert", convert(output));
  for (int i = 0; i < kSwapped; ++i) swapped.emplace_back("pptd_convert", convert("dir/sub/deck-" + std::to_string(i)));

  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kPcbCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
  const fs::path script_path = root / "script.json";
  oxv::testing::write_file(script_path, oxv::json::compact(Json{
                                            {"replies", Json::array({script::tool_calls(first, "p"), script::tool_calls(swapped, "s"),
                                                                     script::text_stream({"完成"})})}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, root / "requests.jsonl");
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = script::headless_env(gateway.base_url(),
                                     "http://127.0.0.1:" + std::to_string(catalog.port()) + kPcbCatalogPath, kPcbToken);
  oxv::testing::HeadlessApp app(options);
  const std::string session_id =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}}).value("id", "");
  uint64_t swaps = 0;
  Json done;
  {
    // The output's parent and the folder above it swapped for the whole run, a few seconds at most.
    oxv::testing::PathSwapper swapper(oxv::testing::swap_every_component(ws, ws / "dir" / "sub", places.user),
                                      std::chrono::milliseconds(3000));
    const std::string run_id = app.ok("agent_run", {{"prompt", "导入 in.pptx"}, {"sessionId", session_id}}).value("run_id", "");
    done = app.done_approving(run_id);
    swaps = swapper.stop();
  }
  EXPECT_EQ(done["reply"], "完成") << done;
  EXPECT_GT(swaps, 0u);

  const auto results = oxv::testing::session_tool_results(app, session_id);
  ASSERT_EQ(results.size(), first.size() + swapped.size());
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const std::string text = results[i].is_string() ? results[i].get<std::string>() : results[i].dump();
    EXPECT_NE(text.find(planted[i].second), std::string::npos) << planted[i].first << " -> " << text;
  }
  const std::string parent = (ws / "dir" / "sub").string() + "/";
  int published = 0;
  for (std::size_t i = planted.size(); i < results.size(); ++i) {
    const Json& result = results[i];
    if (result.is_object() && result["ok"] == true) {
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
      // Refused: by name.
      const std::string text = result.is_string() ? result.get<std::string>() : result.dump();
      EXPECT_TRUE(text.find("dir/sub/deck-") != std::string::npos || text.find(ws.string() + "/") != std::string::npos) << text;
    }
  }
  EXPECT_EQ(places.stock(), before) << published << " published";
}

}  // namespace
