// Skills from real folders on disk: the front-matter rules, layered discovery with shadowing and the
// bad folders it must survive, the user's switch file, the catalogs, the wrapped text of a loaded
// skill and the `skill` tool.
#include "agent/skills.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool_context.h"
#include "common/fs.h"
#include "common/settings.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using agent::skills::SkillLayer;
using agent::skills::SkillRegistry;
using agent::skills::SkillRoot;
using agent::skills::SkillState;

using oxv::testing::write_file;

// The id goes into both name and description, so a test can predict "Guide <id>" from the id
// alone. `extra` lands just before the closing fence and has to end with its own line feed, or the
// fence would be glued to the last key. With id "pdf" and extra "version: 1.0.0\n", the front
// matter holds name, description and version, and the body reads "Body of pdf".
std::string sk_md(const std::string& id, const std::string& extra = "", const std::string& body = "Body of " ) {
  return "---\nname: " + id + "\ndescription: Guide " + id + "\n" + extra + "---\n" + body + id + "\n";
}

// A skill folder <root>/<id>/SKILL.md.
fsys::path sk_skill(const fsys::path& root, const std::string& id, const std::string& extra = "") {
  // Folder and declared name come from the same id because discovery reports a folder whose name
  // differs from its skill. Tests that need a mismatch write the file by hand. The returned path
  // lets a test compare it with an entry or rewrite the file later.
  write_file(root / id / "SKILL.md", sk_md(id, extra));
  return root / id / "SKILL.md";
}

// Keeps the order of the list, so one comparison checks both which skills were chosen and how they
// were ranked.
std::vector<std::string> sk_ids(const std::vector<const agent::skills::SkillEntry*>& list) {
  std::vector<std::string> out;
  for (const auto* e : list) out.push_back(e->manifest.id);
  return out;
}

