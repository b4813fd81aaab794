// The builtin skill pack: its groups and built-in copies, the extension table, the skills named in a
// turn's text, recommendations for real files and folders, the agents that keep the pack out, and the
// seed folder, prepared once per process (checked through a helper program, a fresh process per case).
#include "agent/skill_seed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using agent::skills::SkillLayer;
using agent::skills::SkillRegistry;
using Ids = std::vector<std::string>;

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes
// exactly as given.
void ss_write(const fsys::path& file, const std::string& text) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Writes the smallest skill the tests need, with the folder name and the declared name both equal
// to the id. The extra text goes inside the front matter, so it must end with a line break, as in
// "model-invocable: false\n"; otherwise the closing marker would join its last line.
void ss_skill(const fsys::path& root, const std::string& id, const std::string& extra = "") {
  ss_write(root / id / "SKILL.md", "---\nname: " + id + "\ndescription: d " + id + "\n" + extra + "---\nbody\n");
}

TEST(SkillPack, GroupsAndBuiltInCopies) {
  auto texts = agent::skill_seed::builtin_pack_texts();
  ASSERT_EQ(texts.size(), 21u);
  // A duplicate id would leave the set smaller than the list, which the size check after the loop
  // catches.
  std::set<std::string> ids;
  int on_demand = 0;
  for (const auto& pack : texts) {
    ids.insert(std::string(pack.id));
    EXPECT_TRUE(agent::skill_seed::is_pack_skill(pack.id)) << pack.id;
    on_demand += agent::skill_seed::is_on_demand_pack_skill(pack.id) ? 1 : 0;
    auto parsed = agent::skills::parse_skill_md(pack.text);
    // Stops the test on a parse error, since the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value()) << pack.id << ": " << parsed.error();
    EXPECT_EQ(parsed->manifest.id, pack.id);
    EXPECT_FALSE(parsed->body.empty()) << pack.id;
  }
  EXPECT_EQ(ids.size(), 21u);
  // The 17 on-demand skills and the 4 core ones named below add up to the 21 of the pack.
  EXPECT_EQ(on_demand, 17);
  for (std::string_view core : {"docx-word", "xlsx-excel", "pdf-tools", "quillmark-suite"}) {
    EXPECT_TRUE(agent::skill_seed::is_pack_skill(core));
    EXPECT_FALSE(agent::skill_seed::is_on_demand_pack_skill(core));
  }
  // Ids are compared exactly: neither case nor a trailing blank is forgiven.
  for (std::string_view other : {"", "PDF-TOOLS", "pdf-tools ", "skill"}) {
    EXPECT_FALSE(agent::skill_seed::is_pack_skill(other)) << other;
  }
}

