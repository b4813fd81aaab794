// The office engine commands through `oxvantis --headless`: the status with the program's own pack, with a
// stand-in engine pack or only a command-line override, and the install from a signed loopback mirror.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/bundle_mirror.h"
#include "support/headless.h"
#include "support/quillmark_pack.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace qcmd_fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::MirrorServer;

std::string qcmd_node_rest() {
#if defined(__aarch64__)
  return "quillmark-headless/node-linux-arm64-latest.json";
#else
  return "quillmark-headless/node-linux-x64-latest.json";
#endif
}

// The program as `dir`/oxvantis: a hard link, or a copy on another file system, so that only what lies
// beside that copy counts as the program's own resources.
qcmd_fs::path qcmd_program_in(const qcmd_fs::path& dir) {
  qcmd_fs::create_directories(dir);
  const qcmd_fs::path program = qcmd_fs::path(OXV_BINARY_DIR) / "src" / "oxvantis";
  std::error_code linked;
  qcmd_fs::create_hard_link(program, dir / "oxvantis", linked);
  if (linked) qcmd_fs::copy_file(program, dir / "oxvantis");
  return dir / "oxvantis";
}

// The program with no Node.js to find; `apart`: run from a folder of its own, without the engine pack
// that lies beside the built program.
std::unique_ptr<HeadlessApp> qcmd_app(const oxv::testing::TempHome& home, std::vector<std::string> env,
                                      bool apart = false) {
  env.push_back("OXVANTIS_DISABLE_SYSTEM_NODE=");
  oxv::testing::HeadlessAppOptions options;
  options.env = std::move(env);
  options.home = &home;
  if (apart) options.program = qcmd_program_in(home.root() / "apart" / "bin").string();
  return std::make_unique<HeadlessApp>(std::move(options));
}

const Json kQcmdRouting = {
    {"ppt_new_and_enterprise_template", "oxvantis-pptx-core (office_job ppt_create / ppt_edit)"},
    {"ppt_external_surgical_and_audit", "embedded quillmark-headless (slides_read / slides_apply / slides_audit)"},
    {"word_suite_and_redline", "embedded quillmark-headless (docs_read / docs_apply / docs_compare / docs_check)"},
    {"excel_live_formulas_and_ops",
     "embedded quillmark-headless + WASI IronCalc (sheet_read / sheet_apply / sheet_check / sheet_links)"},
    {"pdf_and_legacy_convert", "embedded quillmark-headless (pdf_read / convert / merge / render)"},
};

TEST(QuillmarkCommandsE2e, StatusShowsWhatIsFound) {
  oxv::testing::TempHome home;
  const auto pack = home.root() / "pack";
  oxv::testing::write_quillmark_pack(pack, "3.1.0");
  oxv::testing::write_file(home.root() / "cli", "#!/bin/sh\n");

  struct Case {
    std::string what;
    std::vector<std::string> env;
    Json expected;
  } cases[] = {
      // The program's own pack lies beside it; without Node.js it cannot run.
      {"the program's own pack, no Node.js", {},
       {{"mode", "embedded_headless"}, {"installed", false}, {"version", "1.0.0"},
        {"headless_bundle_dir", OXV_BINARY_DIR "/src/tool-packs/quillmark-headless"}, {"node_path", nullptr},
        {"dual_core_routing", kQcmdRouting}}},
      // The user's own pack and override stand wherever they are; in a folder the commands can write,
      // the status says so.
      {"the stand-in pack", {"OXVANTIS_QUILLMARK_HEADLESS_DIR=" + pack.string()},
       {{"mode", "embedded_headless"}, {"installed", false}, {"version", "3.1.0"}, {"headless_bundle_dir", pack.string()},
        {"node_path", nullptr}, {"dual_core_routing", kQcmdRouting},
        {"review_not_shielded", "Office 引擎资源包可被命令改写：" + pack.string()}}},
      {"the override", {"OXVANTIS_QUILLMARK_CLI=" + (home.root() / "cli").string()},
       {{"mode", "embedded_headless"}, {"installed", true}, {"version", "1.0.0"},
        {"headless_bundle_dir", OXV_BINARY_DIR "/src/tool-packs/quillmark-headless"}, {"node_path", nullptr},
        {"dual_core_routing", kQcmdRouting},
        {"review_not_shielded", "OXVANTIS_QUILLMARK_CLI 指向的文件可被命令改写：" + (home.root() / "cli").string()}}},
  };
  for (const auto& c : cases) {
    auto app = qcmd_app(home, c.env);
    const Json status = app->ok("quillmark_status");
    EXPECT_EQ(oxv::json::compact(status), oxv::json::compact(c.expected)) << c.what;
  }
}