TEST(SkillFrontMatter, AcceptsAndRefuses) {
  // The longest ASCII description that passes; the case that appends one "x" makes it 1,025
  // characters and is refused.
  const std::string desc1024(1024, 'd');
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"---\nname: a\ndescription: d\n---\nbody", ""},
      {"\xEF\xBB\xBF---\r\nname: a\r\ndescription: d\r\n---\r\nbody\r\n", ""},
      {"", "missing frontmatter"},
      {"name: a\n---\n", "missing frontmatter"},
      {"---\nname: a\ndescription: d\n", "unterminated frontmatter"},
      {"---\nname: a\njust words\n---\n", "invalid frontmatter line: just words"},
      {"---\ndescription: d\n---\n", "invalid skill name: invalid_skill_id"},
      {"---\nname: PDF\ndescription: d\n---\n", "invalid skill name: invalid_skill_id"},
      {"---\nname: a\n---\n", "description required"},
      {"---\nname: a\ndescription: " + desc1024 + "\n---\n", ""},
      {"---\nname: a\ndescription: " + desc1024 + "x\n---\n", "description too long"},
      // 1,024 characters of three bytes each still pass: the limit counts characters.
      {"---\nname: a\ndescription: " + [] { std::string s; for (int i = 0; i < 1024; ++i) s += "文"; return s; }() + "\n---\n", ""},
      {"---\nname: a\ndescription: d\nversion: v1\n---\n", "invalid version: v1"},
      {"---\nname: a\ndescription: d\nversion: 1.0.0-beta+2\n---\n", ""},
      {"---\nname: a\ndescription: d\nversion: \n---\n", "invalid version: "},
      {"---\nname: a\ndescription: d\nstatus: alpha\n---\n", "invalid status: alpha"},
      {"---\nname: a\ndescription: d\nuser-invocable: True\n---\n", "invalid boolean: True"},
      {"---\nname: a\ndescription: d\n# note: ignored\n\n---\n", ""},
  };
  // The loop prints the input text with a failure, since the cases carry no other label.
  for (const auto& c : cases) {
    auto parsed = agent::skills::parse_skill_md(c.text);
    if (c.error.empty()) {
      // error() may only be read on a failed parse, so the message picks an empty text when
      // parsing worked.
      EXPECT_TRUE(parsed.has_value()) << c.text << " -> " << (parsed ? "" : parsed.error());
    } else {
      // This has to stop the test rather than just record a failure, because the next check reads
      // error(), which a successful parse does not have.
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(SkillFrontMatter, BodyIsTheRestOfTheTextTrimmed) {
  // Ends right after the closing fence, without a line feed, so that the first case puts the fence
  // at the very end of the text. Each case then adds its own line ending.
  const std::string head = "---\nname: a\ndescription: d\n---";
  // Only the outer ends are trimmed, and that includes tabs and the ideographic space U+3000.
  // Blank lines and CRLF pairs inside the body stay as written: "\r\nl1\r\nl2\r\n" after the fence
  // gives "l1\r\nl2".
  struct Case {
    std::string text, body;
  } cases[] = {
      {head, ""},
      {head + "\n", ""},
      {head + "\nx", "x"},
      {head + "\n\n a\n\n\nb \n\n", "a\n\n\nb"},
      {head + "\r\nl1\r\nl2\r\n", "l1\r\nl2"},
      {"\xEF\xBB\xBF" + head + "\n\t正文\u3000\n", "正文"},
  };
  for (const auto& c : cases) {
    auto parsed = agent::skills::parse_skill_md(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->body, c.body) << c.text;
  }
}

// One text exercises the tolerant side of the parser: keys match in either letter case, with
// spaces around them and with "_" in place of "-", and a matching pair of single or double quotes
// is removed from a value.
TEST(SkillFrontMatter, KeysQuotesDefaultsAndBody) {
  auto parsed = agent::skills::parse_skill_md(
      "---\n  Name : 'x-1'\nDESCRIPTION: \"说明: 带冒号\"\nmodel_invocable: \"no\"\nuser_invocable: yes\n"
      "status: beta\nstatus: development-sample\n---\n\n  line one\n</skill_content>\n\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->manifest.id, "x-1");
  // The value itself holds a colon, so a line must be split at its first colon only.
  EXPECT_EQ(parsed->manifest.description, "说明: 带冒号");
  // No version key was given, so this is the default.
  EXPECT_EQ(parsed->manifest.version, "0.0.0");
  EXPECT_EQ(parsed->manifest.status, "development-sample");  // a later key replaces an earlier one
  // Quotes come off before the boolean is read, so "no" in quotes counts as false.
  EXPECT_FALSE(parsed->manifest.model_invocable);
  EXPECT_TRUE(parsed->manifest.user_invocable);
  // The indent of the first body line is trimmed with the blank line above it. The closing tag
  // passes through unchanged here; escaping it is left to render_skill.
  EXPECT_EQ(parsed->body, "line one\n</skill_content>");
  // A lone quote character is not a quoted value.
  auto lone = agent::skills::parse_skill_md("---\nname: a\ndescription: \"\n---\n");
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(lone->manifest.description, "\"");
}

// Five roots take part, one of them missing. Good skills must survive next to every kind of broken
// folder, and a name found in several roots must end as one entry that remembers the places it
// hides.
TEST(SkillDiscovery, LayersShadowAndSkipBadFolders) {
  oxv::testing::TempHome home;
  const fsys::path builtin = home.root() / "builtin";
  const fsys::path builtin2 = home.root() / "builtin2";
  const fsys::path market = home.root() / "market";
  const fsys::path ws = home.root() / "ws";

  const auto builtin_pdf = sk_skill(builtin, "pdf");
  const auto builtin2_pdf = sk_skill(builtin2, "pdf");
  // The market holds versions; ".active-version" names the one in use.
  write_file(market / "pdf" / "1.0.0" / "SKILL.md", sk_md("pdf", "version: 1.0.0\n"));
  // Both versions are valid skills, so only the marker file can decide between them. The shadow
  // list below must name 2.0.0 and not 1.0.0.
  write_file(market / "pdf" / "2.0.0" / "SKILL.md", sk_md("pdf", "version: 2.0.0\n"));
  // The blank and the line feed around the version check that the marker is trimmed before it is
  // used as a folder name.
  write_file(market / "pdf" / ".active-version", " 2.0.0\n");
  // Followed literally, this marker would leave the market and end at the real builtin/pdf folder.
  // It must yield no entry, no extra shadow and no error.
  write_file(market / "esc" / ".active-version", "../../builtin/pdf");
  write_file(market / "direct" / "SKILL.md", sk_md("direct"));  // no active version: not a market skill
  const auto ws_pdf = sk_skill(ws, "pdf", "version: 3.0.0\n");

  sk_skill(builtin, "plain");
  // A valid file whose declared name differs from its folder; it becomes an error under
  // neither-name-wins rules, not an entry.
  write_file(builtin / "pdf-dir" / "SKILL.md", sk_md("pdf-tools"));
  write_file(builtin / "broken" / "SKILL.md", "no front matter here");
  // The front matter is valid and the padding alone is 262,144 bytes, so the refusal can only come
  // from the size.
  write_file(builtin / "big" / "SKILL.md", sk_md("big") + std::string(262144, 'x'));
  fsys::create_directories(builtin / "dir-md" / "SKILL.md");
  fsys::create_directories(builtin / "empty");
  // A folder whose name starts with a dot is passed over without an error, as are an empty folder
  // and a stray file.
  sk_skill(builtin, ".hidden");
  write_file(builtin / "stray.txt", "not a folder");
  // The relative target is resolved from the folder that holds the link, so it names the link
  // itself. Asking for its status fails, and that failure must not end the scan.
  fsys::create_directory_symlink("loop", builtin / "loop");          // a link to itself
  // The first argument is the target and the second the link, so `a` points at `linked`, which
  // does not exist. `a` sorts ahead of the real skills, so a scan that gave up here would lose
  // them.
  fsys::create_directory_symlink(builtin / "linked", builtin / "a");  // a dangling link
  fsys::create_directories(builtin / "selfref");
  fsys::create_symlink("SKILL.md", builtin / "selfref" / "SKILL.md");  // a SKILL.md link loop
  // The bytes FF and FE never occur in UTF-8. The rest of the front matter is well formed, so the
  // encoding is the only reason to refuse it.
  write_file(builtin / "bad-utf8" / "SKILL.md", "---\nname: bad-utf8\ndescription: \xff\xfe\n---\n");

  // The list deliberately starts with the strongest layer. Precedence follows the layer and not
  // the position: workspace hides market, and market ranks above builtin. Position matters between
  // roots of the same layer, here builtin and builtin2.
  std::vector<SkillRoot> roots = {{ws, SkillLayer::workspace},
                                  {market, SkillLayer::market},
                                  {builtin, SkillLayer::builtin},
                                  {home.root() / "missing", SkillLayer::builtin},
                                  {builtin2, SkillLayer::builtin}};
  auto reg = SkillRegistry::discover(roots, {});

  ASSERT_EQ(reg.entries.size(), 2u) << reg.to_json().dump(2);
  const auto& pdf = reg.entries.at("pdf");
  EXPECT_EQ(pdf.layer, SkillLayer::workspace);
  EXPECT_EQ(pdf.path, ws_pdf);
  EXPECT_EQ(pdf.manifest.version, "3.0.0");
  // Shadows run from the weakest layer upwards, so the market copy comes last although its root
  // was listed before the builtin ones. The count is asserted first because the indexes below rely
  // on it.
  ASSERT_EQ(pdf.shadows.size(), 3u);
  EXPECT_EQ(pdf.shadows[0], std::pair(SkillLayer::builtin, builtin_pdf));
  EXPECT_EQ(pdf.shadows[1], std::pair(SkillLayer::builtin, builtin2_pdf));
  EXPECT_EQ(pdf.shadows[2], std::pair(SkillLayer::market, market / "pdf" / "2.0.0" / "SKILL.md"));
  EXPECT_TRUE(reg.entries.contains("plain"));

  std::map<std::string, std::string> errors;
  // Errors are keyed by the name of the folder holding the SKILL.md, which makes the checks
  // independent of the order in which they were reported.
  for (const auto& e : reg.errors) errors[e.path.parent_path().filename().string()] = e.error;
  EXPECT_EQ(errors["pdf-dir"], "directory name must equal skill name pdf-tools");
  EXPECT_EQ(errors["broken"], "missing frontmatter");
  EXPECT_EQ(errors["big"], "SKILL.md too large");
  EXPECT_EQ(errors["dir-md"], "not a file");
  EXPECT_EQ(errors["bad-utf8"], "SKILL.md is not valid UTF-8");
  // Looking up an absent key above would have inserted an empty text and failed there. A count of
  // five therefore means that no other folder reported anything, including the links, `empty`,
  // `.hidden`, `esc` and `direct`.
  EXPECT_EQ(errors.size(), 5u) << reg.to_json().dump(2);

  oxv::Json json = reg.to_json();
  const oxv::Json& entry = json["entries"]["pdf"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  // The expected order is not alphabetical, so the JSON object has to keep its keys in the order
  // they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "layer", "path", "enabled", "explicitly_disabled", "shadows"}));
  EXPECT_EQ(entry["layer"], "workspace");
  // A shadow is written as a pair of layer name and path, not as an object.
  EXPECT_EQ(entry["shadows"][2], oxv::Json::array({"market", (market / "pdf" / "2.0.0" / "SKILL.md").string()}));
  EXPECT_EQ(json["errors"][0].size(), 2u);
}

// Discovery runs again for every run and keeps what it parsed of files left alone for a while; a SKILL.md
// changed since is read again, whether rewritten in place with the same length and time, replaced or broken.
TEST(SkillDiscovery, SeesEveryChangeSinceTheLastDiscovery) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "builtin";
  const fsys::path file = root / "memo" / "SKILL.md";
  write_file(file, "---\nname: memo\ndescription: Guide one\n---\nBody\n");
  const auto written = fsys::last_write_time(file);
  // Without the wait the file would still be too fresh to be kept, each discovery would read it
  // anew, and the checks below would pass without testing anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // only a settled file is kept
  // Each call is a complete discovery. When the skill is absent it returns the number of errors
  // instead, so a broken file shows up as "errors 1" and not as a missing description.
  auto description = [&]() -> std::string {
    auto reg = SkillRegistry::discover({{root, SkillLayer::builtin}}, {});
    auto it = reg.entries.find("memo");
    return it == reg.entries.end() ? "errors " + std::to_string(reg.errors.size()) : it->second.manifest.description;
  };
  EXPECT_EQ(description(), "Guide one");
  // The repeat may be answered from what the first call kept and must not differ from it.
  EXPECT_EQ(description(), "Guide one");
  {
    // Truncating and writing keeps the same file on disk, and "Guide two" is exactly as long as
    // "Guide one".
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "---\nname: memo\ndescription: Guide two\n---\nBody\n";
  }
  // With the old time put back, neither size nor modification time gives the change away.
  // Discovery needs a further sign, or it would still answer "Guide one".
  fsys::last_write_time(file, written);
  EXPECT_EQ(description(), "Guide two");
  write_file(file, "---\nname: memo\ndescription: Guide three\n---\nBody\n");
  EXPECT_EQ(description(), "Guide three");
  write_file(file, "no front matter here");
  // A file that no longer parses must drop the earlier result: the entry disappears and one error
  // takes its place.
  EXPECT_EQ(description(), "errors 1");
}

TEST(SkillDiscovery, AtMostTwoHundredFoldersPerRootInPathOrder) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "many";
  // Starting at 1000 gives every id four digits, so text order equals number order. The ids run
  // from s1000 to s1204, and the first 200 end at s1199.
  for (int i = 0; i < 205; ++i) sk_skill(root, "s" + std::to_string(1000 + i));
  auto reg = SkillRegistry::discover({{root, SkillLayer::builtin}}, {});
  EXPECT_EQ(reg.entries.size(), 200u);
  EXPECT_TRUE(reg.entries.contains("s1199"));
  EXPECT_FALSE(reg.entries.contains("s1200"));
}

TEST(SkillDiscovery, EnableRules) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "r";
  sk_skill(root, "plain");
  sk_skill(root, "off");
  sk_skill(root, "sample", "status: development-sample\n");
  sk_skill(root, "sample-on", "status: development-sample\n");
  sk_skill(root, "evs");              // an on-demand pack skill
  sk_skill(root, "abaqus");           // another, switched on
  sk_skill(root, "pdf-tools");        // a core pack skill
  SkillState state;
  state.set_enabled("off", false);
  state.set_enabled("sample-on", true);
  state.set_enabled("abaqus", true);
  auto reg = SkillRegistry::discover({{root, SkillLayer::builtin}}, state);
  // `enabled` is the final result, while `explicitly_disabled` records only a switch the user
  // turned off. `sample` and `evs` are off by default, so both flags are false; `off` is the one
  // case where the second flag is set. render_skill depends on this difference.
  struct Case {
    std::string id;
    bool enabled;
    bool explicitly_disabled;
  } cases[] = {{"plain", true, false},  {"off", false, true},    {"sample", false, false}, {"sample-on", true, false},
               {"evs", false, false},   {"abaqus", true, false}, {"pdf-tools", true, false}};
  for (const auto& c : cases) {
    const auto& e = reg.entries.at(c.id);
    EXPECT_EQ(e.enabled, c.enabled) << c.id;
    EXPECT_EQ(e.explicitly_disabled, c.explicitly_disabled) << c.id;
  }
}

TEST(SkillStateFile, LoadSaveAndDamagedFiles) {
  oxv::testing::TempHome home;
  EXPECT_EQ(SkillState::path(), home.app_home() / "skills-state.json");
  // Neither `state` nor `nested` exists yet, so saving has to create the parent folders.
  const fsys::path file = home.root() / "state" / "nested" / "skills-state.json";

  SkillState state = SkillState::load_from(file);  // missing
  EXPECT_TRUE(state.enabled.empty() && state.disabled.empty());
  state.set_enabled("b", true);
  state.set_enabled("a", true);
  state.set_enabled("c", false);
  // An id sits in at most one of the two sets. "a" was enabled two lines earlier, so this call
  // must also take it out of `enabled`.
  state.set_enabled("a", false);  // moves to the other set
  ASSERT_TRUE(state.save_to(file).has_value());
  // The exact text is pinned: ids sorted, `disabled` before `enabled`, two-space indent and no
  // line feed at the end.
  EXPECT_EQ(*oxv::fs::read_file(file), "{\n  \"disabled\": [\n    \"a\",\n    \"c\"\n  ],\n  \"enabled\": [\n    \"b\"\n  ]\n}");
  auto again = SkillState::load_from(file);
  EXPECT_EQ(again.disabled, (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(again.enabled, (std::set<std::string>{"b"}));

  // Loading never reports an error. Broken JSON, a wrong top-level type, a wrong member or element
  // type and invalid UTF-8 all fall back to a state with no switches.
  for (const std::string damaged : {"{not json", "[]", R"({"disabled": "a"})", R"({"enabled": [1]})", "\xff\xfe"}) {
    write_file(file, damaged);
    auto s = SkillState::load_from(file);
    EXPECT_TRUE(s.enabled.empty() && s.disabled.empty()) << damaged;
  }
  // An unknown key and an absent list are no damage: `x` is still read and `disabled` is simply
  // empty.
  write_file(file, R"({"enabled": ["x"], "other": 5})");
  EXPECT_EQ(SkillState::load_from(file).enabled, (std::set<std::string>{"x"}));
  EXPECT_TRUE(SkillState::load_from(file).disabled.empty());
}

TEST(SkillStateFile, FailedSaveKeepsThePreviousFile) {
  oxv::testing::TempHome home;
  const fsys::path blocker = home.root() / "blocker";
  write_file(blocker, "a file");
  SkillState state;
  state.set_enabled("x", true);
  // The parent of the target is a regular file, so the save already fails while preparing the
  // folder and reports that step in its prefix.
  auto under_file = state.save_to(blocker / "skills-state.json");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_TRUE(under_file.error().starts_with("journal dir: ")) << under_file.error();

  // A folder in the target's place cannot be replaced by a file.
  const fsys::path target = home.root() / "skills-state.json";
  // The parent folder is fine this time, so the save gets as far as the final rename, which cannot
  // put a file over a folder.
  fsys::create_directories(target / "inside");
  auto onto_dir = state.save_to(target);
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_TRUE(onto_dir.error().starts_with("journal rename: ")) << onto_dir.error();
  EXPECT_TRUE(fsys::is_directory(target / "inside"));
  // A failed rename must also remove its temporary file. The scan covers the folder that holds the
  // target.
  for (const auto& e : fsys::directory_iterator(home.root())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST(SkillCatalog, ModelCatalogLimitAndPreference) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "r";
  // The ids run from s10 to s54, all with two digits, so text order equals number order.
  for (int i = 0; i < 45; ++i) sk_skill(root, "s" + std::to_string(10 + i));
  sk_skill(root, "hidden", "model-invocable: false\n");
  sk_skill(root, "sample", "status: development-sample\n");
  auto reg = SkillRegistry::discover({{root, SkillLayer::builtin}}, {});
  auto all = reg.model_catalog();
  // The limit applies after filtering. `hidden` sorts ahead of "s10" and would stand at the front
  // if it were only skipped later; the 40 places go to s10 through s49.
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all.front()->manifest.id, "s10");
  EXPECT_EQ(all.back()->manifest.id, "s49");
  // Preferred skills move to the front in id order, not in the order asked for. s54 gains a place
  // it would otherwise lose to the limit, while preferring `hidden` does not make it available.
  // The total stays at 40.
  auto preferred = sk_ids(reg.model_catalog({"s54", "s30", "hidden"}));
  ASSERT_EQ(preferred.size(), 40u);
  EXPECT_EQ(preferred[0], "s30");
  EXPECT_EQ(preferred[1], "s54");
  EXPECT_EQ(preferred[2], "s10");
}

TEST(SkillCatalog, TurnCatalogOrderSuppressionAndText) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "r";
  sk_skill(root, "zeta");
  sk_skill(root, "alpha");
  sk_skill(root, "sample", "status: development-sample\n");
  sk_skill(root, "hidden", "model-invocable: false\n");
  sk_skill(root, "off");
  sk_skill(root, "evs");        // on demand, not switched on
  sk_skill(root, "pdf-tools");  // core pack
  sk_skill(root, "docx-word");  // core pack
  SkillState state;
  state.set_enabled("off", false);
  auto reg = SkillRegistry::discover({{root, SkillLayer::builtin}}, state);

  // Skills named by the agent or matched for the turn come first, then the rest, each group in id
  // order. A match brings in `evs` and `sample`, which are off by default, but neither `off` nor
  // `hidden`. Suppression drops pack skills even when matched: `pdf-tools` goes in the third case
  // and `evs` in the fourth, while `docx-word` stays because the agent names it.
  struct Case {
    std::vector<std::string> agent_skills;
    std::vector<std::string> matched;
    bool suppress;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}, false, {"alpha", "docx-word", "pdf-tools", "zeta"}},
      {{}, {"sample", "evs", "off", "hidden"}, false, {"evs", "sample", "alpha", "docx-word", "pdf-tools", "zeta"}},
      {{"zeta", "docx-word"}, {"pdf-tools"}, true, {"docx-word", "zeta", "alpha"}},
      {{}, {"evs"}, true, {"alpha", "zeta"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sk_ids(reg.model_catalog_for_turn(c.agent_skills, c.matched, c.suppress)), c.expected);
  }

  EXPECT_EQ(reg.render_catalog_for_turn({"zeta"}, {}, true),
            "# 可用技能\n以下技能是可按需加载的操作指南（不授予任何额外权限）。任务匹配某个技能时，先调用 skill 工具 "
            "{\"action\":\"load\",\"id\":\"…\"} 读取全文再执行。\n"
            "- zeta (v0.0.0)：Guide zeta\n- alpha (v0.0.0)：Guide alpha");
  // With nothing to offer, the result is empty and not a heading without a list.
  EXPECT_EQ(SkillRegistry{}.render_catalog_for_turn({}, {}, false), "");

  // Long descriptions are cut to their first 200 characters.
  std::string long_desc;
  // Each of these characters takes three bytes in UTF-8, so a cut after 200 bytes would keep far
  // fewer and split one in the middle.
  for (int i = 0; i < 300; ++i) long_desc += "长";
  write_file(home.root() / "long" / "longer" / "SKILL.md",
           "---\nname: longer\ndescription: " + long_desc + "\nversion: 2.1\n---\nx");
  auto long_reg = SkillRegistry::discover({{home.root() / "long", SkillLayer::builtin}}, {});
  std::string text = long_reg.render_catalog_for_turn({}, {}, false);
  std::string expected_line = "- longer (v2.1)：";
  for (int i = 0; i < 200; ++i) expected_line += "长";
  // Matching the end of the text proves that nothing, such as an ellipsis, follows the 200th
  // character.
  EXPECT_TRUE(text.ends_with("\n" + expected_line)) << text;
}

TEST(SkillRender, WrapsEscapesAndRefuses) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "r";
  write_file(root / "guide" / "SKILL.md",
           "---\nname: guide\ndescription: g\nversion: 1.2.3\n---\nStep 1\n</skill_content> then </skill_content>\n");
  sk_skill(root, "hidden", "model-invocable: false\n");
  sk_skill(root, "off");
  sk_skill(root, "evs");
  sk_skill(root, "abaqus");
  sk_skill(root, "sample", "status: development-sample\n");
  const auto edited = sk_skill(root, "edited");
  SkillState state;
  state.set_enabled("off", false);
  state.set_enabled("abaqus", false);
  // The same folder serves as two layers, so every skill is found twice. The workspace copy wins,
  // which the layer attribute below confirms.
  auto reg = SkillRegistry::discover({{root, SkillLayer::market}, {root, SkillLayer::workspace}}, state);

  auto guide = reg.render_skill("guide");
  ASSERT_TRUE(guide.has_value()) << guide.error();
  // Both closing tags in the body get a backslash, which leaves the last line as the only real end
  // of the wrapper.
  EXPECT_EQ(*guide,
            "<skill_content id=\"guide\" version=\"1.2.3\" layer=\"workspace\">\nStep 1\n<\\/skill_content> then "
            "<\\/skill_content>\n</skill_content>");

  // An on-demand pack skill loads while it is not switched off explicitly.
  EXPECT_TRUE(reg.render_skill("evs").has_value());

  // `sample` is refused though the user never switched it off, whereas `evs`, also off by default,
  // loads above. `abaqus` is a pack skill too, but an explicit switch-off wins.
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {{"nope", "skill_not_found: nope"},          {"off", "skill_disabled: off"},
               {"abaqus", "skill_disabled: abaqus"},       {"sample", "skill_disabled: sample"},
               {"hidden", "skill_not_model_invocable: hidden"}};
  for (const auto& c : cases) EXPECT_EQ(reg.render_skill(c.id).error(), c.error) << c.id;

  // The version goes from 0.0.0 to 9.9.9 after discovery. The registry still holds the old front
  // matter, so loading refuses instead of mixing the two.
  write_file(edited, sk_md("edited", "version: 9.9.9\n"));
  EXPECT_EQ(reg.render_skill("edited").error(), "skill_changed_on_disk: 请重新列出技能");
  // This restores the discovered name, description and version, so the comparison passes again and
  // the body is taken from disk.
  write_file(edited, sk_md("edited", "", "A new body for "));  // only the body changed: loads the new body
  EXPECT_NE(reg.render_skill("edited")->find("A new body for edited"), std::string::npos);
  fsys::remove(edited);
  EXPECT_EQ(reg.render_skill("edited").error(), "not a file");
}

