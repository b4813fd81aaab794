// The deck images read and the import and export tools: references served as data URLs or HTTPS
// addresses, the tools' argument mapping, their path checks and their cancel checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "convert_fixture.h"
#include "pptd/images.h"
#include "pptd/project.h"
#include "plugin_runtime/host_tools.h"
#include "pptd/tools.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

// Each reference gets its own slot in urls, at its own index. One that cannot be served leaves an
// empty string there instead of failing the call, so a single bad picture does not cost the
// others.
TEST(PptdImages, ReferencesServedOrEmpty) {
  oxv::testing::TempHome home;
  const fs::path base = home.root() / "deck";
  fs::create_directories(base / "images");
  oxv::testing::write_file(base / "images/a.PNG", "png");
  oxv::testing::write_file(base / "b.jpeg", "jpg");
  oxv::testing::write_file(base / "c.svg", "<svg/>");
  oxv::testing::write_file(home.root() / "secret.png", "secret");
  // The name out.png has nothing suspicious in it; only following the link shows that its target
  // lies outside the deck.
  fs::create_symlink(home.root() / "secret.png", base / "out.png");
  oxv::testing::write_file(base / "exact.png", "");
  // Resizing sets the length without writing that many bytes. Exactly kMaxImageBytes is served and
  // one byte more is not.
  fs::resize_file(base / "exact.png", pptd::kMaxImageBytes);
  oxv::testing::write_file(base / "big.png", "");
  fs::resize_file(base / "big.png", pptd::kMaxImageBytes + 1);
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // check for a regular file could hang here.
  ASSERT_EQ(::mkfifo((base / "a.png").c_str(), 0600), 0);
  const std::vector<std::string> refs = {"images/a.PNG?v=3", "https://Example.com/x.png", "http://example.com/x.png",
                                         "c.svg", "../secret.png", "out.png", "big.png", "a.png", " b.jpeg#frag", "exact.png"};
  auto got = pptd::read_slides_images(base, refs);
  ASSERT_TRUE(got) << got.error();
  const Json& urls = (*got)["urls"];
  ASSERT_EQ(urls.size(), refs.size());
  EXPECT_EQ(urls[0], "data:image/png;base64," + oxv::crypto::base64_encode("png"));
  // The host comes back in lower case.
  EXPECT_EQ(urls[1], "https://example.com/x.png");
  // In order: plain http, an unsupported type, a path leaving the deck, the outward link, the
  // oversized file and the FIFO.
  for (std::size_t i = 2; i <= 7; ++i) EXPECT_EQ(urls[i], "") << refs[i];
  // The leading blank and the fragment are dropped before the file is looked up, and jpeg is
  // served under image/jpeg.
  EXPECT_EQ(urls[8], "data:image/jpeg;base64," + oxv::crypto::base64_encode("jpg"));
  // Base64 writes four characters for each started group of three bytes: 10485760 bytes make
  // 3495254 groups, hence 13981016 characters.
  EXPECT_EQ(urls[9].get<std::string>().size(), std::string("data:image/png;base64,").size() + 13981016);

  EXPECT_EQ(oxv::json::compact(pptd::read_slides_images(base, {}).value()), R"({"urls":[]})");
  // Too many references fail the whole call, unlike a single bad one; 501 is one over the limit.
  auto many = pptd::read_slides_images(base, std::vector<std::string>(501, "a.png"));
  EXPECT_EQ(many ? "<ok>" : many.error(), "一次最多读取 500 张 PPTD 图片");
  auto file_base = pptd::read_slides_images(base / "b.jpeg", {});
  EXPECT_EQ(file_base ? "<ok>" : file_base.error(), "PPTD basePath 必须是已存在的项目目录");
}

// The constructor can write into ws because base classes are built before its body runs.
// GoogleTest makes a new fixture for each test, so the token cancelled in one test does not reach
// another.
struct PptdImportTools : ::testing::Test, oxv::testing::ToolWorkspace {
  pptd::PptdImagesTool images;
  pptd::PptdConvertTool convert;
  pptd::PptdExportTool export_tool;

  PptdImportTools() {
    pptd_convert_test::MiniSlide slide;
    slide.tree = pptd_convert_test::text_box("Title 1", 2, "<a:p><a:r><a:t>Hello</a:t></a:r></a:p>");
    oxv::testing::write_file(ws / "in.pptx", pptd_convert_test::zip_of(pptd_convert_test::mini_deck({slide})));
  }
  // Turns either result into text; the error prefix keeps a refusal from being taken for a tool's
  // normal answer.
  std::string outcome(const agent::tool::Tool& tool, const Json& args) {
    auto out = tool.execute(args, context);
    return out ? out->to_model_string() : "error: " + out.error().message;
  }
};

