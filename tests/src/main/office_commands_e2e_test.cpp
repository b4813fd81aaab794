// The office project and session commands through `oxvantis --headless`, in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/headless.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

// Runs session and project commands against a headless app and checks three things: the JSON
// replies, the exact error texts, and the files left in the `office` folder that this helper
// locates. Each test owns one app with its own home, so nothing carries over between tests. Within
// a test the steps do build on each other: ids returned by a create are fed to the later list,
// rename, mode and delete calls, and the expected counts depend on how many creates came before.
// Several checks look at the disk directly, because a refused command must also leave no trace
// there.
fsys::path oce_office(const HeadlessApp& app) { return app.home().app_home() / "office"; }

TEST(OfficeCommandsEndToEnd, SessionsFromCreationToDeletion) {
  HeadlessApp app;
  // A null `allowWrite` and a blank `agentId` both count as not given, so the reply falls back to
  // the general agent and to `read_only` approval.
  Json created = app.ok("office_session_create", {{"mode", "agent"}, {"allowWrite", nullptr}, {"agentId", "  "}});
  ASSERT_TRUE(created.is_object()) << created.dump();
  const std::string id = created["id"];
  EXPECT_EQ(created["agent_id"], "com.oxvantis.agent.general");
  EXPECT_EQ(created["title"], "新会话");
  EXPECT_EQ(created["approval_mode"], "read_only");
  EXPECT_EQ(created["workspace_managed"], true);
  EXPECT_FALSE(created.contains("code_mode"));
  EXPECT_FALSE(created.contains("revert"));
  // Pins the number of keys, so a key added to or dropped from the reply fails here even when no
  // other check names it.
  EXPECT_EQ(created.size(), 21u);
  EXPECT_TRUE(fsys::exists(oce_office(app) / "session" / "info" / (id + ".json")));

  // The padded agent id is trimmed before the lookup. With `allowBash` granted, the approval mode
  // becomes `auto` instead of `read_only`.
  Json ppt = app.ok("office_session_create",
                    {{"mode", "codex"}, {"title", "Deck"}, {"allowBash", true}, {"agentId", " com.oxvantis.agent.ppt "}});
  EXPECT_EQ(ppt["agent_id"], "com.oxvantis.agent.ppt");
  EXPECT_EQ(ppt["approval_mode"], "auto");

  // Counted before the create that is refused, so the comparison after it shows that an unknown
  // agent id leaves no project record behind. The existence test is needed because iterating a
  // missing folder throws.
  const size_t projects_before = fsys::exists(oce_office(app) / "project")
                                     ? std::distance(fsys::directory_iterator(oce_office(app) / "project"), {})
                                     : 0;
  EXPECT_EQ(app.err("office_session_create", {{"mode", "agent"}, {"agentId", " com.example.nope "}}),
            "unknown agent module: com.example.nope");
  EXPECT_EQ(std::distance(fsys::directory_iterator(oce_office(app) / "project"), {}),
            static_cast<std::ptrdiff_t>(projects_before));
  // One managed workspace for each of the two successful creates; the refused one added none.
  EXPECT_EQ(std::distance(fsys::directory_iterator(oce_office(app) / "workspaces"), {}), 2);
  EXPECT_EQ(app.err("office_session_create", {{"title", "x"}}),
            "invalid args `mode` for command `office_session_create`: command office_session_create missing required "
            "key mode");

  // A null `projectId` means no filter. The session created later comes first, so `ppt` is at
  // index 0.
  Json list = app.ok("office_sessions", {{"projectId", nullptr}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], ppt["id"]);
  // Sessions created without a workspace do not share a project, so filtering by the first one's
  // project leaves one of the two.
  EXPECT_EQ(app.ok("office_sessions", {{"projectId", created["project_id"]}}).size(), 1u);

  EXPECT_EQ(app.ok("office_session_rename", {{"sessionId", id}, {"title", " 周报 "}})["title"], "周报");
  // Only write access is granted here, and bash stays off: the two permissions are set
  // independently.
  Json moded = app.ok("office_session_set_mode", {{"sessionId", id}, {"mode", "codex"}, {"allowWrite", true}});
  EXPECT_EQ(moded["allow_write"], true);
  EXPECT_EQ(moded["allow_bash"], false);
  // Leaving `allowWrite` out keeps the stored true, while an explicit false in the next call
  // clears it. Absent and false must therefore stay distinct when the arguments are decoded.
  moded = app.ok("office_session_set_mode", {{"sessionId", id}, {"mode", "agent"}});
  EXPECT_EQ(moded["allow_write"], true);
  moded = app.ok("office_session_set_mode", {{"sessionId", id}, {"mode", "agent"}, {"allowWrite", false}});
  EXPECT_EQ(moded["allow_write"], false);
  EXPECT_EQ(app.ok("office_session_get", {{"sessionId", id}}), moded);

  // Deleting is idempotent: the read in between reports `not_found`, yet the second delete still
  // answers null rather than an error.
  EXPECT_TRUE(app.ok("office_session_delete", {{"sessionId", id}}).is_null());
  EXPECT_EQ(app.err("office_session_get", {{"sessionId", id}}), "not_found");
  EXPECT_TRUE(app.ok("office_session_delete", {{"sessionId", id}}).is_null());
  // The managed workspace goes with its session, so the folder named in the first reply must be
  // gone.
  EXPECT_FALSE(fsys::exists(created["workspace"].get<std::string>()));
}

