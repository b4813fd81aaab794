// web_research and web_render through `oxvantis --headless` and the model's own tool calls on the
// loopback research site (the stand-in render worker in place of the browser): a workspace whose
// ".oxvantis/research" a command made a link to a user folder or to the application home's office
// folder, and a run of researches and renders while ".oxvantis" and ".oxvantis/research" are swapped with
// links to the user's folder. Each call into a link is refused by name, the run goes on, and nothing
// outside the workspace changes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>

#include "support/render_standin.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/research_site.h"
#include "support/test_files.h"
#include "support/web_tool_run.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

constexpr const char* kWweRefusal = "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：";

std::vector<std::string> wwe_worker_env() {
  return {"OXVANTIS_PLAYWRIGHT_WORKER=" + oxv::testing::render_standin_worker("shots")};
}

Json wwe_research(const oxv::testing::ResearchSite& site) {
  return {{"url", site.site("/")}, {"render_mode", "static"}, {"max_pages", 2}};
}

// Whether anything of a research or a render reached a folder of the program's own.
bool wwe_research_traces(const fs::path& folder) {
  static const std::regex kRunFolder(R"((^|/)\d{13}-[0-9a-f]{10}(/|$))");
  for (const auto& [path, kind] : oxv::testing::tree(folder)) {
    if (path.find("browser-direct") != std::string::npos || path.find("research-manifest.json") != std::string::npos ||
        path.find("research-brief.md") != std::string::npos || std::regex_search(path, kRunFolder))
      return true;
  }
  return false;
}

TEST(WebWritersBeneathEndToEnd, ResearchFolderLinkedOutsideIsRefusedByName) {
  oxv::testing::ResearchSite site;
  for (const char* place : {"user", "home"}) {
    SCOPED_TRACE(place);
    oxv::testing::WebToolRun r({{"web_research", wwe_research(site)}, {"web_render", {{"url", site.site("/scripted")}}}},
                               site.allowed_hosts(), wwe_worker_env());
    const oxv::testing::OutsidePlaces places(r.home.root(), r.home.app_home());
    const fs::path office = r.home.app_home() / "office";
    const fs::path target = std::string_view(place) == "user" ? places.user / "dir" : office;
    fs::create_directories(r.workspace / ".oxvantis");
    fs::create_directory_symlink(target, r.workspace / ".oxvantis" / "research");
    const auto before = places.stock();
    const auto results = r.run("请调研 " + site.site("/") + " 并渲染 " + site.site("/scripted"), 2);

    const fs::path ws = fs::canonical(r.workspace);
    const std::string root_tail = "（工作区根 " + ws.string() + "）";
    const std::string research = results.count("c0") ? results.at("c0") : "";
    EXPECT_NE(research.find(kWweRefusal + (ws / ".oxvantis" / "research").string() + "/"), std::string::npos) << research;
    EXPECT_NE(research.find(root_tail), std::string::npos) << research;
    const std::string render = results.count("c1") ? results.at("c1") : "";
    const fs::path render_dir = ws / ".oxvantis" / "research" / "browser-direct";
    EXPECT_NE(render.find("web-render-dir: " + std::string(kWweRefusal) + render_dir.string() + "/c1-"), std::string::npos)
        << render;
    EXPECT_EQ(places.stock(), before);
    EXPECT_FALSE(wwe_research_traces(target)) << oxv::testing::tree(target).size();
  }
}

TEST(WebWritersBeneathEndToEnd, FoldersSwappedDuringAResearchRunNeverLeadOutside) {
  oxv::testing::ResearchSite site;
  std::vector<std::pair<std::string, Json>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back("web_research", wwe_research(site));
    calls.emplace_back("web_render", Json{{"url", site.site("/scripted")}});
  }
  oxv::testing::WebToolRun r(calls, site.allowed_hosts(), wwe_worker_env());
  const oxv::testing::OutsidePlaces places(r.home.root(), r.home.app_home());
  fs::create_directories(r.workspace / ".oxvantis" / "research");
  for (const char* mirror : {"m0", "m1"}) oxv::testing::write_file(places.user / "dir" / mirror / "f.txt", "the user's");
  const auto before = places.stock();
  uint64_t swaps = 0;
  std::map<std::string, std::string> results;
  {
    oxv::testing::PathSwapper swapper({{r.workspace / ".oxvantis", places.user / "dir" / "m0"},
                                       {r.workspace / ".oxvantis" / "research", places.user / "dir" / "m1"}},
                                      std::chrono::milliseconds(3000));
    results = r.run("请调研 " + site.site("/") + " 并渲染 " + site.site("/scripted"), calls.size());
    swaps = swapper.stop();
  }
  EXPECT_GT(swaps, 0u);
  EXPECT_EQ(places.stock(), before);
  // Each call wrote inside the workspace, or was refused naming the path it met the link on.
  const fs::path ws = fs::canonical(r.workspace);
  for (const auto& [id, text] : results) {
    const auto value = Json::parse(text, nullptr, false);
    if (value.is_object() && value.contains("manifest_path")) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(value["manifest_path"].get<std::string>()))) << text.substr(0, 300);
      EXPECT_TRUE(value["manifest_path"].get<std::string>().starts_with((ws / ".oxvantis" / "research").string() + "/"));
    } else if (!(value.is_object() && value.contains("runtime"))) {
      EXPECT_NE(text.find(kWweRefusal + (ws / ".oxvantis" / "research").string()), std::string::npos) << id << ": " << text;
    }
  }
}

}  // namespace