TEST_F(PptdImportTools, DescriptorsAndPlaces) {
  EXPECT_EQ(oxv::json::compact(images.params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{"basePath":{"type":"string","description":"工作区或当前会话参考资料中的 PPTD 项目目录"},"filePaths":{"type":"array","items":{"type":"string"},"maxItems":500}},"required":["basePath","filePaths"]})");
  EXPECT_EQ(oxv::json::compact(export_tool.params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{"path":{"type":"string","description":"源保留型 presentation.pptd 的路径"},"output_path":{"type":"string","description":"工作区内尚不存在的 .pptx 路径"},"expected_revision":{"type":"string","description":"pptd_read 返回的 revision，拒绝旧版本导出"}},"required":["path","output_path","expected_revision"]})");
  const auto image_meta = agent::tool::normalize_tool_metadata(images);
  EXPECT_TRUE(image_meta.descriptor.permissions.empty());
  EXPECT_EQ(image_meta.descriptor.danger, agent::tool::ToolDangerClass::safe_read);
  // Convert and export are of different types, so the casts give the braced list one element type
  // to loop over.
  for (const agent::tool::Tool* writer : {static_cast<const agent::tool::Tool*>(&convert), static_cast<const agent::tool::Tool*>(&export_tool)}) {
    const auto meta = agent::tool::normalize_tool_metadata(*writer);
    EXPECT_EQ(meta.descriptor.permissions, (std::vector<std::string>{"workspace_write"}));
    EXPECT_EQ(meta.descriptor.danger, agent::tool::ToolDangerClass::workspace_mutation);
    EXPECT_TRUE(meta.allow_requirements.write);
    EXPECT_EQ(meta.descriptor.capabilities, (std::vector<std::string>{"office", "slides", "pptd"}));
  }
  std::vector<std::string> names;
  for (const auto& tool : plugin_runtime::host_tools::builtin_tools()) names.push_back(tool->name());
  const auto at = std::find(names.begin(), names.end(), "pptd_check");
  ASSERT_NE(at, names.end());
  // The six names must stand side by side in this order, not merely be present.
  EXPECT_EQ(std::vector<std::string>(at, at + 6),
            (std::vector<std::string>{"pptd_check", "pptd_read", "pptd_save", "pptd_images", "pptd_convert", "pptd_export"}));
}

TEST_F(PptdImportTools, ConvertThenExportThroughTheTools) {
  // Even an empty existing directory is refused as a conversion target.
  fs::create_directory(ws / "taken");
  EXPECT_EQ(outcome(convert, {{"path", "in.pptx"}, {"output_dir", "taken"}}), "error: 转换目标必须是尚不存在的新目录");
  EXPECT_TRUE(outcome(convert, {{"path", "in.pptx"}, {"output_dir", "x"}, {"extra", 1}}).starts_with("error: unknown field"));
  auto converted = convert.execute({{"path", "in.pptx"}, {"output_dir", "deck"}}, context);
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_EQ(converted->structured["ok"], true);
  // Export asks for the revision the caller last saw, so it is read from the freshly converted
  // deck.
  const std::string revision = pptd::load_deck(ws / "deck").value().revision;
  const Json args = {{"path", "deck/presentation.pptd"}, {"output_path", "out.pptx"}, {"expected_revision", revision}};
  Json extra = args;
  extra["force"] = true;
  EXPECT_TRUE(outcome(export_tool, extra).starts_with("error: unknown field"));
  auto exported = export_tool.execute(args, context);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->structured["byte_identical"], true);
  // No page was edited, so the export must give back the imported package byte for byte.
  EXPECT_EQ(oxv::testing::read_file(ws / "out.pptx"), oxv::testing::read_file(ws / "in.pptx"));
  EXPECT_EQ(outcome(images, {{"basePath", "deck"}, {"filePaths", {"https://example.com/a.gif"}}}),
            R"({"urls":["https://example.com/a.gif"]})");
  // A file given as basePath is refused in the tool's own words, which differ from the message
  // read_slides_images gives for the same mistake.
  EXPECT_EQ(outcome(images, {{"basePath", "in.pptx"}, {"filePaths", Json::array()}}),
            "error: pptd_images 的 basePath 必须是已存在的项目目录");

  // Cancelling comes last because the context is shared: the calls after it get the cancelled
  // token.
  context.cancel.cancel();
  EXPECT_EQ(outcome(convert, {{"path", "in.pptx"}, {"output_dir", "deck2"}}), "error: 转换已取消");
  // out.pptx already exists by now. A new name leaves cancellation as the reason for the refusal.
  Json second = args;
  second["output_path"] = "out2.pptx";
  EXPECT_EQ(outcome(export_tool, second), "error: 导出已取消");
  // A cancelled call must leave no target behind, neither a directory nor a package.
  EXPECT_FALSE(fs::exists(ws / "deck2"));
  EXPECT_FALSE(fs::exists(ws / "out2.pptx"));
}

}  // namespace
