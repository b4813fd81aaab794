// Project command discovery over workspaces built on disk: one fixture per ecosystem in a table, the
// sub-package candidates and their bounds, guideline highlights, files that count as absent, and the
// prompt section with its length bound.
#include "run_records/project_commands.h"

#include <gtest/gtest.h>

#include <map>

#include "common/text.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace pc = run_records::project_commands;
using oxv::Json;
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

void write_tree(const fs::path& root, const Files& files) {
  fs::create_directories(root);
  for (const auto& [name, bytes] : files) oxv::testing::write_file(root / name, bytes);
}

Json packages_of(const fs::path& workspace) { return pc::discover(workspace).to_json()["packages"]; }

TEST(ProjectCommands, EcosystemsOfOneFolder) {
  oxv::testing::TempHome home;
  struct Case {
    std::string name;
    Files files;
    std::string packages;  // compact JSON
  } cases[] = {
      {"pnpm by lock file",
       {{"package.json", R"({"scripts":{"dev":"v","lint:fix":"l","test":"t","build":"b","preview":"p"}})"},
        {"pnpm-lock.yaml", ""}},
       R"([{"rel_dir":".","ecosystem":"node","package_manager":"pnpm","commands":["pnpm build","pnpm lint:fix","pnpm test","pnpm dev","pnpm preview"]}])"},
      {"npm run and npm test",
       {{"package.json", R"({"scripts":{"test:unit":"u","test":"t"}})"}},
       R"([{"rel_dir":".","ecosystem":"node","package_manager":"npm","commands":["npm test","npm run test:unit"]}])"},
      {"declared yarn beats lock files",
       {{"package.json", R"({"packageManager":"yarn@4.1.0","scripts":{"test":1}})"}, {"pnpm-lock.yaml", ""}},
       R"([{"rel_dir":".","ecosystem":"node","package_manager":"yarn","commands":["yarn test"]}])"},
      {"declared npm falls back to lock files",
       {{"package.json", R"({"packageManager":"npm@10","scripts":{"x":1}})"}, {"bun.lock", ""}},
       R"([{"rel_dir":".","ecosystem":"node","package_manager":"bun","commands":["bun x"]}])"},
      {"scripts not an object", {{"package.json", R"({"scripts":[]})"}}, "[]"},
      {"invalid package.json", {{"package.json", "{"}}, "[]"},
      {"cargo workspace with package",
       {{"Cargo.toml", "[workspace]\nmembers=[]\n[package]\nname = \"core\"\n"}},
       R"([{"rel_dir":".","ecosystem":"rust","package_manager":"cargo","commands":["cargo check -p core","cargo test -p core"]}])"},
      {"cargo single quotes", {{"Cargo.toml", "[package]\n  name = 'demo'\n"}},
       R"([{"rel_dir":".","ecosystem":"rust","package_manager":"cargo","commands":["cargo check -p demo","cargo test -p demo"]}])"},
      {"cargo workspace only", {{"Cargo.toml", "[workspace]\nmembers = [\"a\"]\n"}},
       R"([{"rel_dir":".","ecosystem":"rust","package_manager":"cargo","commands":["cargo check --workspace","cargo test --workspace"]}])"},
      {"cargo section before name", {{"Cargo.toml", "[package]\nversion = \"1\"\n[dependencies]\nname = \"x\"\n"}},
       R"([{"rel_dir":".","ecosystem":"rust","package_manager":"cargo","commands":["cargo check","cargo test"]}])"},
      {"go", {{"go.mod", "module x\n"}},
       R"([{"rel_dir":".","ecosystem":"go","package_manager":"go","commands":["go build ./...","go test ./..."]}])"},
      {"python plain", {{"pyproject.toml", "[project]\nname='x'\n"}},
       R"([{"rel_dir":".","ecosystem":"python","package_manager":null,"commands":["python3 -m unittest"]}])"},
      {"python pytest and ruff", {{"pyproject.toml", "[tool.ruff]\n[tool.pytest.ini_options]\n"}},
       R"([{"rel_dir":".","ecosystem":"python","package_manager":null,"commands":["pytest","ruff check ."]}])"},
      {"makefile",
       {{"Makefile", ".PHONY: all\nCC := gcc\n# note: x\nall: build\n\tgcc x\n$(OBJ): y\na b: c\n" +
                         std::string(33, 't') + ": x\nbuild:\ntest:\nlint:\ndocs:\nextra:\n"}},
       R"([{"rel_dir":".","ecosystem":"make","package_manager":"make","commands":["make CC","make all","make build","make test","make lint","make docs"]}])"},
      {"makefile without targets", {{"Makefile", "\tonly recipes\n"}}, "[]"},
      {"all five in order",
       {{"package.json", R"({"scripts":{"build":"b"}})"},
        {"Cargo.toml", "[package]\nname=\"a\"\n"},
        {"go.mod", "m"},
        {"pyproject.toml", ""},
        {"Makefile", "x:\n"}},
       ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path ws = home.root() / ("ws" + std::to_string(i++));
    write_tree(ws, c.files);
    const Json packages = packages_of(ws);
    if (c.packages.empty()) {
      std::vector<std::string> ecosystems;
      for (const auto& p : packages) ecosystems.push_back(p["ecosystem"]);
      EXPECT_EQ(ecosystems, (std::vector<std::string>{"node", "rust", "go", "python", "make"})) << c.name;
    } else {
      EXPECT_EQ(oxv::json::compact(packages), c.packages) << c.name;
    }
  }
}

TEST(ProjectCommands, ScriptsAreRankedAndCapped) {
  EXPECT_EQ(pc::script_rank("test"), 0);
  EXPECT_EQ(pc::script_rank("build:web"), 0);
  EXPECT_EQ(pc::script_rank("typecheck"), 0);
  EXPECT_EQ(pc::script_rank("rust:fmt"), 0);
  EXPECT_EQ(pc::script_rank("tests"), 1);
  EXPECT_EQ(pc::script_rank("dev"), 1);

  oxv::testing::TempHome home;
  Json scripts = Json::object();
  for (const char* name : {"build", "dev", "lint", "test"}) scripts[name] = "x";
  for (int i = 0; i < 12; ++i) scripts["z" + std::to_string(10 + i)] = "x";
  write_tree(home.root() / "ws", {{"package.json", Json{{"scripts", scripts}}.dump()}});
  EXPECT_EQ(oxv::json::compact(packages_of(home.root() / "ws")[0]["commands"]),
            R"(["npm run build","npm run lint","npm test","npm run dev","npm run z10","npm run z11","npm run z12","npm run z13"])");
}

TEST(ProjectCommands, FilesThatCountAsAbsent) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  const fs::path outside = home.root() / "outside";
  write_tree(outside, {{"go.mod", "module x\n"}, {"AGENTS.md", "- a rule that is long enough\n"}});
  write_tree(ws, {{"Makefile", std::string(pc::kMaxSmallFileBytes, '#') + "\nx:\n"},
                  {"pyproject.toml", "\xff\xfe pytest"}});
  fs::create_symlink(outside / "go.mod", ws / "go.mod");
  fs::create_symlink(outside / "AGENTS.md", ws / "AGENTS.md");
  const auto found = pc::discover(ws);
  EXPECT_TRUE(found.packages.empty()) << found.to_json();
  EXPECT_TRUE(found.contributor_docs.empty());
  EXPECT_EQ(pc::render_prompt_section(ws), "");
  EXPECT_EQ(found.workspace, ws.string());
}

