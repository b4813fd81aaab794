// The desktop computer-use commands through `oxvantis --headless`: the helper probe on a new home, with
// an executable and with a folder at the helper's path, and a project's allow-list read and replaced.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "support/headless.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

Json dre_app(const std::string& id, const std::string& exe) {
  return {{"application_id", id},
          {"display_name", "App " + id},
          {"binding", {{"platform", "windows"}, {"canonical_exe", exe}, {"signer", "Example Corp"}, {"product", "App"}}}};
}

TEST(DesktopRuntimeEndToEnd, HelperProbeAtTheHelperPath) {
  HeadlessApp app;
  const fsys::path helper = app.home().app_home() / "market" / "tool_pack" / "com.oxvantis.tool.desktop.macos" /
                            "current" / "oxvantis-desktop-macos";
  const Json none = app.ok("desktop_runtime_status");
  EXPECT_EQ(none["platform"], "macos");
  EXPECT_EQ(none["installed"], Json({{"state", "missing"}, {"helper_path", helper.string()}, {"reason_code", "helper_missing"}}));
  EXPECT_EQ(none["availability"], Json({{"state", "unavailable"},
                                        {"reason_codes", {"desktop_observe_permission_missing", "helper_compatibility_unknown",
                                                          "helper_missing"}}}));
  EXPECT_EQ(none["advertised_tools"], Json::array());
  for (const char* key : {"observe", "control", "screen_capture", "clipboard_read", "clipboard_write"}) {
    EXPECT_EQ(none["permission"][key], "not_determined");
  }

  oxv::testing::write_file(helper, "#!/bin/sh\n");
  fsys::permissions(helper, fsys::perms(0755));
  const Json present = app.ok("desktop_runtime_status");
  EXPECT_EQ(present["installed"]["state"], "installed");
  EXPECT_EQ(present["compatible"]["state"], "incompatible");
  EXPECT_EQ(present["compatible"]["reason_code"], "helper_digest_mismatch");

  fsys::remove(helper);
  fsys::create_directories(helper);
  EXPECT_EQ(app.ok("desktop_runtime_status")["installed"]["reason_code"], "helper_file_invalid");
}

TEST(DesktopRuntimeEndToEnd, ProjectAllowlistGetAndSet) {
  HeadlessApp app;
  EXPECT_EQ(app.ok("desktop_project_allowlist_get", {{"projectId", "proj-a"}}),
            Json::parse(R"({"schema_version":"1.0.0","project_id":"proj-a","revision":0,"applications":[]})"));
  const fsys::path file = app.home().app_home() / "projects" / "proj-a" / "desktop-allowlist.json";
  EXPECT_FALSE(fsys::exists(file));

  const Json list{{"schema_version", "1.0.0"},
                  {"project_id", "proj-a"},
                  {"revision", 0},
                  {"applications", {dre_app("zeta", "C:\\z.exe"), dre_app("alpha", "C:/a.exe")}}};
  const Json saved = app.ok("desktop_project_allowlist_set", {{"allowlist", list}});
  EXPECT_EQ(saved["revision"], 1);
  EXPECT_EQ(saved["applications"][0]["application_id"], "alpha");
  EXPECT_EQ(saved["applications"][0]["binding"]["canonical_exe"], "C:/a.exe");
  EXPECT_EQ(app.ok("desktop_project_allowlist_get", {{"projectId", "proj-a"}}), saved);
  EXPECT_EQ(oxv::testing::read_file(file), oxv::json::pretty(saved));

  // The positional form of the record.
  const Json positional = Json::array({"1.0.0", "proj-a", 1, Json::array({dre_app("beta", "C:\\b.exe")})});
  EXPECT_EQ(app.ok("desktop_project_allowlist_set", {{"allowlist", positional}})["revision"], 2);

  Json duplicate = list;
  duplicate["applications"][1]["binding"]["canonical_exe"] = "C:/z.exe";
  EXPECT_EQ(app.err("desktop_project_allowlist_set", {{"allowlist", duplicate}}),
            "desktop_allowlist_duplicate_binding: desktop allowlist contains a duplicate signed application identity");
  Json without_revision = list;
  without_revision.erase("revision");
  const std::string refused = app.err("desktop_project_allowlist_set", {{"allowlist", without_revision}});
  EXPECT_NE(refused.find("allowlist"), std::string::npos) << refused;
  EXPECT_NE(refused.find("missing field `revision`"), std::string::npos) << refused;
  EXPECT_EQ(app.ok("desktop_project_allowlist_get", {{"projectId", "proj-a"}})["revision"], 2);
  EXPECT_EQ(app.err("desktop_project_allowlist_get", {{"projectId", "../x"}}),
            "desktop_id_invalid: project_id is not a valid desktop identifier");
}

}  // namespace