TEST(SkillTool, ListLoadAndBadCalls) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "r";
  sk_skill(root, "one");
  sk_skill(root, "sample", "status: development-sample\n");
  auto reg = SkillRegistry::discover({{root, SkillLayer::builtin}}, {});

  auto list = agent::skills::execute_with(reg, {{"action", "list"}});
  // `sample` is off by default and therefore missing from the list checked next.
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->to_model_string(), R"({"ok":true,"skills":[{"id":"one","version":"0.0.0","description":"Guide one"}]})");
  // The blanks around the id are trimmed before the lookup.
  auto load = agent::skills::execute_with(reg, {{"action", "load"}, {"id", " one "}});
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->structured["content"], *reg.render_skill("one"));

  // An id of the wrong type is treated like a missing one, and arguments that are not an object
  // like a missing action. A refusal from rendering reaches the caller unchanged.
  struct Case {
    oxv::Json args;
    std::string error;
  } cases[] = {{{{"action", "load"}}, "id 必填"},
               {{{"action", "load"}, {"id", 5}}, "id 必填"},
               {{{"action", "load"}, {"id", "sample"}}, "skill_disabled: sample"},
               {{{"action", "delete"}}, "action 必须是 list 或 load"},
               {oxv::Json::object(), "action 必须是 list 或 load"},
               {oxv::Json::array(), "action 必须是 list 或 load"},
               {{{"action", 1}}, "action 必须是 list 或 load"}};
  for (const auto& c : cases) {
    auto out = agent::skills::execute_with(reg, c.args);
    ASSERT_FALSE(out.has_value()) << c.args.dump();
    EXPECT_EQ(out.error().message, c.error) << c.args.dump();
  }
}