TEST(SkillPack, SkillsForExtension) {
  // Outer blanks, leading dots and case do not matter, so " ..RTF " is looked up as rtf, but a
  // blank inside as in "d ocx" is kept and matches nothing. The order of the skills is part of the
  // result: pdf puts acrobat-pro last, not in alphabetical place.
  struct Case {
    std::string ext;
    Ids skills;
  } cases[] = {
      {"docx", {"docx-word", "quillmark-suite"}},   {" ..RTF ", {"docx-word", "quillmark-suite"}},
      {".tsv", {"xlsx-excel", "quillmark-suite"}},  {"pdf", {"pdf-tools", "quillmark-suite", "acrobat-pro"}},
      {"ppsx", {"pptx-powerpoint", "quillmark-suite"}}, {"hwpx", {"quillmark-suite"}},
      {"dwt", {"autocad-com"}},   {"mct", {"midas-api"}},      {"mgt", {"midas-gen"}},
      {"rte", {"revit-api"}},     {"3DM", {"rhino-scripting"}}, {"s2k", {"sap2000-oapi"}},
      {"slddrw", {"solidworks-api"}}, {"rst", {"ansys"}},    {"odb", {"abaqus"}},
      {"aidv", {"evs"}},          {"psb", {"photoshop-scripting"}}, {"eps", {"illustrator-scripting"}},
      {"idml", {"indesign-scripting"}}, {"aep", {"after-effects"}}, {"prproj", {"premiere-pro"}},
      {"gz", {}},                 {"", {}},                    {"d ocx", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::skill_seed::skills_for_extension(c.ext), c.skills) << c.ext;
}

TEST(SkillPack, SkillsNamedInTurnText) {
  const std::optional<std::string> none;
  const std::optional<std::string> general = "com.oxvantis.agent.general";
  // Here the ids come out sorted and without duplicates, unlike the order of the extension table:
  // a.pdf and b.dwg together give acrobat-pro, autocad-com, pdf-tools, quillmark-suite. Names are
  // found between Chinese or ASCII punctuation, and only the last extension counts, so
  // archive.tar.gz is looked up as gz. A stray byte spoils just the name it touches: a.pdf is lost
  // while b.psd is still found.
  struct Case {
    std::string text;
    std::optional<std::string> agent;
    bool presentation;
    Ids ids;
  } cases[] = {
      {"please fix report.DOCX today", none, false, {"docx-word", "quillmark-suite"}},
      {"数据在(plan.xlsx)里", none, false, {"quillmark-suite", "xlsx-excel"}},
      {"见(a.pdf)，和b.dwg。", none, false, {"acrobat-pro", "autocad-com", "pdf-tools", "quillmark-suite"}},
      {"archive.tar.gz", none, false, {}},
      {"v1.0 and a.longextension1", none, false, {}},
      {"`x.pptx`,y.ppt;z.potx", general, false, {"pptx-powerpoint", "quillmark-suite"}},
      {"report.docx", general, true, {}},
      {"report.docx", std::string("com.oxvantis.agent.ppt"), false, {}},
      {"report.docx", std::string("com.oxvantis.agent.office"), false, {}},
      {"report.docx", std::string("com.oxvantis.agent.format.converter"), true, {"docx-word", "quillmark-suite"}},
      {std::string("a.pdf\xff b.psd"), none, false, {"photoshop-scripting"}},
      {"", none, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::skill_seed::matched_skill_ids_in_text_for_turn(c.text, c.agent, c.presentation), c.ids) << c.text;
  }
}

TEST(SkillPack, PackCatalogSuppression) {
  // The agent check looks at the id alone, while the turn check also reacts to presentation work,
  // which suppresses the pack for the general agent but not for the converter. Ids are not
  // trimmed, so " com.oxvantis.agent.ppt" is not recognised as the PPT agent.
  struct Case {
    std::string agent;
    bool presentation;
    bool agent_suppresses;
    bool turn_suppresses;
  } cases[] = {
      {"com.oxvantis.agent.ppt", false, true, true},     {"com.oxvantis.agent.office", false, true, true},
      {"com.oxvantis.agent.general", false, false, false}, {"com.oxvantis.agent.general", true, false, true},
      {" com.oxvantis.agent.code ", true, false, true},   {"com.oxvantis.agent.format.converter", true, false, false},
      {" com.oxvantis.agent.ppt", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::skill_seed::agent_suppresses_pack_catalog(c.agent), c.agent_suppresses) << c.agent;
    EXPECT_EQ(agent::skill_seed::turn_suppresses_pack_catalog(c.agent, c.presentation), c.turn_suppresses) << c.agent;
  }
}

TEST(SkillPack, RecommendationsForFilesAndFolders) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "skills";
  // Only skills present in this root can be recommended. docx-word and xlsx-excel are installed on
  // purpose, so that their absence from the result means something.
  for (const char* id : {"pdf-tools", "quillmark-suite", "acrobat-pro", "docx-word", "xlsx-excel", "autocad-com"}) {
    ss_skill(root, id);
  }
  ss_skill(root, "evs", "model-invocable: false\n");
  agent::skills::SkillState state;
  // An on-demand skill is off until switched on, so this sets acrobat-pro apart from autocad-com,
  // which keeps its default and is therefore listed first.
  state.set_enabled("acrobat-pro", true);
  auto reg = SkillRegistry::discover({{root, SkillLayer::builtin}}, state);

  const fsys::path docs = home.root() / "docs";
  // Six files, more than the four names a recommendation keeps, with an upper-case extension that
  // is reported as ".pdf".
  for (int i = 0; i < 6; ++i) ss_write(docs / ("r" + std::to_string(i) + ".PDF"), "x");
  ss_write(docs / "sub.docx" / "inner.xlsx", "x");  // a folder named like a file is not a file
  ss_write(docs / "model.apdv", "x");
  // The blank path and the one without an extension add nothing. A path need not exist: plan.DWG
  // counts by its name alone, once the blanks around it are trimmed.
  auto recs = agent::skill_seed::recommend_for_paths(
      reg, {"  ", (docs).string(), " /nowhere/plan.DWG ", "/nowhere/plain", "/nowhere/x.pdf"}, std::nullopt);

  Ids order;
  for (const auto& r : recs) order.push_back(r.id);
  // Not yet enabled first (autocad-com is an on-demand pack skill not switched on), then by id; evs is
  // not model-invocable; the "sub.docx" folder inside docs is not examined.
  EXPECT_EQ(order, (Ids{"autocad-com", "acrobat-pro", "pdf-tools", "quillmark-suite"}));
  const auto& pdf = recs[2];
  EXPECT_EQ(pdf.matched_extensions, (Ids{".pdf"}));
  // Seven PDF names are on offer, six in the folder and x.pdf, but the list stops at four.
  EXPECT_EQ(pdf.matched_files.size(), 4u);
  EXPECT_EQ(recs[0].matched_files, (Ids{"plan.DWG"}));
  EXPECT_EQ(recs[0].matched_extensions, (Ids{".dwg"}));
  EXPECT_FALSE(recs[0].enabled);
  const auto& suite = recs[3];
  // Had the folder sub.docx been taken for a file, ".docx" would appear here as well.
  EXPECT_EQ(suite.matched_extensions, (Ids{".pdf"}));
  EXPECT_EQ(suite.matched_files, pdf.matched_files);
  oxv::Json json = recs[1].to_json_value();
  // The keys are collected in the order they are stored, so the test pins the order as well as the
  // names. The record is that of acrobat-pro, hence enabled.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Ids{"id", "version", "description", "enabled", "layer", "matched_extensions", "matched_files"}));
  EXPECT_EQ(json["layer"], "builtin");
  EXPECT_EQ(json["enabled"], true);

  for (const char* agent : {"com.oxvantis.agent.ppt", "com.oxvantis.agent.office"}) {
    EXPECT_TRUE(agent::skill_seed::recommend_for_paths(reg, {(docs / "r0.PDF").string()}, std::string(agent)).empty());
  }
  // One PDF yields pdf-tools, quillmark-suite and acrobat-pro for the general agent; the two
  // agents above get nothing for the same file.
  EXPECT_EQ(agent::skill_seed::recommend_for_paths(reg, {(docs / "r0.PDF").string()}, std::string("com.oxvantis.agent.general"))
                .size(),
            3u);
  EXPECT_TRUE(agent::skill_seed::recommend_for_paths(reg, {}, std::nullopt).empty());
}

