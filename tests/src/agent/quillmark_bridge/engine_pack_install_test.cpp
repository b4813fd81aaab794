// The project's own engine pack as a download: scripts/make_engine_pack.py makes its archive and a
// manifest signed with the mirror's key, the real installer fetches, verifies and unpacks them from a
// loopback mirror, and the installed pack runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/quillmark_bridge/install.h"
#include "agent/quillmark_bridge/location.h"
#include "agent/quillmark_bridge/runner.h"
#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/bundle_mirror.h"
#include "support/quillmark_engine.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace qb = agent::quillmark_bridge;
namespace qpi_fs = std::filesystem;
using oxv::testing::MirrorServer;

// Runs the whole chain in order: build the signed archive, publish it on the mirror, install it,
// then use the installed pack. Each stage is asserted before the next, so a failure points at the
// stage that broke.
TEST(QuillmarkEnginePack, InstallsFromASignedMirrorAndRuns) {
  const qpi_fs::path source_pack = oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::BundleMirror mirror{home.root() / "keys"};
  mirror.apply(overrides);
  // Both settings are cleared so that a pack or CLI configured on the developer's machine cannot
  // take the place of the downloaded one.
  overrides.set(std::string(qb::kHeadlessDirSetting), std::nullopt);
  overrides.set(std::string(qb::kCliSetting), std::nullopt);

  const qpi_fs::path dist = home.root() / "dist";
  oxv::process::RunOptions make_options;
  make_options.timeout = std::chrono::minutes(3);
  // The script gets the mirror's own signing key and https base, so the signature and the archive
  // address in the manifest both fit the mirror set up above.
  auto made = oxv::process::run({"python3", std::string(OXV_SOURCE_DIR) + "/scripts/make_engine_pack.py", "--key",
                                 mirror.signer().key_path().string(), "--base", mirror.base(MirrorServer::https),
                                 "--out", dist.string()},
                                make_options);
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  const auto manifest = oxv::json::parse(oxv::testing::read_file(dist / "latest.json"));
  ASSERT_TRUE(manifest);
  // The version comes from the manifest, so the archive name, the mirror route and the expected
  // install folder all follow it without a number fixed here.
  const std::string version = (*manifest)["version"];
  const std::string archive = "quillmark-headless-" + version + ".zip";
  EXPECT_EQ((*manifest)["archive_url"], mirror.url(MirrorServer::https, "quillmark-headless/" + archive));
  // Both routes must be in place before the install call below, which fetches them.
  mirror.put("quillmark-headless/latest.json", oxv::testing::read_file(dist / "latest.json"));
  mirror.put("quillmark-headless/" + archive, oxv::testing::MirrorRoute{.file = dist / archive});

  auto pack = qb::ensure_headless_pack();
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->bundle_dir, qb::headless_pack_root() / version);
  EXPECT_EQ(pack->version, version);
  const auto status = qb::inspect_status();
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.version, version);

  // The installed copy does the work, not the source tree's.
  const qpi_fs::path ws = home.root() / "ws";
  qpi_fs::create_directories(ws);
  auto guide = qb::run_quillmark_cli(ws, {}, "guide", {"sheets", "--index", "--json"});
  ASSERT_TRUE(guide) << guide.error();
  EXPECT_EQ((*guide)["ok"], true) << *guide;
  EXPECT_EQ((*guide)["domain"], "sheets");
  // The header is row 1, so the numbers land in A2 and B2 and the formula in C2: 2 + 3 = 5.
  oxv::testing::write_file(ws / "data.json", R"([["a", "b", "sum"], [2, 3, "=A2+B2"]])");
  auto created = qb::run_quillmark_cli(ws, {}, "create", {"--type", "xlsx", "--from", "data.json", "--out", "t.xlsx", "--json"});
  ASSERT_TRUE(created) << created.error();
  // With data_only, openpyxl returns the result stored in the file and calculates nothing itself,
  // so a 5 shows that the engine computed the formula and saved its value; without a stored result
  // this would print None.
  const std::string sum = oxv::testing::python_check(
      "import openpyxl, sys\nprint(openpyxl.load_workbook(sys.argv[1], data_only=True).active['C2'].value)",
      {(ws / "t.xlsx").string()});
  EXPECT_EQ(oxv::text::trim(sum), "5");
  (void)source_pack;
}

}  // namespace