TEST(SkillTool, DescriptorAndWorkspaceOfTheCall) {
  oxv::testing::TempHome home;
  agent::skills::SkillTool tool;
  EXPECT_EQ(tool.name(), "skill");
  EXPECT_EQ(tool.danger(), agent::tool::Danger::planning);
  EXPECT_EQ(tool.description(), "列出或加载可用技能（操作指南，不授予权限）。params: {action: list|load, id?}");
  oxv::Json schema = tool.params_schema();
  EXPECT_EQ(schema["required"], oxv::Json::array({"action"}));
  EXPECT_EQ(schema["properties"]["action"]["enum"], oxv::Json::array({"list", "load"}));
  EXPECT_EQ(schema["properties"]["id"]["description"], "action=load 时的技能 id");

  const fsys::path ws = home.root() / "ws";
  // No registry is handed to the tool; it has to find this folder by itself from the workspace in
  // the context.
  sk_skill(ws / ".oxvantis" / "skills", "ws-guide");
  agent::tool::ToolContext context;
  context.workspace = ws;
  auto out = tool.execute({{"action", "load"}, {"id", "ws-guide"}}, context);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->structured["content"].get<std::string>().starts_with(
      "<skill_content id=\"ws-guide\" version=\"0.0.0\" layer=\"workspace\">"));
  // The skill is still on disk and the tool object is the same, so the failure shows that the
  // workspace is taken from each call and not remembered from the one before.
  context.workspace.clear();
  EXPECT_EQ(tool.execute({{"action", "load"}, {"id", "ws-guide"}}, context).error().message,
            "skill_not_found: ws-guide");
}

