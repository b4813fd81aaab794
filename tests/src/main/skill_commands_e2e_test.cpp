// The skill registry commands through `oxvantis --headless`: the builtin pack found among the program's
// resources, workspace skills layered over it, the user's switch file (also a damaged one) and
// recommendations for files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "common/json.h"
#include "support/headless.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

// Runs the skill commands in a headless program with its own home folder and checks both the
// returned JSON and the switch file on disk. A listing starts from the builtin pack, lets a
// workspace's .oxvantis/skills folder override entries of the same id, and applies the user's
// switches to decide what is enabled. Recommendations match file names to skills and report each
// skill's layer and enabled state. skc_write prepares the input files, creating parent folders
// first and writing in binary so that line ends stay as given.
void skc_write(const fsys::path& file, const std::string& text) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(SkillCommandsEndToEnd, RegistryLayersAndErrors) {
  HeadlessApp app;
  const fsys::path ws = app.home().root() / "ws";
  skc_write(ws / ".oxvantis" / "skills" / "pdf-tools" / "SKILL.md",
            "---\nname: pdf-tools\ndescription: my own pdf guide\n---\nbody");
  // Has no description, so it ends up in the errors list once the workspace is named, without
  // failing the command or hiding the valid skill beside it.
  skc_write(ws / ".oxvantis" / "skills" / "bad" / "SKILL.md", "---\nname: bad\n---\n");

  Json plain = app.ok("skill_registry_list");
  ASSERT_EQ(plain["entries"].size(), 21u) << plain.dump();
  EXPECT_EQ(plain["errors"], Json::array());
  const Json& pdf = plain["entries"]["pdf-tools"];
  EXPECT_EQ(pdf["layer"], "builtin");
  // The pack is found among the program's resources, never seeded into the home.
  EXPECT_TRUE(pdf["path"].get<std::string>().ends_with("resources/skills-pack/skills/pdf-tools/SKILL.md"));
  EXPECT_FALSE(fsys::exists(app.home().app_home() / "builtin-skills-seed"));
  EXPECT_EQ(pdf["enabled"], true);
  // This skill is off although no switch file exists, so not every builtin skill starts enabled.
  EXPECT_EQ(plain["entries"]["evs"]["enabled"], false);
  // A workspace of blanks counts as no workspace, giving the identical listing.
  EXPECT_EQ(app.ok("skill_registry_list", {{"workspace", "   "}}), plain);

  Json with_ws = app.ok("skill_registry_list", {{"workspace", ws.string()}});
  const Json& mine = with_ws["entries"]["pdf-tools"];
  EXPECT_EQ(mine["layer"], "workspace");
  EXPECT_EQ(mine["manifest"]["description"], "my own pdf guide");
  // The overridden entry is not lost: it is kept as a pair of layer and path, here pointing at the
  // builtin file listed before.
  ASSERT_EQ(mine["shadows"].size(), 1u);
  EXPECT_EQ(mine["shadows"][0][0], "builtin");
  EXPECT_EQ(mine["shadows"][0][1], pdf["path"]);
  ASSERT_EQ(with_ws["errors"].size(), 1u);
  EXPECT_EQ(with_ws["errors"][0]["error"], "description required");
}

TEST(SkillCommandsEndToEnd, SwitchesAreStoredAndApplied) {
  HeadlessApp app;
  const fsys::path state = app.home().app_home() / "skills-state.json";
  fsys::create_directories(state.parent_path());
  skc_write(state, "{ damaged");

  // A damaged file counts as empty and is replaced whole by the next switch.
  EXPECT_EQ(app.ok("skill_registry_list")["entries"]["docx-word"]["enabled"], true);
  // The id is trimmed before it is stored: " evs " is written as "evs", otherwise the switch would
  // not match the skill.
  EXPECT_TRUE(app.ok("skill_set_enabled", {{"skillId", " evs "}, {"enabled", true}}).is_null());
  EXPECT_TRUE(app.ok("skill_set_enabled", {{"skillId", "docx-word"}, {"enabled", false}}).is_null());
  // An id that no skill has is accepted and stored as well.
  EXPECT_TRUE(app.ok("skill_set_enabled", {{"skillId", "no-such-skill"}, {"enabled", true}}).is_null());
  EXPECT_EQ(*oxv::fs::read_file(state),
            "{\n  \"disabled\": [\n    \"docx-word\"\n  ],\n  \"enabled\": [\n    \"evs\",\n    \"no-such-skill\"\n  ]\n}");

  Json reg = app.ok("skill_registry_list");
  EXPECT_EQ(reg["entries"]["evs"]["enabled"], true);
  EXPECT_EQ(reg["entries"]["docx-word"]["enabled"], false);
  EXPECT_EQ(reg["entries"]["docx-word"]["explicitly_disabled"], true);

  // Snapshot of the file, to show that a call refused for its arguments leaves the stored switches
  // untouched.
  const std::string before = *oxv::fs::read_file(state);
  EXPECT_EQ(app.err("skill_set_enabled", {{"skillId", "evs"}}),
            "invalid args `enabled` for command `skill_set_enabled`: command skill_set_enabled missing required key "
            "enabled");
  EXPECT_EQ(*oxv::fs::read_file(state), before);
}

TEST(SkillCommandsEndToEnd, RecommendationsForPaths) {
  HeadlessApp app;
  EXPECT_EQ(app.ok("skill_recommend_for_paths", {{"paths", Json::array()}}), Json::array());

  // The file does not exist, so matching goes by name alone. ".PDF" is matched as ".pdf", while
  // the reported file name keeps its case. Blank workspace and agent ids act as if not given.
  Json recs = app.ok("skill_recommend_for_paths", {{"paths", {"/nowhere/Q3.PDF"}}, {"workspace", " "}, {"agentId", " "}});
  ASSERT_EQ(recs.size(), 3u) << recs.dump();
  EXPECT_EQ(recs[0]["id"], "acrobat-pro");  // on demand and not switched on: listed first
  EXPECT_EQ(recs[0]["enabled"], false);
  EXPECT_EQ(recs[1]["id"], "pdf-tools");
  EXPECT_EQ(recs[2]["id"], "quillmark-suite");
  EXPECT_EQ(recs[1]["matched_extensions"], Json::array({".pdf"}));
  EXPECT_EQ(recs[1]["matched_files"], Json::array({"Q3.PDF"}));
  EXPECT_EQ(recs[1]["layer"], "builtin");

  // The agent id narrows the result: the same file that gave three skills above gives none for
  // this agent.
  EXPECT_EQ(app.ok("skill_recommend_for_paths", {{"paths", {"/nowhere/Q3.PDF"}}, {"agentId", " com.oxvantis.agent.ppt "}}),
            Json::array());
  // A bare string is refused as a bad argument, not taken as a list of one path.
  EXPECT_TRUE(app.err("skill_recommend_for_paths", {{"paths", "a.pdf"}}).starts_with("invalid args `paths`"));
}

}  // namespace