TEST(ProjectCommands, SubPackagesAndTheirBounds) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  write_tree(ws / "src-tauri", {{"Cargo.toml", "[package]\nname=\"app\"\n"}});
  write_tree(ws / "apps" / "web", {{"package.json", R"({"scripts":{"build":"b"}})"}});
  write_tree(ws / "apps" / "web" / "src-tauri", {{"Cargo.toml", "[package]\nname=\"desk\"\n"}});
  write_tree(ws / "apps" / ".hidden", {{"go.mod", "m"}});
  write_tree(ws / "elsewhere", {{"go.mod", "m"}});
  fs::create_symlink(ws / "elsewhere", ws / "apps" / "linked");
  write_tree(ws / "crates" / "b", {{"Cargo.toml", "[package]\nname=\"b\"\n"}});
  write_tree(ws / "crates" / "a", {{"Cargo.toml", "[package]\nname=\"a\"\n"}});
  std::vector<std::string> dirs;
  for (const auto& p : packages_of(ws)) dirs.push_back(p["rel_dir"]);
  EXPECT_EQ(dirs, (std::vector<std::string>{"src-tauri", "apps/web", "apps/web/src-tauri", "crates/a", "crates/b"}));

  // More than 7 entries stop the scan of further candidates; the list may still exceed 8.
  const fs::path big = home.root() / "big";
  const Files five = {{"package.json", R"({"scripts":{"b":"b"}})"}, {"Cargo.toml", ""}, {"go.mod", ""},
                      {"pyproject.toml", ""}, {"Makefile", "x:\n"}};
  write_tree(big, five);
  write_tree(big / "packages" / "p1", five);
  write_tree(big / "packages" / "p2", five);
  write_tree(big / "packages" / "p3", five);
  const Json packages = packages_of(big);
  EXPECT_EQ(packages.size(), 10u);
  EXPECT_EQ(packages.back()["rel_dir"], "packages/p1");
}

