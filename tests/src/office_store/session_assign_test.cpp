// Moving a folder-less session into a project folder on a real disk: identical files taken as they are,
// different ones set aside (and again under the next free name), skipped names, links and special files,
// a deck remapped in the session, its deck state and its messages, artifact records in the real
// artifact store, the module store's policy files, links inside the project folder, and every failure
// after the fork undone.
#include "office_store/session_assign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "artifact_store/store.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "module_market/store.h"
#include "office_store/artifact_state.h"
#include "office_store/message.h"
#include "office_store/project.h"
#include "office_store/services.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using agent_records::message::AgentMessage;
using oxv::Json;
using oxv::testing::read_file;
using oxv::testing::write_file;

// Each test gets a session in a managed workspace and a separate project folder attached as a
// project. The tests fill both sides with files, run the assignment and compare disk, records and
// session list.
class SessionAssign : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected paths are built from this root and compared as strings with stored ones. It is made
    // canonical so that a temp folder behind a link does not spoil the comparison.
    root = oxv::fs::canonical(home.root()).value();
    // No folder is given, so the session works in a managed workspace, which is what makes it
    // eligible for the move.
    auto session = office_store::office_session_create_for_agent(std::nullopt, std::string("独立对话"), "agent", true,
                                                                 true, "com.oxvantis.agent.general");
    ASSERT_TRUE(session.has_value()) << session.error();
    source = *session;
    managed = source.workspace;
    project_dir = root / "proj";
    fs::create_directories(project_dir);
    auto attached = office_store::office_project_attach(project_dir.string());
    ASSERT_TRUE(attached.has_value()) << attached.error();
    project = *attached;
    // The services are set through a free function and outlive the fixture, so the old set is kept
    // for TearDown to put back.
    saved_services = office_store::store_services();
    office_store::StoreServices services = saved_services;
    // Connects the assignment to the real module store and passes on its failure. The copy test
    // then looks for the policy file of the project.
    services.project_policy_get = [](const fs::path& app_home, std::string_view project_id) -> oxv::Status {
      OXV_TRY_VOID(module_market::ModuleStore(app_home).project_policy_get(project_id));
      return {};
    };
    office_store::set_store_services(services);
  }
  void TearDown() override {
    // The fault hook is global as well. Left in place, it would make message writes fail in the
    // tests that follow.
    office_store::set_write_fault_hook({});
    office_store::set_store_services(saved_services);
  }

  // Joining a path with an empty string appends a separator, so the bare workspace is returned as
  // it is.
  fs::path ws(const std::string& relative = "") const { return relative.empty() ? managed : managed / relative; }
  // Success becomes "ok", so a call that should have been refused fails the comparison with a
  // readable value.
  std::string assign_error() {
    auto result = office_store::office_session_assign_project(source.id, project.id);
    return result ? "ok" : result.error();
  }
  // Taken before and after a failed assignment: equal sets show that the forked session was
  // removed again.
  std::set<std::string> session_ids() {
    std::set<std::string> ids;
    const auto sessions = office_store::office_sessions(std::nullopt).value();
    for (const auto& s : sessions) ids.insert(s.id);
    return ids;
  }
  // Lists folders as well as files, relative to the project. An exact comparison therefore also
  // catches a leftover empty folder. The iterator does not descend into linked folders by default.
  std::set<std::string> project_files() {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(project_dir); it != fs::recursive_directory_iterator(); ++it) {
      files.insert(fs::relative(it->path(), project_dir).string());
    }
    return files;
  }

  oxv::testing::TempHome home;
  office_store::StoreServices saved_services;
  fs::path root;
  office_store::SessionInfo source;
  fs::path managed;
  fs::path project_dir;
  office_store::ProjectInfo project;
};

