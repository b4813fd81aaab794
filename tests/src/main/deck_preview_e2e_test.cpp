// The deck preview through `oxvantis --headless`: a real three-slide deck rendered by LibreOffice at the
// runtime tier's DPI into one folder per deck revision, the extension rules, and the value reply of a
// renderer that has no tools (a test-only start-up whose renderer has empty candidate lists), and damaged
// packages named before the office suite is started.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "common/crypto.h"
#include "support/stand_in_env.h"
#include "support/test_files.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/headless.h"
#include "support/render_tools.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

fs::path dp_write_deck(const fs::path& path) {
  pptx_test::write_file(path, pptx_test::deck_bytes({"One", "Two", "Three"}));
  return path;
}

TEST(LibreOffice, DeckPreviewThroughHeadless) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  HeadlessApp app;
  app.set_timeout(std::chrono::seconds(180));
  const fs::path deck = dp_write_deck(app.home().root() / "three.pptx");
  const std::string digest = *oxv::crypto::sha256_file_hex(deck);

  const Json first = app.ok("office_deck_preview", {{"path", "  " + deck.string() + " "}});
  ASSERT_EQ(first["status"], "ok") << first.dump();
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "slides", "slide_meta", "renderer", "artifact_revision"}));
  EXPECT_EQ(first["artifact_revision"], digest);
  ASSERT_EQ(first["slides"].size(), 3u);
  // The renderer's page folder inside the preview's "slides" folder.
  const fs::path folder = fs::path(first["slides"][0].get<std::string>()).parent_path().parent_path();
  EXPECT_EQ(folder.filename(), "slides");
  EXPECT_EQ(folder.parent_path().filename(), digest);
  EXPECT_EQ(folder.parent_path().parent_path().filename(), "oxvantis-office-preview");
  // The per-user private temporary folder of the home, never the shared one.
  EXPECT_TRUE(folder.string().starts_with(fs::canonical(app.home().runtime_dir()).string())) << folder;
  EXPECT_FALSE(fs::exists(folder.parent_path() / "source.pptx"));
  // 13.333 inches at 82 DPI.
  EXPECT_NEAR(first["slide_meta"][0]["width"].get<double>(), 1093, 1);
  EXPECT_GT(first["slide_meta"][0]["bytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(first["renderer"].get<std::string>().find("soffice") != std::string::npos) << first["renderer"];

  // The same deck again, under an upper-case extension: the same folder, re-made.
  fs::copy_file(deck, app.home().root() / "THREE.PPTX");
  const Json again = app.ok("office_deck_preview", {{"path", (app.home().root() / "THREE.PPTX").string()}});
  ASSERT_EQ(again["status"], "ok") << again.dump();
  EXPECT_EQ(again["slides"], first["slides"]);
  EXPECT_EQ(again["artifact_revision"], digest);

  // Files an office program opens but the preview does not: the refusal says to save them as .pptx.
  const std::pair<const char*, const char*> refused[] = {
      {"old.ppt", "“old.ppt”是PowerPoint 97-2003 旧格式演示文稿（.ppt）"},
      {"macro.pptm", "“macro.pptm”是启用宏的演示文稿（.pptm），另存为 .pptx 时宏不会保留"},
      {"show.PPSX", "“show.PPSX”是PowerPoint 放映文件（.ppsx）"},
      {"show.ppsm", "“show.ppsm”是启用宏的放映文件（.ppsm），另存为 .pptx 时宏不会保留"},
      {"brand.potx", "“brand.potx”是PowerPoint 模板（.potx）"},
  };
  for (const auto& [name, what] : refused) {
    fs::copy_file(deck, app.home().root() / name);
    EXPECT_EQ(app.err("office_deck_preview", {{"path", (app.home().root() / name).string()}}),
              std::string("逐页预览只支持 .pptx 文件。") + what +
                  "；请先在 PowerPoint、WPS 或 LibreOffice 中打开它，用“另存为”保存成 .pptx（PowerPoint 演示文稿），再打开另存的 .pptx 文件。")
        << name;
  }
  const std::string missing = app.err("office_deck_preview", {{"path", (app.home().root() / "none.pptx").string()}});
  EXPECT_TRUE(missing.starts_with("PPTX 无法访问 " + (app.home().root() / "none.pptx").string() + ": ")) << missing;
}

TEST(LibreOffice, DeckPreviewOnTheLowMemoryTier) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::HeadlessAppOptions options;
  options.env = {"OXVANTIS_FORCE_LOWMEM=1"};
  options.timeout = std::chrono::seconds(180);
  HeadlessApp app(options);
  const fs::path deck = dp_write_deck(app.home().root() / "three.pptx");
  const Json reply = app.ok("office_deck_preview", {{"path", deck.string()}});
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  EXPECT_NEAR(reply["slide_meta"][2]["width"].get<double>(), 853, 1);
}