TEST(ProjectCommands, GuidelinesAndPromptSection) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  write_tree(ws, {{"AGENTS.md", "# Rules\n- short\n  - Always run the tests first\n- " + std::string(141, 'x') +
                                     "\n- Keep commits small please\n- 每个提交都要附带清楚的说明\n"},
                  {"CLAUDE.md", "- Rule four is long enough\n- Rule five is long enough\n- Rule six is long enough\n"
                                "- Rule seven never taken\n"},
                  {"go.mod", "m"}});
  write_tree(ws / "packages" / "a", {{"AGENTS.md", "- Rule eight is not taken\n"}});
  const auto found = pc::discover(ws);
  EXPECT_EQ(found.contributor_docs, (std::vector<std::string>{"AGENTS.md", "CLAUDE.md", "packages/a/AGENTS.md"}));
  EXPECT_EQ(found.contributor_highlights,
            (std::vector<std::string>{"[AGENTS.md] Always run the tests first", "[AGENTS.md] Keep commits small please",
                                      "[AGENTS.md] 每个提交都要附带清楚的说明", "[CLAUDE.md] Rule four is long enough",
                                      "[CLAUDE.md] Rule five is long enough", "[CLAUDE.md] Rule six is long enough"}));
  EXPECT_EQ(pc::render_prompt_section(ws),
            "# 仓库工程速览（Step-0 预发现，可直接选用无需重复探测根目录清单）\n"
            "- `.` (go)：go build ./... | go test ./...\n"
            "- 协作规范文件：`AGENTS.md`、`CLAUDE.md`、`packages/a/AGENTS.md`\n"
            "  - [AGENTS.md] Always run the tests first\n"
            "  - [AGENTS.md] Keep commits small please\n"
            "  - [AGENTS.md] 每个提交都要附带清楚的说明\n"
            "  - [CLAUDE.md] Rule four is long enough\n"
            "  - [CLAUDE.md] Rule five is long enough\n"
            "  - [CLAUDE.md] Rule six is long enough");

  // Long package lines fill the section: the guideline line and the highlights are left out.
  const fs::path crowded = home.root() / "crowded";
  Json scripts = Json::object();
  for (int i = 0; i < 8; ++i) scripts["build:" + std::string(71, static_cast<char>('a' + i))] = "x";
  const std::string manifest = Json{{"scripts", scripts}}.dump();
  write_tree(crowded, {{"package.json", manifest}, {"AGENTS.md", "- a rule that is long enough\n"}});
  for (const char* dir : {"a", "b", "c", "d", "e"}) write_tree(crowded / "apps" / dir, {{"package.json", manifest}});
  const std::string section = pc::render_prompt_section(crowded);
  EXPECT_LE(oxv::text::char_count(section), pc::kMaxPromptSectionChars);
  EXPECT_EQ(section.find("协作规范文件"), std::string::npos);
  EXPECT_NE(section.find("- `apps/b` (node)："), std::string::npos);
  EXPECT_EQ(section.find("apps/c"), std::string::npos);
}

}  // namespace