TEST(OfficeCommandsEndToEnd, UnsafeIdsNeverReachAPath) {
  HeadlessApp app;
  // Files a path escape would reach.
  const fsys::path office = oce_office(app);
  fsys::create_directories(office / "session");
  // Seen from `session/info`, the id `../x` with `.json` appended would resolve to this file.
  std::ofstream(office / "session" / "x.json") << R"({"id": "escaped"})";
  // Seen from `office/project`, the id `../../x` climbs two levels and would resolve to this one.
  std::ofstream(app.home().app_home() / "x.json") << R"({"id": "escaped"})";

  // Covers parent steps, an absolute path, an empty id, an overlong one of 129 characters and an
  // embedded NUL. The last needs the explicit length 3, since a string built from the bare literal
  // would stop at "a".
  for (const std::string& bad : std::vector<std::string>{"../x", "../../x", "/etc/passwd", "", std::string(129, 'a'), std::string("a\0b", 3)}) {
    // Session reads and renames answer as if the session did not exist, while session deletes and
    // both project commands say that the id itself is invalid.
    EXPECT_EQ(app.err("office_session_get", {{"sessionId", bad}}), "not_found") << bad;
    EXPECT_EQ(app.err("office_session_rename", {{"sessionId", bad}, {"title", "t"}}), "not_found") << bad;
    EXPECT_EQ(app.err("office_session_delete", {{"sessionId", bad}}), "invalid session_id") << bad;
    EXPECT_EQ(app.err("office_project_rename", {{"projectId", bad}, {"title", "t"}}), "invalid project_id") << bad;
    EXPECT_EQ(app.err("office_project_set_archived", {{"projectId", bad}, {"archived", true}}), "invalid project_id");
  }
  // Both planted files must outlive the delete attempts above.
  EXPECT_TRUE(fsys::exists(office / "session" / "x.json"));
  EXPECT_TRUE(fsys::exists(app.home().app_home() / "x.json"));
  EXPECT_FALSE(fsys::exists(office / "session" / "info" / "!invalid-session-id.json"));
}

TEST(OfficeCommandsEndToEnd, ProjectsCreateAttachRenameArchive) {
  HeadlessApp app;
  const fsys::path parent = app.home().root() / "docs";
  fsys::create_directories(parent);

  // The name is trimmed once and then serves as both the title and the folder name.
  Json made = app.ok("office_project_create", {{"parent", parent.string()}, {"name", " Report "}});
  EXPECT_EQ(made["title"], "Report");
  EXPECT_EQ(made["vcs"], "path");
  EXPECT_TRUE(fsys::is_directory(parent / "Report"));
  const std::vector<std::string> keys = {"schema_version", "id", "worktree", "vcs", "title", "archived", "time"};
  std::vector<std::string> got;
  // Keys are collected in iteration order and compared as a vector, so their order counts too.
  // `schema_version` before `id` is not alphabetical, so an object type that sorts its keys would
  // fail.
  for (const auto& [key, value] : made.items()) got.push_back(key);
  EXPECT_EQ(got, keys);

  // The folder made by the first create is what blocks this second one.
  EXPECT_EQ(app.err("office_project_create", {{"parent", parent.string()}, {"name", "Report"}}),
            "a file or folder with this name already exists");
  EXPECT_EQ(app.err("office_project_create", {{"parent", parent.string()}, {"name", "a/b"}}),
            "project name contains invalid characters");
  EXPECT_EQ(app.err("office_project_attach", {{"workspace", " "}}), "project folder is required");

  // Attaching a folder that already belongs to a project returns that project instead of adding
  // another; the list size of 1 checked further down relies on this.
  Json attached = app.ok("office_project_attach", {{"workspace", (parent / "Report").string()}});
  EXPECT_EQ(attached["id"], made["id"]);
  EXPECT_EQ(app.ok("office_project_rename", {{"projectId", made["id"]}, {"title", "Q3"}})["title"], "Q3");
  // `archived` has no default: leaving it out is an argument error, not a request to archive.
  EXPECT_EQ(app.err("office_project_set_archived", {{"projectId", made["id"]}}),
            "invalid args `archived` for command `office_project_set_archived`: command office_project_set_archived "
            "missing required key archived");
  EXPECT_EQ(app.ok("office_project_set_archived", {{"projectId", made["id"]}, {"archived", true}})["archived"], true);

  // A session in a managed workspace does not add to the list; archived projects stay listed.
  app.ok("office_session_create", {{"mode", "agent"}});
  Json projects = app.ok("office_projects");
  ASSERT_EQ(projects.size(), 1u) << projects.dump();
  EXPECT_EQ(projects[0]["title"], "Q3");
  EXPECT_EQ(projects[0]["archived"], true);

  // Corrupt records are skipped by listings and reported by reads.
  std::ofstream(oce_office(app) / "project" / "path_corrupt.json") << "{\"id\": \"path_";
  std::ofstream(oce_office(app) / "session" / "info" / "ses_corrupt.json") << "{\"id\"";
  EXPECT_EQ(app.ok("office_projects").size(), 1u);
  EXPECT_EQ(app.ok("office_sessions").size(), 1u);
  // A damaged record is told apart from a missing one: the file exists under this id, so the error
  // is a decode failure and not `not_found`. It was written behind the running app, so the read
  // goes to the disk.
  EXPECT_TRUE(app.err("office_session_get", {{"sessionId", "ses_corrupt"}}).starts_with("decode failed: "));
}

}  // namespace