TEST(SkillRoots, DefaultRootsInOrder) {
  oxv::testing::TempHome home;
  const fsys::path res = home.root() / "res";
  fsys::create_directories(res / "skills-pack" / "skills");
  fsys::create_directories(res / "capabilities" / "ppt" / "skills");
  // This capability has no `skills` folder inside and must not appear in the list.
  fsys::create_directories(res / "capabilities" / "none");
  fsys::create_directories(res / "_up_" / "capabilities" / "code" / "skills");
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_BUILTIN_SKILLS_DIR", (home.root() / "extra").string());
  const fsys::path ws = home.root() / "ws";

  // Roots go from the weakest layer to the strongest. The `extra`, market and workspace folders do
  // not exist at this point and are still listed, unlike the capability without skills.
  std::vector<SkillRoot> expected = {
      {res / "skills-pack" / "skills", SkillLayer::builtin},
      {home.root() / "extra", SkillLayer::builtin},
      {res / "capabilities" / "ppt" / "skills", SkillLayer::builtin},
      {res / "_up_" / "capabilities" / "code" / "skills", SkillLayer::builtin},
      {home.app_home() / "market" / "skill_pack", SkillLayer::market},
      {ws / ".oxvantis" / "skills", SkillLayer::workspace},
  };
  EXPECT_EQ(agent::skills::default_roots(res, ws), expected);

  // discover_default reads the switch file of the application home.
  sk_skill(res / "skills-pack" / "skills", "pdf-tools");
  sk_skill(home.root() / "extra", "extra-one");
  write_file(home.app_home() / "market" / "skill_pack" / "mk" / "v1" / "SKILL.md", sk_md("mk"));
  write_file(home.app_home() / "market" / "skill_pack" / "mk" / ".active-version", "v1");
  SkillState state;
  state.set_enabled("pdf-tools", false);
  // The switches must be on disk before discovery, because discover_default takes no state
  // argument.
  ASSERT_TRUE(state.save_to(SkillState::path()).has_value());
  // Without a workspace only the builtin and market roots can supply skills.
  auto reg = agent::skills::discover_default(res, std::nullopt);
  EXPECT_TRUE(reg.entries.at("pdf-tools").explicitly_disabled);
  EXPECT_TRUE(reg.entries.at("extra-one").enabled);
  EXPECT_EQ(reg.entries.at("mk").layer, SkillLayer::market);
}

}  // namespace
