// The skills market commands through `oxvantis --headless`: the catalog from a loopback manifest server
// ("remote") and without it ("offline"), a skill made by skill_create listed by both and by the skill
// registry, installs refused before any request, uninstall, and the refusals of bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/json.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;

TEST(SkillMarketEndToEnd, CatalogCreateInstallUninstall) {
  std::atomic<int> requests{0};
  auto server = std::make_unique<oxv::testing::LoopbackServer>(
      [&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& conn) {
        ++requests;
        conn.write(oxv::testing::http_reply(
            200, "application/json",
            R"({"version":3,"skills":[{"id":"market-pdf","name":"PDF","category":"docs","summary":"s","version":"1.0.0","origin":"market"}]})"));
      });
  oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{
      .env = {"OXVANTIS_SKILLS_MANIFEST_URL=" + server->url("/downloads/oxvantis-bundles/skills/skills-manifest.json")}});

  const Json created = app.ok("skill_create", {{"name", "Meeting Notes"}, {"summary", "Takes notes"}, {"instructions", "Write notes."}});
  const fsys::path version_dir = app.home().app_home() / "market" / "skill_pack" / "meeting-notes" / "0.1.0";
  EXPECT_EQ(created, Json({{"skill_id", "meeting-notes"}, {"path", version_dir.string()}}));

  const Json remote = app.ok("skills_catalog");
  EXPECT_EQ(remote["source"], "remote");
  EXPECT_EQ(requests.load(), 1);
  // The empty allowlist lists no manifest entry; the user's own skill is a local row.
  ASSERT_EQ(remote["skills"].size(), 1u);
  EXPECT_EQ(remote["skills"][0]["id"], "meeting-notes");
  EXPECT_EQ(remote["skills"][0]["summary"], "Takes notes");
  EXPECT_EQ(remote["skills"][0]["installed_version"], "0.1.0");

  server->stop();
  const Json offline = app.ok("skills_catalog");
  EXPECT_EQ(offline["source"], "offline");
  EXPECT_EQ(offline["skills"], remote["skills"]);

  const Json registry = app.ok("skill_registry_list");
  ASSERT_TRUE(registry["entries"].contains("meeting-notes")) << registry.dump();
  EXPECT_EQ(registry["entries"]["meeting-notes"]["manifest"]["description"], "Takes notes");

  EXPECT_EQ(app.err("skill_install", {{"skillId", "market-pdf"}}), "skill_not_found");
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(app.err("skill_install", {{"skillId", "Market"}}), "invalid_skill_id");
  EXPECT_EQ(app.err("skill_create", {{"name", "Meeting-notes!"}, {"summary", ""}, {"instructions", "x"}}), "skill_exists");
  EXPECT_EQ(app.err("skill_create", {{"name", "Other"}, {"summary", ""}, {"instructions", "  \n"}}), "empty_instructions");
  EXPECT_EQ(app.err("skill_uninstall", {{"skillId", "../meeting-notes"}}), "invalid_skill_id");

  EXPECT_TRUE(app.ok("skill_uninstall", {{"skillId", "meeting-notes"}}).is_null());
  EXPECT_FALSE(fsys::exists(version_dir.parent_path()));
  EXPECT_EQ(app.ok("skills_catalog")["skills"], Json::array());
  EXPECT_FALSE(app.ok("skill_registry_list")["entries"].contains("meeting-notes"));
  EXPECT_TRUE(app.ok("skill_uninstall", {{"skillId", "meeting-notes"}}).is_null());
}

// A skill folder without its active version (copied in by hand, or left by a change that stopped part
// way) does not stop the program: it starts, the catalog lists the skill for repair, and removing it is
// that repair.
TEST(SkillMarketEndToEnd, SkillFolderWithoutItsActiveVersionIsListedForRepair) {
  oxv::testing::TempHome home;
  const fsys::path skill = home.app_home() / "market" / "skill_pack" / "hand-copied";
  oxv::testing::write_file(skill / "1.0" / "SKILL.md", "---\nname: hand-copied\ndescription: d\n---\nBody.\n");
  oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{.home = &home});
  const Json catalog = app.ok("skills_catalog");
  ASSERT_EQ(catalog["skills"].size(), 1u) << catalog.dump();
  EXPECT_EQ(catalog["skills"][0]["id"], "hand-copied");
  EXPECT_EQ(catalog["skills"][0]["status"], "needs_repair");
  EXPECT_EQ(catalog["skills"][0]["repair"], "remove");
  // Not a market module either.
  EXPECT_EQ(app.ok("module_health").dump().find("hand-copied"), std::string::npos);
  EXPECT_TRUE(app.ok("skill_uninstall", {{"skillId", "hand-copied"}}).is_null());
  EXPECT_FALSE(fsys::exists(skill));
  EXPECT_EQ(app.ok("skills_catalog")["skills"], Json::array());
}

}  // namespace