TEST_F(SessionAssign, CopiesSetsAsideAndRemapsEverything) {
  // Each file is a case: a.txt is identical on both sides, sub/b.txt and README differ, and the
  // deck and the name with an invalid byte exist just here. .DS_Store and .git are skipped by
  // name, the link and the pipe by type.
  write_file(ws("a.txt"), "same");
  write_file(ws("sub/b.txt"), "mine");
  write_file(ws("README"), "readme");
  write_file(ws("deck.pptx"), "deck-bytes");
  write_file(ws(".DS_Store"), "x");
  write_file(ws(".git/config"), "x");
  write_file(ws("bad\xff.txt"), "bytes");
  fs::create_symlink(ws("a.txt"), ws("link.txt"));
  // Opening a pipe for reading normally blocks until there is a writer, so the copy has to check
  // the file type before it opens anything.
  ASSERT_EQ(::mkfifo(ws("pipe").c_str(), 0600), 0);
  write_file(project_dir / "a.txt", "same");
  write_file(project_dir / "sub/b.txt", "theirs");
  write_file(project_dir / "README", "theirs");

  // A deck the session registered, with its state, state copy, messages and artifact record.
  const std::string deck = ws("deck.pptx").string();
  // The revision is the hash of the deck's bytes. It is stored in the state and also names the
  // state copy, so the fork must find that copy under the same revision.
  const std::string revision = oxv::crypto::sha256_hex("deck-bytes");
  ASSERT_TRUE(office_store::office_artifact_register_paths(source.id, {deck}).has_value());
  office_store::OfficeArtifactState state;
  state.session_id = source.id;
  state.output_path = deck;
  state.artifact_revision = revision;
  ASSERT_TRUE(office_store::write_record(office_store::artifact_state_path(source.id), state));
  ASSERT_TRUE(office_store::write_record(office_store::artifact_snapshot_state_path(source.id, revision), state));
  office_store::StoredMessageInput shown;
  shown.msg = AgentMessage::user("做一份汇报");
  office_store::StoredMessageInput card;
  card.msg = AgentMessage::assistant_text("完成");
  // One path lies in the workspace and one outside. The first has to be rewritten, and the second
  // must come through unchanged.
  card.display = Json{{"kind", "artifact"}, {"paths", Json::array({deck, "/elsewhere/x.pptx"})},
                      {"canvas", {{"output_path", deck}}}};
  office_store::StoredMessageInput result;
  result.msg = AgentMessage::assistant_text("完成");
  result.display = Json{{"kind", "agent_result"},
                        {"turn_meta", {{"deliverables", Json::array({{{"path", "sub/b.txt"}, {"rel_path", "sub/b.txt"},
                                                                       {"abs_path", ws("sub/b.txt").string()}}})}}}};
  ASSERT_TRUE(office_store::office_messages_append_batch(source.id, {shown, card, result}).has_value());
  artifact_store::ArtifactStore artifacts(office_store::office_root());
  artifact_store::ArtifactRegistration registration;
  registration.project_id = source.project_id;
  registration.session_id = source.id;
  registration.run_id = "run_1";
  registration.tool_id = "office_job";
  registration.provider_module_id = "com.oxvantis.core.desktop";
  registration.media_type = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  // The location is relative to the workspace. The deck meets no conflict and keeps its relative
  // place, so the copied record below still says "deck.pptx".
  registration.location.path = "deck.pptx";
  registration.provenance_summary = "office_job deck";
  auto registered = artifacts.register_artifact(registration);
  ASSERT_TRUE(registered.has_value()) << registered.error();

  // The spaces around the project id are trimmed before the lookup.
  auto assigned = office_store::office_session_assign_project(source.id, " " + project.id + " ");
  ASSERT_TRUE(assigned.has_value()) << assigned.error();
  const std::string quarantine = ".oxvantis-imported/" + source.id + "/";
  // The five are a.txt, sub/b.txt, README, deck.pptx and the name with the invalid byte. Identical
  // and set-aside files count as migrated too.
  EXPECT_EQ(assigned->migrated_file_count, 5u);
  ASSERT_EQ(assigned->relocated_files.size(), 2u);
  EXPECT_EQ(assigned->relocated_files[0].from, "README");
  EXPECT_EQ(assigned->relocated_files[0].to, quarantine + "README");
  EXPECT_EQ(assigned->relocated_files[1].from, "sub/b.txt");
  EXPECT_EQ(assigned->relocated_files[1].to, quarantine + "sub/b.txt");
  EXPECT_EQ(assigned->to_json_value()["relocated_files"][1], (Json{{"from", "sub/b.txt"}, {"to", quarantine + "sub/b.txt"}}));
  // Set equality shows both sides: the skipped names, the link and the pipe are absent, and the
  // identical a.txt got no second copy.
  EXPECT_EQ(project_files(), (std::set<std::string>{"a.txt", "sub", "sub/b.txt", "README", "deck.pptx", "bad\xff.txt",
                                                    ".oxvantis-imported", ".oxvantis-imported/" + source.id,
                                                    quarantine + "README", quarantine + "sub", quarantine + "sub/b.txt"}));
  // In a conflict the project's file stays as it was, and the session's version goes to the
  // quarantine folder.
  EXPECT_EQ(read_file(project_dir / "sub/b.txt"), "theirs");
  EXPECT_EQ(read_file(project_dir / quarantine / "sub/b.txt"), "mine");

  const office_store::SessionInfo& fork = assigned->session;
  const std::string new_deck = (project_dir / "deck.pptx").string();
  EXPECT_EQ(fork.project_id, project.id);
  EXPECT_EQ(fork.workspace, project_dir.string());
  // The folder belongs to the user now, so the fork must not claim it as a managed workspace.
  EXPECT_FALSE(fork.workspace_managed);
  EXPECT_EQ(fork.artifacts, std::vector<std::string>{new_deck});
  // The current state and the copy kept by revision are separate files, and both must point to the
  // deck's new place.
  EXPECT_EQ(office_store::read_json_value(office_store::artifact_state_path(fork.id)).value()["output_path"], new_deck);
  EXPECT_EQ(office_store::read_json_value(office_store::artifact_snapshot_state_path(fork.id, revision)).value()["output_path"],
            new_deck);
  const auto messages = office_store::office_messages(fork.id).value();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ((*messages[1].display)["paths"], Json::array({new_deck, "/elsewhere/x.pptx"}));
  EXPECT_EQ((*messages[1].display)["canvas"]["output_path"], new_deck);
  const Json& deliverable = (*messages[2].display)["turn_meta"]["deliverables"][0];
  EXPECT_EQ(deliverable["path"], quarantine + "sub/b.txt");
  EXPECT_EQ(deliverable["rel_path"], quarantine + "sub/b.txt");
  EXPECT_EQ(deliverable["abs_path"], (project_dir / quarantine / "sub/b.txt").string());
  auto copied = artifacts.get(project.id, fork.id, registered->artifact_id);
  // The result has two layers: the call can fail, or it can succeed without finding a record. The
  // artifact keeps its id under the new project and session.
  ASSERT_TRUE(copied && *copied) << (copied ? "none" : copied.error());
  EXPECT_EQ((*copied)->location.path, "deck.pptx");
  EXPECT_TRUE(fs::exists(module_market::ModuleStore(home.app_home()).project_policy_path(project.id)));

  // The source session is kept and marked with where it went. Its workspace and files stay, so the
  // assignment is a copy and can be run again.
  const office_store::SessionInfo marked = office_store::office_session_get(source.id).value();
  EXPECT_EQ(marked.assigned_to_project_id, project.id);
  EXPECT_EQ(marked.assigned_to_session_id, fork.id);
  EXPECT_TRUE(marked.workspace_managed);
  EXPECT_EQ(assigned->source_session.to_json_value(), marked.to_json_value());
  EXPECT_EQ(read_file(ws("sub/b.txt")), "mine");

  // Again, after the set-aside copies changed: the next free names.
  write_file(project_dir / quarantine / "sub/b.txt", "changed");
  write_file(project_dir / quarantine / "README", "changed");
  // The names in quarantine are now taken by different bytes. The counter goes before the
  // extension, giving b_2.txt, or to the end where there is none, giving README_2.
  auto again = office_store::office_session_assign_project(source.id, project.id);
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_EQ(again->relocated_files.size(), 2u);
  EXPECT_EQ(again->relocated_files[0].to, quarantine + "README_2");
  EXPECT_EQ(again->relocated_files[1].to, quarantine + "sub/b_2.txt");
  EXPECT_EQ(read_file(project_dir / quarantine / "sub/b_2.txt"), "mine");

  // A session already in the project with a folder of the user: nothing to do, nothing written.
  const std::string before = read_file(office_store::session_info_path(fork.id));
  auto same = office_store::office_session_assign_project(fork.id, project.id);
  ASSERT_TRUE(same.has_value()) << same.error();
  // No fork is made in this case, so the same session comes back as both the result and the
  // source.
  EXPECT_EQ(same->session.to_json_value(), same->source_session.to_json_value());
  EXPECT_EQ(same->migrated_file_count, 0u);
  EXPECT_TRUE(same->relocated_files.empty());
  EXPECT_EQ(read_file(office_store::session_info_path(fork.id)), before);
}