// The program's own resources: the program in a folder of its own, so the pack is found beside that
// copy only.
TEST(QuillmarkCommandsE2e, StatusFindsAPackAmongTheProgramsResources) {
  oxv::testing::TempHome home;
  const auto broken = home.root() / "broken";
  oxv::testing::write_quillmark_pack(broken);
  qcmd_fs::remove(broken / "wasm" / "pdfium.wasm");
  const std::vector<std::string> places = {"bin/tool-packs/quillmark-headless",
                                           "bin/resources/tool-packs/quillmark-headless",
                                           "Resources/tool-packs/quillmark-headless",
                                           "Resources/_up_/tool-packs/quillmark-headless"};
  for (const auto& place : places) {
    const auto app_dir = home.root() / "app";
    qcmd_fs::remove_all(app_dir);
    (void)qcmd_program_in(app_dir / "bin");
    oxv::testing::write_quillmark_pack(app_dir / place, "5.0.0");
    oxv::testing::HeadlessAppOptions options;
    options.program = (app_dir / "bin" / "oxvantis").string();
    options.env = {"OXVANTIS_DISABLE_SYSTEM_NODE=", "OXVANTIS_QUILLMARK_HEADLESS_DIR=" + broken.string()};
    options.home = &home;
    HeadlessApp app(std::move(options));
    const Json status = app.ok("quillmark_status");
    EXPECT_EQ(status["version"], "5.0.0") << place;
    EXPECT_EQ(status["headless_bundle_dir"], (app_dir / place).string()) << place;
  }
}

TEST(QuillmarkCommandsE2e, EnsureRuntimeInstallsFromTheSignedMirrorOnce) {
  oxv::testing::TempHome home;
  oxv::testing::BundleMirror mirror(home.root() / "keys");
  mirror.publish("quillmark-headless/latest.json", "2.0.0", "quillmark-headless/pack-2.0.0.zip",
                 oxv::testing::quillmark_pack_zip("quillmark-headless", "2.0.0"));
  mirror.publish(qcmd_node_rest(), "20.11.1", "quillmark-headless/node-20.11.1.zip", oxv::testing::quillmark_node_zip());
  auto app = qcmd_app(home, mirror.env(), /*apart=*/true);

  // Two calls in flight: the pack and Node.js are each downloaded once.
  const Json first = app->send("quillmark_ensure_runtime");
  const Json second = app->send("quillmark_ensure_runtime");
  auto a = app->wait_reply(first, std::chrono::seconds(60));
  auto b = app->wait_reply(second, std::chrono::seconds(60));
  ASSERT_TRUE(a.ok()) << a;
  ASSERT_TRUE(b.ok()) << b;
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(mirror.count("pack-2.0.0.zip"), 1u);
  EXPECT_EQ(mirror.count("node-20.11.1.zip"), 1u);

  const auto office = home.app_home() / "office";
  const Json reply = a.value();
  EXPECT_EQ(reply["installed"], true);
  EXPECT_EQ(reply["version"], "2.0.0");
  EXPECT_EQ(reply["headless_bundle_dir"], (office / "quillmark-headless" / "2.0.0").string());
  EXPECT_EQ(reply["node_path"], (office / "node-runtime" / "20.11.1" / "node-v20-linux-x64" / "bin" / "node").string());
  EXPECT_EQ(oxv::json::compact(app->ok("quillmark_status")), oxv::json::compact(reply));

  // Installed: a further call requests nothing.
  const size_t requests = mirror.hits().size();
  EXPECT_EQ(app->ok("quillmark_ensure_runtime"), reply);
  EXPECT_EQ(mirror.hits().size(), requests);
}

TEST(QuillmarkCommandsE2e, EnsureRuntimeStopsAtAFailingPack) {
  oxv::testing::TempHome home;
  oxv::testing::BundleMirror mirror(home.root() / "keys");
  mirror.put("quillmark-headless/latest.json",
             mirror.manifest("2.0.0", mirror.url(MirrorServer::https, "quillmark-headless/pack.zip"), std::string(64, 'a')));
  mirror.put("quillmark-headless/pack.zip", "not the archive the manifest names");
  mirror.publish(qcmd_node_rest(), "20.11.1", "quillmark-headless/node.zip", oxv::testing::quillmark_node_zip());
  auto app = qcmd_app(home, mirror.env(), /*apart=*/true);
  EXPECT_EQ(app->err("quillmark_ensure_runtime"), "quillmark-headless-checksum-mismatch");
  EXPECT_EQ(mirror.count(qcmd_node_rest()), 0u);
  EXPECT_FALSE(qcmd_fs::exists(home.app_home() / "office" / "node-runtime"));
}

}  // namespace