TEST(SkillPack, AFolderIsExaminedToItsFirst32Entries) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "skills";
  for (const char* id : {"docx-word", "xlsx-excel", "quillmark-suite"}) ss_skill(root, id);
  auto reg = SkillRegistry::discover({{root, SkillLayer::builtin}}, {});
  const fsys::path docs = home.root() / "docs";
  // Twenty files of each kind. Whichever 32 come first, at least 12 of each kind are among them,
  // so all three skills must be recommended.
  for (int i = 0; i < 40; ++i) ss_write(docs / ("f" + std::to_string(i) + (i % 2 ? ".docx" : ".xlsx")), "x");

  std::set<std::string> first_docx, first_xlsx;
  int seen = 0;
  // The order of a directory listing is unspecified, so the test reads the folder itself to learn
  // which entries come first. This relies on an unchanged folder being listed in the same order
  // again.
  for (const auto& e : fsys::directory_iterator(docs)) {
    // The counter is compared before it is raised, so the loop stops on entry 33 with 32 names
    // collected.
    if (seen++ == 32) break;
    (e.path().extension() == ".docx" ? first_docx : first_xlsx).insert(e.path().filename().string());
  }
  auto recs = agent::skill_seed::recommend_for_paths(reg, {docs.string()}, std::nullopt);
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_LE(r.matched_files.size(), 4u);
    for (const auto& f : r.matched_files) {
      EXPECT_TRUE(first_docx.contains(f) || first_xlsx.contains(f)) << f << " is past the first 32 entries";
    }
  }
}

TEST(SkillPack, BuiltinRootFromTheResourceFolder) {
  oxv::testing::TempHome home;
  const fsys::path res = home.root() / "res";
  // Listed from the lowest priority to the highest. The folders stay in place between cases, so by
  // the last one all three exist and exactly one may be returned.
  struct Case {
    fsys::path made;
  } cases[] = {{res / "_up_" / "_up_" / "skills-pack" / "skills"}, {res / "_up_" / "skills-pack" / "skills"},
               {res / "skills-pack" / "skills"}};
  // Each case adds a nearer folder, which then wins.
  for (const auto& c : cases) {
    // The folder is left empty: its existence alone makes it the root.
    fsys::create_directories(c.made);
    auto roots = agent::skill_seed::builtin_pack_roots(res);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].folder, c.made);
    EXPECT_EQ(roots[0].layer, SkillLayer::builtin);
  }
  // A pack found in the resources must not also cause the seed folder to be written.
  EXPECT_FALSE(fsys::exists(home.app_home() / "builtin-skills-seed"));
}

