// The asset library through `oxvantis --headless` and the model's own calls (the scripted gateway
// program as the model): in one workspace a command made ".oxvantis/research" a link to a user folder,
// in another a link to a folder of the application home, each holding a research run with a manifest and
// a PNG; in a third the workspace's own run sits beside a run folder that links to another session's
// workspace. `asset_library_list` never lists the outside images, its warnings name the links, and the
// workspace's own run is listed. The inspection index, which `image_inspect` writes, is written in the
// third workspace and refused by name in a fourth whose ".oxvantis/assets" links to the user folder.
#include <gtest/gtest.h>

#include <set>

#include "common/crypto.h"
#include "common/fs.h"
#include "support/headless.h"
#include "support/image_files.h"
#include "support/outside_places.h"
#include "support/scripted_app.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

std::string alb_png(int seed) {
  return oxv::testing::png_of(oxv::testing::noise_pixels(40, 30, 3, static_cast<std::uint32_t>(seed)), 40, 30, 3);
}

// A run of acme.test whose one asset is named by each of `names`.
std::string alb_manifest(const std::vector<fs::path>& names) {
  Json assets = Json::array();
  for (const auto& name : names)
    assets.push_back({{"id", "img-" + std::to_string(assets.size())},
                      {"url", "https://acme.test/logo.png"},
                      {"local_path", name.string()},
                      {"source_page", "https://acme.test/"},
                      {"alt", "Acme logo"}});
  return oxv::json::compact(
      Json{{"schema_version", 2}, {"seed_url", "https://acme.test/"}, {"retrieved_at_epoch_ms", 50}, {"assets", assets}});
}

