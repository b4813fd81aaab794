/*
 * Runs the check, read and save tools against a small deck on disk, through the same execute call
 * for each, and compares their JSON answers or their error texts. The fixture writes a main file
 * and one page into the workspace before each test. The read tool supplies the revision that a
 * guarded save must hand back, and reading again afterwards confirms the revision the save
 * reported. Schemas, permissions and the tools' places in the builtin list are checked separately.
 */
#include "pptd/tools.h"

#include <gtest/gtest.h>

#include "plugin_runtime/host_tools.h"
#include "pptd_fixture.h"
#include "support/tool_workspace.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

struct PptdTools : ::testing::Test, oxv::testing::ToolWorkspace {
  pptd::PptdCheckTool check;
  pptd::PptdReadTool read;
  pptd::PptdSaveTool save;
  fs::path deck;

  PptdTools() {
    deck = ws / "deck";
    fs::create_directories(deck / "pages");
    oxv::testing::write_file(deck / "presentation.pptd", pptd_test::kMain);
    oxv::testing::write_file(deck / "pages" / "p1.page", pptd_test::kPage);
  }
  // An unexpected success is wrapped in an ok mark with its output, so the failed comparison shows
  // what the tool returned.
  std::string error_of(const agent::tool::Tool& tool, const Json& args) {
    auto out = tool.execute(args, context);
    return out ? "<ok " + out->to_model_string() + ">" : out.error().message;
  }
  // Also requires that the answer is purely structured, with no content blocks. On failure it
  // records the error and returns null JSON.
  Json value_of(const agent::tool::Tool& tool, const Json& args) {
    auto out = tool.execute(args, context);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    if (!out) return Json();
    EXPECT_TRUE(out->blocks.empty());
    return out->structured;
  }
};

TEST_F(PptdTools, DescriptorsAndPlaceInTheBuiltinList) {
  EXPECT_EQ(oxv::json::compact(save.params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{"basePath":{"type":"string","description":"工作区内已存在的 PPTD 项目目录"},"pptdPath":{"type":"string","description":"与 basePath 同项目的主文件，和 expectedRevision 一起使用"},"expectedRevision":{"type":"string","description":"pptd_read 返回的当前版本，与 pptdPath 一起使用"},"changes":{"type":"array","maxItems":2000,"items":{"type":"object","additionalProperties":false,"properties":{"path":{"type":"string"},"operate":{"type":"string","enum":["write","delete"],"default":"write"},"content":{"type":"string"}},"required":["path"]}}},"required":["basePath","changes"]})");
  // Check and read take the same arguments, so one schema is compared with the other instead of
  // being written out twice.
  EXPECT_EQ(oxv::json::compact(check.params_schema()), oxv::json::compact(read.params_schema()));
  const auto meta = agent::tool::normalize_tool_metadata(save);
  EXPECT_EQ(meta.descriptor.capabilities, (std::vector<std::string>{"office", "slides", "pptd"}));
  EXPECT_EQ(meta.descriptor.permissions, (std::vector<std::string>{"workspace_write"}));
  EXPECT_EQ(meta.descriptor.danger, agent::tool::ToolDangerClass::workspace_mutation);
  EXPECT_TRUE(meta.allow_requirements.write);
  EXPECT_FALSE(meta.descriptor.supports_cancel);
  const auto read_meta = agent::tool::normalize_tool_metadata(read);
  EXPECT_TRUE(read_meta.descriptor.permissions.empty());
  EXPECT_EQ(read_meta.allow_requirements, agent::tool::AllowRequirements{});

  std::vector<std::string> names;
  for (const auto& tool : plugin_runtime::host_tools::builtin_tools()) names.push_back(tool->name());
  // A name that is not in the list yields the list's length.
  auto at = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("web_fetch"), at("pptd_check"));
  EXPECT_EQ(at("pptd_check") + 1, at("pptd_read"));
  EXPECT_EQ(at("pptd_read") + 1, at("pptd_save"));
  EXPECT_LT(at("pptd_save"), at("agent_delegate"));
}

TEST_F(PptdTools, ReadCheckAndSave) {
  // A path of blanks counts as missing, and so does one that is not a string.
  EXPECT_EQ(error_of(read, {{"path", "   "}}), "pptd_read 需要 path");
  EXPECT_EQ(error_of(check, {{"path", 5}}), "pptd_check 需要 path");
  // Blanks around the path are trimmed, and the project directory serves as well as its main file.
  const Json deck_json = value_of(read, {{"path", " deck "}});
  EXPECT_EQ(deck_json["pages"].size(), 1u);
  EXPECT_EQ(value_of(check, {{"path", "deck/presentation.pptd"}})["ok"], true);

  EXPECT_EQ(error_of(save, {{"basePath", "deck"}}), "参数无效：missing field `changes`");
  EXPECT_EQ(error_of(save, {{"basePath", "deck/presentation.pptd"}, {"changes", Json::array()}}),
            "pptd_save 的 basePath 必须是工作区内已存在的目录");
  // The main file and the expected revision belong together; giving one alone is refused.
  EXPECT_EQ(error_of(save, {{"basePath", "deck"}, {"pptdPath", "deck"}, {"changes", Json::array()}}),
            "pptdPath 和 expectedRevision 必须同时提供");
  EXPECT_NE(error_of(save, {{"basePath", "../"}, {"changes", Json::array()}}).find("路径超出工作区范围"), std::string::npos);

  // Without a main file and revision the save is unguarded: it may write any kind of file and
  // reports no revision. The unknown field extra is ignored here.
  const Json plain = value_of(save, {{"basePath", "deck"}, {"extra", 1}, {"changes", {{{"path", "notes.txt"}, {"content", "n"}}}}});
  EXPECT_EQ(plain["saveState"], "saved");
  EXPECT_FALSE(plain.contains("revision"));
  // A change may also be given by position as path, operation and content. The reported revision
  // must equal the one a new read finds.
  const Json checked = value_of(save, {{"basePath", "deck"},
                                       {"pptdPath", "deck"},
                                       {"expectedRevision", deck_json["revision"]},
                                       {"changes", Json::array({Json::array({"pages/p1.page", "write", "elements: []\n"})})}});
  EXPECT_EQ(checked["saveState"], "saved");
  EXPECT_EQ(checked["revision"], value_of(read, {{"path", "deck"}})["revision"]);
}

}  // namespace