TEST_F(SessionAssign, RefusedTargetsAndSessions) {
  EXPECT_EQ(office_store::office_session_assign_project("../s", project.id).error(), "invalid session_id");
  EXPECT_EQ(office_store::office_session_assign_project(source.id, "../x").error(), "invalid project_id");
  office_store::StoreServices services = office_store::store_services();
  // The id is copied into the lambda because the services keep the function after this statement.
  services.is_session_running_anywhere = [id = source.id](std::string_view s) { return s == id; };
  office_store::set_store_services(services);
  EXPECT_EQ(assign_error(), "请等待当前对话执行完成后再移入文件夹");
  // Both checks give the same message, so the first is switched off before the second is tried.
  // Otherwise it would not be clear which of them refused.
  services.is_session_running_anywhere = nullptr;
  services.has_active_process_task_for_session = [](std::string_view) { return true; };
  office_store::set_store_services(services);
  EXPECT_EQ(assign_error(), "请等待当前对话执行完成后再移入文件夹");
  // Both checks are off from here on, or the cases below would be refused for a running session
  // before their own reason is reached.
  services.has_active_process_task_for_session = nullptr;
  office_store::set_store_services(services);

  // A session that works in a folder of the user already.
  auto in_folder = office_store::office_session_create_for_agent(root.string(), std::nullopt, "agent", false, false, "");
  EXPECT_EQ(office_store::office_session_assign_project(in_folder->id, project.id).error(),
            "仅无文件夹的独立对话支持移入项目文件夹");

  // Writes the project record directly and so bypasses the attach call, which lets the test store
  // a worktree of its own choice. The ASSERT leaves the lambda, not the test.
  auto set_worktree = [&](const std::string& worktree) {
    office_store::ProjectInfo changed = project;
    changed.worktree = worktree;
    ASSERT_TRUE(office_store::write_record(office_store::project_path(project.id), changed));
  };
  // The session's own workspace as the target would mean copying a folder into itself. It gets the
  // same refusal as a blank path.
  set_worktree(managed.string());
  EXPECT_EQ(assign_error(), "目标项目文件夹无效或不可作为归并目标");
  set_worktree("  ");
  EXPECT_EQ(assign_error(), "目标项目文件夹无效或不可作为归并目标");
  write_file(root / "file.txt", "x");
  set_worktree((root / "file.txt").string());
  EXPECT_EQ(assign_error(), "目标项目路径不是有效文件夹");
  set_worktree((root / "missing").string());
  // The prefix is fixed, and the rest of the message is left open by the test.
  EXPECT_TRUE(assign_error().starts_with("无法访问目标项目文件夹：")) << assign_error();
  EXPECT_TRUE(office_store::office_session_get(source.id)->assigned_to_project_id.empty());
  // The two sessions are the source and the one made in the root folder, so none of the refusals
  // left a fork behind.
  EXPECT_EQ(session_ids().size(), 2u);
}

