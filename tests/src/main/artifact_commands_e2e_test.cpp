// The seven artifact commands over the headless line protocol, in the product with its composed
// plugin host offering "service.artifacts", on a session made with the product's commands: register,
// list, get, the quarantine moves, remove, the decoding errors, and the reveal through stand-in file
// manager launchers (the bus call, the folder opener behind it, and no launcher at all).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fs.h"
#include "support/headless.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

std::string acm_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void acm_write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A launcher stand-in that appends its arguments, one a line, to `log` and exits with `code`.
void acm_launcher(const fs::path& path, const fs::path& log, int code) {
  acm_write(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\nexit " + std::to_string(code) + "\n");
  ::chmod(path.c_str(), 0755);
}

Json acm_request(const std::string& pid, const std::string& sid, Json location) {
  return {{"project_id", pid}, {"session_id", sid}, {"run_id", "run_1"}, {"tool_id", "fs_write"},
          {"provider_module_id", "builtin"}, {"media_type", "text/plain"}, {"location", std::move(location)},
          {"provenance_summary", "written by the agent"}};
}

TEST(ArtifactCommandsEndToEnd, RegisterListQuarantineRemoveAndReveal) {
  oxv::testing::TempHome home;
  const fs::path bin = home.root() / "launchers";
  fs::create_directories(bin);
  const fs::path dbus = bin / "dbus-send", opener = bin / "xdg-open";
  const fs::path dbus_log = bin / "dbus.log", opener_log = bin / "open.log";
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_DBUS_SEND=" + dbus.string(), "OXVANTIS_XDG_OPEN=" + opener.string()};
  oxv::testing::HeadlessApp app(options);

  const fs::path folder = oxv::fs::canonical(home.root()).value() / "project";
  fs::create_directories(folder);
  acm_write(folder / "report.txt", "报告");
  const Json session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", folder.string()}});
  const std::string sid = session.value("id", ""), pid = session.value("project_id", "");
  const Json scope{{"projectId", pid}, {"sessionId", sid}};
  auto on = [&](const std::string& id) {
    Json args = scope;
    args["artifactId"] = id;
    return args;
  };

  // A project file: not quarantined, provenance declared by default, extra keys ignored.
  // Without a summary the store's rule (a summary is never empty) refuses the default one.
  Json no_summary = acm_request(pid, sid, {{"kind", "project"}, {"path", "report.txt"}});
  no_summary.erase("provenance_summary");
  EXPECT_EQ(app.err("artifact_register", {{"request", no_summary}}), "invalid artifact provenance summary");
  Json request = acm_request(pid, sid, {{"kind", "project"}, {"path", "report.txt"}});
  request["extra"] = 1;
  const Json record = app.ok("artifact_register", {{"request", request}});
  const std::string id = record.value("artifact_id", "");
  EXPECT_EQ(record["location"], (Json{{"kind", "project_relative"}, {"path", "report.txt"}}));
  EXPECT_EQ(record["quarantine_status"], "not_required");
  EXPECT_EQ(record["provenance"], (Json{{"status", "declared"}, {"summary", "written by the agent"}}));
  EXPECT_EQ(record["size_bytes"], 6);
  EXPECT_FALSE(record.contains("provider_digest"));

  // A download in the session's quarantine folder, given as the array form: pending until approved.
  const fs::path quarantine = home.app_home() / "office" / "artifact_registry" / "quarantine" / pid / sid;
  fs::create_directories(quarantine);
  acm_write(quarantine / "dl.bin", "x");
  const Json held = app.ok("artifact_register",
                           {{"request", {pid, sid, "run_1", "web_fetch", "builtin", nullptr, "application/octet-stream",
                                         {"quarantine", "dl.bin"}, nullptr, "verified", "from example", nullptr}}});
  const std::string held_id = held.value("artifact_id", "");
  EXPECT_EQ(held["quarantine_status"], "pending");
  EXPECT_EQ(held["provenance"], (Json{{"status", "verified"}, {"summary", "from example"}}));

  const Json listed = app.ok("artifact_list", scope);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(app.ok("artifact_get", on(id)), record);
  EXPECT_EQ(app.ok("artifact_get", on("art_none")), nullptr);
  EXPECT_EQ(app.err("artifact_reveal", on("art_none")), "artifact not found");
  EXPECT_EQ(app.err("artifact_reveal", on(held_id)), "artifact is not approved for host access");
  EXPECT_EQ(app.ok("artifact_approve", on(held_id))["quarantine_status"], "approved");
  EXPECT_EQ(app.ok("artifact_get", on(held_id))["quarantine_status"], "approved");

  // A second quarantined file, rejected.
  acm_write(quarantine / "bad.bin", "y");
  const std::string bad_id =
      app.ok("artifact_register", {{"request", acm_request(pid, sid, {{"kind", "quarantine"}, {"path", "bad.bin"}})}})
          .value("artifact_id", "");
  EXPECT_EQ(app.ok("artifact_reject", on(bad_id))["quarantine_status"], "rejected");
  EXPECT_EQ(app.err("artifact_reveal", on(bad_id)), "artifact is not approved for host access");

  // Reveal: the file manager's bus interface when it answers.
  const fs::path file = folder / "report.txt";
  acm_launcher(dbus, dbus_log, 0);
  acm_launcher(opener, opener_log, 0);
  const Json shown = app.ok("artifact_reveal", on(id));
  EXPECT_EQ(shown, (Json{{"record", record}, {"absolute_path", file.string()}}));
  EXPECT_NE(acm_read(dbus_log).find("org.freedesktop.FileManager1.ShowItems\narray:string:file://"), std::string::npos)
      << acm_read(dbus_log);
  EXPECT_FALSE(fs::exists(opener_log));
  // No file manager on the bus: the containing folder through the opener.
  acm_launcher(dbus, dbus_log, 1);
  EXPECT_EQ(app.ok("artifact_reveal", on(id)), shown);
  EXPECT_EQ(acm_read(opener_log), folder.string() + "\n");
  // A failing opener and no launcher at all are errors, never success.
  acm_launcher(opener, opener_log, 3);
  EXPECT_EQ(app.err("artifact_reveal", on(id)), "file manager exited with status 3");
  fs::remove(dbus);
  fs::remove(opener);
  EXPECT_EQ(app.err("artifact_reveal", on(id)),
            "open file manager failed: no file manager launcher found (dbus-send or xdg-open)");

  EXPECT_EQ(app.ok("artifact_remove", on(id)), true);
  EXPECT_EQ(app.ok("artifact_remove", on(id)), false);
  EXPECT_EQ(app.ok("artifact_list", scope).size(), 2u);

  // Bad requests: nothing is registered.
  Json no_media = acm_request(pid, sid, {{"kind", "project"}, {"path", "report.txt"}});
  no_media.erase("media_type");
  Json bad_status = acm_request(pid, sid, {{"kind", "project"}, {"path", "report.txt"}});
  bad_status["quarantine_status"] = "held";
  const std::string reg = "invalid args `request` for command `artifact_register`: ";
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"artifact_register", Json::object(), reg + "command artifact_register missing required key request"},
      {"artifact_register", {{"request", no_media}}, reg + "missing field `media_type`"},
      {"artifact_register", {{"request", acm_request(pid, sid, {{"kind", "project"}})}}, reg + "missing field `path`"},
      {"artifact_register", {{"request", bad_status}}, reg + "unknown variant `held`, expected one of `not_required`, `pending`, `approved`, `rejected`"},
      {"artifact_register", {{"request", acm_request(pid, sid, {{"kind", "project_relative"}, {"path", "report.txt"}})}},
       "invalid artifact location kind: project_relative"},
      {"artifact_list", {{"projectId", pid}},
       "invalid args `sessionId` for command `artifact_list`: command artifact_list missing required key sessionId"},
      {"artifact_get", {{"projectId", pid}, {"sessionId", sid}, {"artifactId", 5}},
       "invalid args `artifactId` for command `artifact_get`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.err(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  EXPECT_EQ(app.ok("artifact_list", scope).size(), 2u);
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
