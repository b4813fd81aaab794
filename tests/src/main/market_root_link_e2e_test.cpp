// `oxvantis --headless` with its market folder (<app home>/market) a link to a folder of the user's
// that holds a folder of skill layout: the program starts, lists that skill for repair only, refuses
// to remove, create or install skills through the link with a text naming it, and leaves the user's
// folder exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/json.h"
#include "support/headless.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;

std::map<std::string, std::string> mrl_snapshot(const fsys::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fsys::recursive_directory_iterator(folder); it != fsys::recursive_directory_iterator(); ++it) {
    const std::string rel = fsys::relative(it->path(), folder).string();
    out[rel] = it->is_directory() ? std::string("<dir>") : oxv::testing::read_file_or_missing(it->path());
  }
  return out;
}

TEST(MarketRootLinkEndToEnd, SkillCommandsRefuseAndTheTargetStaysIntact) {
  oxv::testing::TempHome home;
  const fsys::path target = home.root() / "Documents";
  const fsys::path skill = target / "skill_pack" / "victim";
  oxv::testing::write_file(skill / ".active-version", "1.0\n");
  oxv::testing::write_file(skill / "1.0" / "SKILL.md", "---\nname: victim\ndescription: d\n---\nBody.\n");
  oxv::testing::write_file(skill / "1.0" / "report.docx", "the user's own work");
  oxv::testing::write_file(target / "taxes.xlsx", "private");
  const fsys::path link = home.app_home() / "market";
  fsys::create_directories(home.app_home());
  fsys::create_directory_symlink(target, link);
  const auto before = mrl_snapshot(target);

  {
    oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{.home = &home});
    const Json catalog = app.ok("skills_catalog");
    ASSERT_EQ(catalog["skills"].size(), 1u) << catalog.dump();
    EXPECT_EQ(catalog["skills"][0]["id"], "victim");
    EXPECT_EQ(catalog["skills"][0]["installed"], false);
    EXPECT_EQ(catalog["skills"][0]["status"], "needs_repair");
    EXPECT_EQ(catalog["skills"][0]["problem"], "market_root_linked");
    EXPECT_EQ(catalog["skills"][0]["repair"], "replace_link");
    // The agent's skill registry does not take it for an installed skill either.
    EXPECT_FALSE(app.ok("skill_registry_list")["entries"].contains("victim"));

    const std::string refusal = link.string() + " is a link, not the market folder; nothing was ";
    const std::string advice = " (replace the link with a folder to manage skills there)";
    EXPECT_EQ(app.err("skill_uninstall", {{"skillId", "victim"}}), "failed to remove skill: " + refusal + "removed" + advice);
    EXPECT_EQ(app.err("skill_create", {{"name", "Notes"}, {"summary", "s"}, {"instructions", "Write."}}),
              "failed to create skills dir: " + refusal + "written" + advice);
    EXPECT_EQ(app.err("skill_install", {{"skillId", "victim"}}), "skill_not_found");
    EXPECT_EQ(mrl_snapshot(target), before);
    app.close_input();
    EXPECT_EQ(app.wait_exit().code, 0);
  }
  EXPECT_EQ(mrl_snapshot(target), before);
  EXPECT_TRUE(fsys::is_symlink(fsys::symlink_status(link)));
}

}  // namespace