TEST_F(SessionAssign, LinksInTheProjectFolder) {
  write_file(ws("a.txt"), "a");
  write_file(ws("docs/b.txt"), "b");
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  // docs in the project is a link that leads out of it. Copying docs/b.txt to its plain place
  // would write into elsewhere, so the file is set aside although no file of that name exists
  // there.
  fs::create_symlink(elsewhere, project_dir / "docs");

  auto assigned = office_store::office_session_assign_project(source.id, project.id);
  ASSERT_TRUE(assigned.has_value()) << assigned.error();
  ASSERT_EQ(assigned->relocated_files.size(), 1u);
  EXPECT_EQ(assigned->relocated_files[0].to, ".oxvantis-imported/" + source.id + "/docs/b.txt");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The quarantine folder itself a link: the copy fails and everything is undone.
  fs::remove_all(project_dir / ".oxvantis-imported");
  // Clears what the first assignment copied, so that the missing a.txt below shows the undo at
  // work and not an old state.
  fs::remove(project_dir / "a.txt");
  fs::create_symlink(elsewhere, project_dir / ".oxvantis-imported");
  // Taken after the first assignment, so its fork belongs to the expected set. Just the fork of
  // the failed attempt has to disappear.
  const auto sessions = session_ids();
  const std::string error = assign_error();
  EXPECT_TRUE(error.starts_with("创建冲突隔离目录失败：")) << error;
  EXPECT_FALSE(fs::exists(project_dir / "a.txt"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(session_ids(), sessions);
}

TEST_F(SessionAssign, MessageWriteFaultUndoesTheAssignment) {
  write_file(ws("a.txt"), "a");
  write_file(ws("sub/c.txt"), "c");
  office_store::StoredMessageInput card;
  card.msg = AgentMessage::assistant_text("完成");
  card.display = Json{{"kind", "artifact"}, {"paths", Json::array({ws("a.txt").string()})}};
  ASSERT_TRUE(office_store::office_message_append(source.id, card).has_value());
  const auto sessions = session_ids();
  // Read after the message was appended, so that the later comparison covers the assignment alone.
  const std::string source_record = read_file(office_store::session_info_path(source.id));
  // The fork writes each message once; the rewrite that points it into the project is the second write.
  auto seen = std::make_shared<std::set<std::string>>();
  // insert reports false for a path seen before. The first write of a message file therefore
  // passes and the second fails, while other files are not affected. The shared pointer keeps one
  // set for all copies of the hook.
  office_store::set_write_fault_hook([seen](const fs::path& target) -> oxv::Status {
    if (target.string().find("/message/") == std::string::npos) return {};
    if (!seen->insert(target.string()).second) return oxv::fail("disk full");
    return {};
  });
  EXPECT_EQ(assign_error(), "disk full");
  // sub was created for c.txt, so the undo has to remove new folders as well as new files.
  EXPECT_TRUE(fs::is_empty(project_dir));
  EXPECT_EQ(session_ids(), sessions);
  // Equal bytes show that the source record carries no mark of the failed move.
  EXPECT_EQ(read_file(office_store::session_info_path(source.id)), source_record);
  EXPECT_EQ(read_file(ws("sub/c.txt")), "c");
}

TEST(SessionAssignPaths, RemapAndPlainPaths) {
  // A plain path stays below its folder. A trailing slash is dropped, while parent steps, absolute
  // paths, a lone dot and an empty string give no result.
  EXPECT_EQ(office_store::relative_plain_path("a/b.txt"), "a/b.txt");
  EXPECT_EQ(office_store::relative_plain_path("a/b/"), "a/b");
  EXPECT_FALSE(office_store::relative_plain_path("../a"));
  EXPECT_FALSE(office_store::relative_plain_path("/a"));
  EXPECT_FALSE(office_store::relative_plain_path("."));
  EXPECT_FALSE(office_store::relative_plain_path(""));
  const office_store::RelocationMap map{{"x.txt", ".oxvantis-imported/s/x.txt"}};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/w/cws_1/a.txt", "/p/a.txt"},
      {"/stored/cws_1/x.txt", "/p/.oxvantis-imported/s/x.txt"},
      {"/w/cws_1", "/w/cws_1"},
      {"/w/cws_1/../a.txt", "/w/cws_1/../a.txt"},
      {"/other/a.txt", "/other/a.txt"},
      {"  ", "  "},
  };
  // A path may start with either spelling of the workspace. /stored/cws_1/x.txt becomes x.txt,
  // which the map sends to /p/.oxvantis-imported/s/x.txt, while a.txt is not in the map and
  // becomes /p/a.txt. The workspace itself, a path with a parent step, a foreign path and blanks
  // come back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(office_store::remap_workspace_path("/w/cws_1", "/stored/cws_1", map, "/p", c.in), c.out) << c.in;
  }
}

}  // namespace