// The converter is a stand-in that records each start and fails: a sound deck reaches it, a damaged one
// is named before it.
TEST(DeckPreview, DamagedPackageIsNamedBeforeAnyRender) {
  // The office suite sees a /tmp of its own, so the stand-in's record lies outside /tmp.
  char folder[] = "/dev/shm/oxv-preview-record-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr) << "this test needs a writable /dev/shm: " << std::strerror(errno);
  struct DpRemoveRecord {
    fs::path folder;
    ~DpRemoveRecord() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } remove_record{folder};
  const fs::path record = fs::path(folder) / "converter.record";
  oxv::testing::HeadlessAppOptions options;
  oxv::testing::TempHome home;
  options.home = &home;
  options.env = {"OXVANTIS_SOFFICE=" + oxv::testing::stand_in_with(home.root(),
                                                                   OXV_SOURCE_DIR "/tests/support/deck_render/recording_converter",
                                                                   {{"OXV_RECORD_FILE", record.string()}})
                                           .string()};
  HeadlessApp app(options);
  const std::string sound = pptx_test::deck_bytes({"One", "Two"});
  const auto without = [&](std::string_view name) {
    auto entries = pptx_test::entries_of(sound);
    std::erase_if(entries, [&](const auto& entry) { return entry.first == name; });
    return pptx_test::zip_of(entries);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string fault;  // what the reply names after the path
  } cases[] = {
      {"cut short", sound.substr(0, sound.size() / 2), "read pptx: "},
      {"not a zip", "just some text", "read pptx: "},
      {"no content types", without("[Content_Types].xml"), "missing [Content_Types].xml"},
      {"no presentation", without("ppt/presentation.xml"), "missing ppt/presentation.xml"},
      {"listed slide missing", without("ppt/slides/slide2.xml"), "missing ppt/slides/slide2.xml"},
  };
  for (const auto& c : cases) {
    const fs::path deck = home.root() / (std::string(c.name) + ".pptx");
    oxv::testing::write_file(deck, c.bytes);
    const std::string err = app.err("office_deck_preview", {{"path", deck.string()}});
    EXPECT_TRUE(err.starts_with("PPTX 包已损坏 " + deck.string() + ": " + c.fault)) << c.name << ": " << err;
  }
  EXPECT_FALSE(fs::exists(record)) << oxv::testing::read_file(record);

  // The sound deck does reach the converter, which fails it as a render.
  const Json reply = app.ok("office_deck_preview", {{"path", dp_write_deck(home.root() / "sound.pptx").string()}});
  EXPECT_EQ(reply["status"], "failed") << reply.dump();
  EXPECT_TRUE(fs::exists(record)) << reply.dump();
}

TEST(DeckPreview, RendererWithoutToolsIsAValueReply) {
  oxv::testing::HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/deck_preview_app";
  HeadlessApp app(options);
  const fs::path deck = dp_write_deck(app.home().root() / "three.pptx");
  const Json reply = app.ok("office_deck_preview", {{"path", deck.string()}});
  EXPECT_EQ(reply, (Json{{"status", "renderer_unavailable"},
                         {"detail", "缺 pptx→PDF 转换器：未找到 LibreOffice（soffice）。PDF→PNG 光栅化也缺失。装 LibreOffice 或设 "
                                    "OXVANTIS_SOFFICE 后即可启用这个 LibreOffice-only 渲染入口。"},
                         {"slides", Json::array()}}));
}

}  // namespace