// ---- The seed folder, in a fresh process each ----

struct SeedProbe {
  oxv::Json first;
  oxv::Json second;
};

// Runs the helper program, which asks for the roots twice and prints both answers as JSON. A path
// in remove is deleted between the two calls. Passing "-" for the resources leads to the seed
// folder.
SeedProbe ss_probe(const oxv::testing::TempHome& home, const std::string& resources, const std::string& remove = "") {
  std::vector<std::string> argv = {OXV_BINARY_DIR "/tests/skill_seed_probe", resources};
  if (!remove.empty()) argv.push_back(remove);
  oxv::process::RunOptions options;
  // Makes the helper work inside the temporary home instead of the real one.
  options.environment = home.child_environment();
  auto run = oxv::process::run(argv, options);
  EXPECT_TRUE(run.has_value() && run->success()) << (run ? run->err : run.error());
  // An EXPECT does not leave the function, so a failed run must return here before its output is
  // used. The empty probe holds null values, which equal none of the arrays the callers expect.
  if (!run || !run->success()) return {};
  auto json = oxv::json::parse(run->out);
  EXPECT_TRUE(json.has_value()) << run->out;
  if (!json) return {};
  return {(*json)["first"], (*json)["second"]};
}

TEST(SkillSeed, WritesTheBuiltInCopiesOncePerProcess) {
  oxv::testing::TempHome home;
  const fsys::path seed = home.app_home() / "builtin-skills-seed";
  // Deletes one copy between the two calls; a second round of writing would bring it back.
  auto probe = ss_probe(home, "-", (seed / "evs" / "SKILL.md").string());
  EXPECT_EQ(probe.first, oxv::Json::array({seed.string()}));
  EXPECT_EQ(probe.second, probe.first);
  // The second call reused the first outcome: the copy removed in between stays gone.
  EXPECT_FALSE(fsys::exists(seed / "evs" / "SKILL.md"));

  // The next process restores it and overwrites a copy the user edited; discovery finds all 21.
  ss_write(seed / "pdf-tools" / "SKILL.md", "edited");
  // A new process starts without a remembered outcome, so it writes the whole pack again.
  ss_probe(home, "-");
  for (const auto& pack : agent::skill_seed::builtin_pack_texts()) {
    EXPECT_EQ(*oxv::fs::read_file(seed / pack.id / "SKILL.md"), pack.text) << pack.id;
  }
  // Reads the seed folder as an ordinary builtin layer with no saved state. The defaults then
  // apply: evs is on demand and starts disabled, pdf-tools is a core skill and starts enabled.
  auto reg = SkillRegistry::discover({{seed, SkillLayer::builtin}}, {});
  EXPECT_EQ(reg.entries.size(), 21u);
  EXPECT_TRUE(reg.errors.empty());
  EXPECT_FALSE(reg.entries.at("evs").enabled);
  EXPECT_TRUE(reg.entries.at("pdf-tools").enabled);
}

TEST(SkillSeed, NotWrittenWhenTheResourcesHoldThePack) {
  oxv::testing::TempHome home;
  const fsys::path pack = home.root() / "res" / "skills-pack" / "skills";
  fsys::create_directories(pack);
  // Even an empty pack folder in the resources is used as it is, and no copies are written to the
  // home.
  auto probe = ss_probe(home, (home.root() / "res").string());
  EXPECT_EQ(probe.first, oxv::Json::array({pack.string()}));
  EXPECT_FALSE(fsys::exists(home.app_home() / "builtin-skills-seed"));
}

TEST(SkillSeed, NoRootWhenTheSeedFolderCannotBeMade) {
  oxv::testing::TempHome home;
  // The temporary home has already created this folder, which must go before a file can take its
  // name. A file in the way makes creating the seed folder fail whatever rights the user has.
  fsys::remove_all(home.app_home());
  ss_write(home.app_home(), "a file where the application home should be");
  // Checks the precondition: if the folder were still there, the probe below would not test a
  // failure at all.
  ASSERT_TRUE(fsys::is_regular_file(home.app_home()));
  auto probe = ss_probe(home, "-");
  // The failure shows up as an empty list and not as a crash, and the second call reports the
  // same.
  EXPECT_EQ(probe.first, oxv::Json::array());
  EXPECT_EQ(probe.second, oxv::Json::array());
}

}  // namespace