TEST(AssetLibraryBeneathEndToEnd, LinkedResearchFoldersAreNotListed) {
  oxv::testing::TempHome home;
  const fs::path root = *oxv::fs::canonical(home.root());
  const oxv::testing::OutsidePlaces places(root, home.app_home());
  const fs::path to_user = root / "ws-user", to_home = root / "ws-home", mixed = root / "ws-mixed";
  const fs::path research = fs::path(".oxvantis") / "research";

  // Each outside place holds a run whose image its manifest names as the workspaces would see it through
  // the link, and by its own path.
  std::set<std::string> outside_digests;
  int seed = 10;
  for (const auto& [suffix, place] : places.links()) {
    const fs::path run = place / "dir" / "research" / "run-out";
    const std::string png = alb_png(++seed);
    outside_digests.insert(oxv::crypto::sha256_hex(png));
    oxv::testing::write_file(run / "logo.png", png);
    oxv::testing::write_file(run / "research-manifest.json",
                             alb_manifest({run / "logo.png", to_user / research / "run-out" / "logo.png",
                                           to_home / research / "run-out" / "logo.png",
                                           mixed / research / "run-out" / "logo.png"}));
  }
  fs::create_directories(to_user / ".oxvantis");
  fs::create_directory_symlink(places.user / "dir" / "research", to_user / research);
  fs::create_directories(to_home / ".oxvantis");
  fs::create_directory_symlink(places.app_place / "dir" / "research", to_home / research);
  const std::string inside_png = alb_png(1);
  const fs::path inside = mixed / research / "run-in" / "images" / "logo.png";
  oxv::testing::write_file(inside, inside_png);
  oxv::testing::write_file(mixed / research / "run-in" / "research-manifest.json", alb_manifest({inside}));
  fs::create_directory_symlink(places.other_ws / "dir" / "research" / "run-out", mixed / research / "run-out");
  const fs::path to_index = root / "ws-index";
  oxv::testing::write_file(to_index / "cover.png", alb_png(2));
  oxv::testing::write_file(places.user / "dir" / "assets" / "inspection-index.json",
                           R"({"schema_version":1,"updated_at_epoch_ms":0,"assets":{}})");
  fs::create_directories(to_index / ".oxvantis");
  fs::create_directory_symlink(places.user / "dir" / "assets", to_index / ".oxvantis" / "assets");
  const auto before = places.stock();

  const Json list_call = script::tool_calls({{"asset_library_list", {{"include_history", true}}}}, "l");
  const auto inspect_call = [](const fs::path& path) {
    return script::tool_calls({{"image_inspect", {{"paths", {path.string()}}, {"objective", "封面"}}}}, "i");
  };
  Json vision = script::text_stream({R"([{"index":1,"asset_type":"logo","subject":"the Acme mark"}])"});
  vision["body_contains"] = "你是演示文稿图片资产审校员";
  const Json done_text = script::text_stream({"完成"});
  oxv::testing::ScriptedApp scripted(home, Json::array({list_call, done_text, list_call, done_text,
                                                       inspect_call(fs::relative(inside, mixed)), vision, list_call,
                                                       done_text, inspect_call("cover.png"), vision, done_text}));
  oxv::testing::HeadlessApp& app = scripted.app();

  // The tool results of one run of the model in a session of `workspace`.
  const auto tool_results = [&](const fs::path& workspace) {
    const std::string session_id =
        app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}}).value("id", "");
    const std::string run_id =
        app.ok("agent_run", {{"prompt", "整理素材"}, {"sessionId", session_id}, {"allowWeb", true}}).value("run_id", "");
    const Json done = app.done_approving(run_id);
    EXPECT_EQ(done["reply"], "完成") << done;
    return oxv::testing::session_tool_results(app, session_id);
  };
  const auto listing = [&](const fs::path& workspace) {
    const auto results = tool_results(workspace);
    return results.size() == 1 ? results[0] : Json(results);
  };
  const auto has_warning = [](const Json& listed, const std::string& text) {
    for (const auto& warning : listed.value("warnings", Json::array()))
      if (warning == text) return true;
    return false;
  };
  const auto listed_digests = [](const Json& listed) {
    std::set<std::string> out;
    for (const auto& asset : listed.value("assets", Json::array())) out.insert(asset.value("sha256", ""));
    return out;
  };

  for (const fs::path& workspace : {to_user, to_home}) {
    SCOPED_TRACE(workspace.string());
    const Json listed = listing(workspace);
    ASSERT_TRUE(listed.is_object()) << listed;
    EXPECT_EQ(listed["count"], 0) << listed;
    EXPECT_TRUE(has_warning(listed, "research run symlink ignored: " + (workspace / research).string())) << listed;
  }
  // The workspace's own image is inspected (the index written inside) and then listed with what the
  // inspection found.
  const auto mixed_results = tool_results(mixed);
  ASSERT_EQ(mixed_results.size(), 2u) << Json(mixed_results);
  EXPECT_EQ(mixed_results[0]["asset_library_updated"], 1) << mixed_results[0];
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mixed / ".oxvantis" / "assets" / "inspection-index.json")));
  const Json& listed = mixed_results[1];
  ASSERT_TRUE(listed.is_object()) << listed;
  ASSERT_EQ(listed["count"], 1) << listed;
  EXPECT_EQ(listed["assets"][0]["inspection"]["subject"], "the Acme mark") << listed;
  const auto digests = listed_digests(listed);
  EXPECT_TRUE(digests.contains(oxv::crypto::sha256_hex(inside_png))) << listed;
  for (const auto& digest : outside_digests) EXPECT_FALSE(digests.contains(digest)) << listed;
  for (const auto& asset : listed["assets"]) EXPECT_EQ(asset["path"], inside.string()) << asset;
  EXPECT_TRUE(has_warning(listed, "research run symlink ignored: " + (mixed / research / "run-out").string())) << listed;

  // The index whose folder links to the user's: refused by name, the user's index unchanged.
  const auto index_results = tool_results(to_index);
  ASSERT_EQ(index_results.size(), 1u) << Json(index_results);
  EXPECT_EQ(index_results[0]["asset_library_updated"], 0) << index_results[0];
  EXPECT_EQ(index_results[0]["asset_library_warning"],
            "asset inspection read: symlink ignored: " + (to_index / ".oxvantis" / "assets").string())
      << index_results[0];
  EXPECT_EQ(places.stock(), before);
}

}  // namespace
