// A link in place of the market folder (<app home>/market) or of the skill root below it: skills found
// through it are listed for repair, and no install, creation or removal writes or removes anything in
// the link's target; an install is refused before anything is fetched.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>

#include "common/crypto.h"
#include "common/json.h"
#include "common/settings.h"
#include "skills_market/paths.h"
#include "skills_market/skill_install.h"
#include "skills_market/skills_manifest.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;

constexpr std::array<std::string_view, 1> kLmrAllowlist = {"victim"};

// Every file below `folder` with its bytes, and every folder, links not followed.
std::map<std::string, std::string> lmr_snapshot(const fsys::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fsys::recursive_directory_iterator(folder); it != fsys::recursive_directory_iterator(); ++it) {
    const std::string rel = fsys::relative(it->path(), folder).string();
    out[rel] = it->is_directory() ? std::string("<dir>") : oxv::testing::read_file_or_missing(it->path());
  }
  return out;
}

TEST(LinkedMarketRoot, NothingIsWrittenOrRemovedThroughTheLink) {
  struct Case {
    std::string linked;   // below the app home
    std::string problem;  // the catalog's
    std::string what;     // the refusal's word for the folder
  } cases[] = {{"market", "market_root_linked", "market"}, {"market/skill_pack", "skill_root_linked", "skills"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    oxv::testing::TempHome home;
    oxv::settings::ScopedOverrides overrides;
    std::atomic<int> requests{0};
    oxv::testing::LoopbackServer manifest([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& conn) {
      ++requests;
      conn.write(oxv::testing::http_reply(404, "text/plain", "none"));
    });
    overrides.set("OXVANTIS_SKILLS_MANIFEST_URL", manifest.url("/downloads/oxvantis-bundles/skills/skills-manifest.json"));

    // A folder of the user's holding a folder of skill layout where the link puts the skill root.
    const fsys::path target = home.root() / "user-folder";
    const fsys::path skills = c.linked == "market" ? target / "skill_pack" : target;
    oxv::testing::write_file(skills / "victim" / ".active-version", "1.0\n");
    oxv::testing::write_file(skills / "victim" / "1.0" / "SKILL.md", "---\nname: victim\ndescription: d\n---\nmine\n");
    oxv::testing::write_file(skills / "victim" / "1.0" / "thesis.docx", "the user's own work");
    oxv::testing::write_file(target / "diary.txt", "private");
    const fsys::path link = home.app_home() / c.linked;
    fsys::create_directories(link.parent_path());
    fsys::create_directory_symlink(target, link);
    const auto before = lmr_snapshot(target);

    EXPECT_EQ(skills_market::linked_market_folder(), link);
    const Json rows = skills_market::skills_catalog_with_allowlist(kLmrAllowlist)->to_json()["skills"];
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["installed"], false);
    EXPECT_EQ(rows[0]["problem"], c.problem);
    EXPECT_EQ(rows[0]["repair"], "replace_link");
    EXPECT_FALSE(skills_market::active_skill_version_dir(skills_market::market_skill_root() / "victim"));

    const std::string tail = " is a link, not the " + c.what + " folder; nothing was ";
    const std::string advice = " (replace the link with a folder to manage skills there)";
    auto removed = skills_market::skill_uninstall("victim");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "failed to remove skill: " + link.string() + tail + "removed" + advice);
    auto created = skills_market::skill_create("Victim", "s", "instructions");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "failed to create skills dir: " + link.string() + tail + "written" + advice);
    const int fetched = requests.load();  // the catalog's
    auto installed = skills_market::install_listed_skill("victim", kLmrAllowlist);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), created.error());
    EXPECT_EQ(requests.load(), fetched);
    // An id that is not valid is still refused as such, and one the market does not offer as before.
    EXPECT_EQ(skills_market::skill_uninstall("../victim").error(), "invalid_skill_id");
    EXPECT_EQ(skills_market::skill_install("victim").error(), "skill_not_found");

    EXPECT_EQ(lmr_snapshot(target), before);
    EXPECT_TRUE(fsys::is_symlink(fsys::symlink_status(link)));

    // With the link replaced by a folder the same commands work again.
    fsys::remove(link);
    ASSERT_TRUE(skills_market::skill_create("Victim", "s", "instructions"));
    EXPECT_TRUE(skills_market::skill_uninstall("victim"));
    EXPECT_EQ(lmr_snapshot(target), before);
  }
}

}  // namespace
