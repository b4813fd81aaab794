// Sessions: the record's stored form, creation defaults, changes under the stripe, listing, deletion
// and produced files.
#include "office_store/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "common/settings.h"
#include "office_store/managed_workspace.h"
#include "office_store/project.h"
#include "office_store/services.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace {

namespace fsys = std::filesystem;
using office_store::SessionInfo;

void sst_write(const fsys::path& path, std::string_view bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

SessionInfo sst_create(std::optional<std::string> workspace = std::nullopt, bool write = false, bool bash = false,
                       std::string mode = "agent") {
  auto session = office_store::office_session_create_for_agent(std::move(workspace), std::nullopt, mode, write, bash,
                                                               " com.oxvantis.agent.ppt ");
  EXPECT_TRUE(session) << session.error();
  return session.value_or(SessionInfo{});
}

TEST(OfficeSession, StoredFormHasItsKeysInOrderWithOmissions) {
  SessionInfo s;
  std::vector<std::string> keys;
  const oxv::Json bare = s.to_json_value();
  for (const auto& [key, value] : bare.items()) keys.push_back(key);
  const std::vector<std::string> always = {"id", "project_id", "title", "agent_id", "mode", "allow_write", "allow_bash",
                                           "approval_mode", "model", "reasoning_effort", "worktree_id", "worktree_path",
                                           "worktree_branch", "workspace", "workspace_managed", "message_count",
                                           "last_reply_preview", "artifacts", "parent_session_id",
                                           "inherited_message_count", "time"};
  EXPECT_EQ(keys, always);

  s.bash_withheld = true;
  s.code_mode = "plan";
  s.revert = office_store::SessionRevertState{.keep_seq = 3, .prev_head_seq = 5, .staged_at = 9};
  s.forked_from_seq = 4;
  s.prefill_prompt = "p";
  s.assigned_to_project_id = "p1";
  s.assigned_to_session_id = "s1";
  keys.clear();
  const oxv::Json full = s.to_json_value();
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  const std::vector<std::string> all = {"id", "project_id", "title", "agent_id", "mode", "allow_write", "allow_bash",
                                        "bash_withheld", "approval_mode", "model", "reasoning_effort", "code_mode",
                                        "worktree_id", "worktree_path", "worktree_branch", "workspace", "workspace_managed",
                                        "message_count", "last_reply_preview", "artifacts", "revert",
                                        "parent_session_id", "forked_from_seq", "inherited_message_count",
                                        "prefill_prompt", "assigned_to_project_id", "assigned_to_session_id", "time"};
  ASSERT_EQ(keys, all);
  auto back = oxv::decode<SessionInfo>(full);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to_json_value(), full);
}

TEST(OfficeSession, CreateWithoutWorkspaceMakesManagedWorkspaceAndProject) {
  oxv::testing::TempHome home;
  const SessionInfo s = sst_create(std::nullopt, false, false, "Agent");
  EXPECT_TRUE(s.id.starts_with("ses_"));
  EXPECT_EQ(s.title, "新会话");
  EXPECT_EQ(s.agent_id, "com.oxvantis.agent.ppt");
  EXPECT_EQ(s.mode, "assistant");
  EXPECT_EQ(s.approval_mode, "read_only");
  EXPECT_EQ(s.reasoning_effort, "medium");
  EXPECT_EQ(s.model, "");
  EXPECT_TRUE(s.workspace_managed);
  EXPECT_TRUE(fsys::is_directory(s.workspace));
  EXPECT_TRUE(office_store::is_managed_workspace(s.workspace));
  auto project = office_store::office_project_get(s.project_id);
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->worktree, s.workspace);
  EXPECT_EQ(s.time.created, s.time.updated);
  EXPECT_GT(s.time.created, 0u);
  // Hidden from the project list.
  EXPECT_TRUE(office_store::office_projects()->empty());

  EXPECT_EQ(sst_create(std::nullopt, false, true).approval_mode, "auto");
  EXPECT_EQ(sst_create(std::nullopt, true, false).approval_mode, "auto");

  fsys::create_directories(home.root() / "work");
  auto titled = office_store::office_session_create_for_agent(" " + (home.root() / "work").string() + " ",
                                                              "  报告  ", "codex", false, false, "x");
  ASSERT_TRUE(titled) << titled.error();
  EXPECT_EQ(titled->workspace, (home.root() / "work").string());
  EXPECT_FALSE(titled->workspace_managed);
  EXPECT_EQ(titled->title, "报告");
  EXPECT_EQ(titled->mode, "codex");
}

TEST(OfficeSession, ModelOfNewSessionsComesFromTheCatalogWhenOneIsRegistered) {
  oxv::testing::TempHome home;
  const auto saved = office_store::store_services();
  office_store::StoreServices services;
  services.runtime_default_model_id = [] { return std::optional<std::string>("gpt-x"); };
  office_store::set_store_services(services);
  EXPECT_EQ(sst_create().model, "gpt-x");
  office_store::set_store_services(saved);
}

TEST(OfficeSession, DerivedAgentAndApprovalMode) {
  struct AgentCase {
    std::string stored;
    std::string effective;
  } agents[] = {{"", "com.oxvantis.agent.general"},
                {"  ", "com.oxvantis.agent.general"},
                {"com.oxvantis.agent.wechat", "com.oxvantis.agent.general"},
                {" com.oxvantis.agent.ppt ", "com.oxvantis.agent.ppt"}};
  for (const auto& c : agents) {
    SessionInfo s;
    s.agent_id = c.stored;
    EXPECT_EQ(office_store::session_agent_id(s), c.effective) << c.stored;
  }
  struct ModeCase {
    std::string stored;
    bool write, bash;
    std::string effective;
  } modes[] = {{"", true, false, "auto"},     {"", false, false, "read_only"}, {" full ", false, false, "full"},
               {"Full", false, true, "auto"}, {"read_only", true, true, "read_only"}};
  for (const auto& c : modes) {
    SessionInfo s;
    s.approval_mode = c.stored;
    s.allow_write = c.write;
    s.allow_bash = c.bash;
    EXPECT_EQ(office_store::approval_mode_or_default(s), c.effective) << c.stored;
  }
  for (auto [in, out] : {std::pair{"agent", "agent"}, {"codex", "codex"}, {"assistant", "assistant"},
                         {"Agent", "assistant"}, {" agent", "assistant"}, {"", "assistant"}})
    EXPECT_EQ(office_store::normalize_session_mode(in), out) << in;
}

TEST(OfficeSession, ChangesKeepWhatTheyDoNotTouch) {
  oxv::testing::TempHome home;
  const SessionInfo s = sst_create(std::nullopt, true, false);

  auto renamed = office_store::office_session_rename(s.id, "   ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, "新会话");
  EXPECT_GE(renamed->time.updated, s.time.updated);
  EXPECT_EQ(office_store::office_session_rename(s.id, " 新标题 ")->title, "新标题");

  auto moded = office_store::office_session_set_mode(s.id, "codex", std::nullopt, std::nullopt);
  ASSERT_TRUE(moded);
  EXPECT_TRUE(moded->allow_write);
  EXPECT_EQ(moded->approval_mode, "auto");
  moded = office_store::office_session_set_mode(s.id, "Codex", false, true);
  EXPECT_EQ(moded->mode, "assistant");
  EXPECT_FALSE(moded->allow_write);
  EXPECT_TRUE(moded->allow_bash);

  auto agent = office_store::office_session_set_agent(s.id, "  com.oxvantis.agent.code ");
  EXPECT_EQ(agent->agent_id, "com.oxvantis.agent.code");
  EXPECT_EQ(agent->mode, "agent");

  auto approval = office_store::office_session_set_approval_mode(s.id, "Full");
  EXPECT_EQ(approval->approval_mode, "read_only");
  EXPECT_FALSE(approval->allow_write || approval->allow_bash);
  approval = office_store::office_session_set_approval_mode(s.id, " full ");
  EXPECT_EQ(approval->approval_mode, "full");
  EXPECT_TRUE(approval->allow_write && approval->allow_bash);

  auto ai = office_store::office_session_set_ai_options(s.id, " glm-4.6 ", std::nullopt);
  ASSERT_TRUE(ai) << ai.error();
  EXPECT_EQ(ai->model, "glm-4.6");
  EXPECT_EQ(ai->reasoning_effort, "medium");
  {
    oxv::settings::ScopedOverrides env;
    env.set("OXV_CHAT_MODEL", " my-model ");
    EXPECT_EQ(office_store::office_session_set_ai_options(s.id, "", "xhigh")->model, "my-model");
  }
  EXPECT_EQ(office_store::office_session_set_ai_options(s.id, "a/../b", "low").error(),
            "unsupported office model: a/../b");
  EXPECT_EQ(office_store::office_session_set_ai_options(s.id, std::string(65, 'm'), "low").error(),
            "unsupported office model: " + std::string(65, 'm'));
  EXPECT_EQ(office_store::office_session_set_ai_options(s.id, "m", " High ").error(),
            "unsupported reasoning effort: High");
  EXPECT_EQ(office_store::office_session_get(s.id)->reasoning_effort, "xhigh") << "a refused change writes nothing";

  auto bound = office_store::office_session_bind_worktree(s.id, " wt1 ", " /w ", " main ");
  EXPECT_EQ(bound->worktree_id, "wt1");
  EXPECT_EQ(bound->worktree_path, "/w");
  EXPECT_EQ(bound->worktree_branch, "main");

  for (auto error : {office_store::office_session_rename("ses_missing", "x").error(),
                     office_store::office_session_set_agent("../x", "a").error()})
    EXPECT_EQ(error, "not_found");
}

// Reads of a record this process wrote or read are answered from memory while the file is unchanged; a
// record another writer replaced (even with one of the same length) or rewrote is read again.
TEST(OfficeSession, ReadsWhatAnotherWriterLeftInTheFile) {
  oxv::testing::TempHome home;
  const SessionInfo s = sst_create();
  const fsys::path path = office_store::session_info_path(s.id);
  auto stored_with_title = [&](std::string title) {
    SessionInfo changed = s;
    changed.title = std::move(title);
    return oxv::json::pretty(changed.to_json_value());
  };
  struct Case {
    const char* how;
    std::string title;
    bool replace;  // a new file renamed over the record, else the record rewritten in place
  } cases[] = {{"replaced, same length", "标题之一", true},
               {"rewritten in place, longer", "一个长一些的标题", false},
               {"rewritten in place, shorter", "短", false},
               {"replaced, shorter", "t", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(office_store::office_session_rename(s.id, "起始标题")) << c.how;
    ASSERT_EQ(office_store::office_session_get(s.id)->title, "起始标题") << c.how;
    if (c.replace) {
      sst_write(path.string() + ".other", stored_with_title(c.title));
      fsys::rename(path.string() + ".other", path);
    } else {
      const std::string bytes = stored_with_title(c.title);
      std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes;
      fsys::resize_file(path, bytes.size());
    }
    auto read = office_store::office_session_get(s.id);
    ASSERT_TRUE(read) << c.how << ": " << read.error();
    EXPECT_EQ(read->title, c.title) << c.how;
    EXPECT_EQ(office_store::read_session_record(s.id)->title, c.title) << c.how;
  }
  fsys::remove(path);
  EXPECT_EQ(office_store::office_session_get(s.id).error(), "not_found");
}

TEST(OfficeSession, ListFiltersSortsNewestFirstAndSkipsCorruptRecords) {
  oxv::testing::TempHome home;
  fsys::create_directories(home.root() / "p1");
  const std::string p1 = (home.root() / "p1").string();
  const SessionInfo a = sst_create(p1);
  const SessionInfo b = sst_create();
  const SessionInfo c = sst_create(p1);
  sst_write(office_store::session_info_dir() / "ses_zzzz_corrupt.json", "{\"id\": \"ses_zzzz\",");
  sst_write(office_store::session_info_dir() / "ses_zzzz_wrong.json", "\"text\"");

  auto all = office_store::office_sessions(std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, c.id);
  EXPECT_EQ((*all)[1].id, b.id);
  EXPECT_EQ((*all)[2].id, a.id);
  EXPECT_TRUE((*all)[1].workspace_managed);

  auto of_p1 = office_store::office_sessions(a.project_id);
  ASSERT_EQ(of_p1->size(), 2u);
  EXPECT_EQ((*of_p1)[0].id, c.id);
  EXPECT_TRUE(office_store::office_sessions(std::string("path_none"))->empty());

  // A stale flag on disk is recomputed on read.
  SessionInfo stale = a;
  stale.workspace_managed = true;
  ASSERT_TRUE(office_store::write_record(office_store::session_info_path(a.id), stale));
  EXPECT_FALSE(office_store::office_session_get(a.id)->workspace_managed);

  auto corrupt = office_store::read_record<SessionInfo>(office_store::session_info_dir() / "ses_zzzz_corrupt.json");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().starts_with("decode failed: ")) << corrupt.error();
}

TEST(OfficeSession, DeleteRemovesEverythingInOrderAndIsRepeatable) {
  oxv::testing::TempHome home;
  const SessionInfo s = sst_create();
  const fsys::path root = office_store::office_root();
  const std::vector<fsys::path> parts = {
      office_store::message_dir(s.id) / "msg_1.json",  office_store::task_dir(s.id) / "task_1.json",
      office_store::reference_dir(s.id) / "ref_1.json", office_store::artifact_snapshots_dir(s.id) / "snap.pptx",
      office_store::compaction_path(s.id),              office_store::queue_path(s.id),
      root / "backups" / "journals" / (s.id + ".jsonl"),
      root / "artifact_registry" / "records" / s.project_id / s.id / "r.json",
      root / "artifact_registry" / "quarantine" / s.project_id / s.id / "q.bin"};
  for (const auto& p : parts) sst_write(p, "{}");
  sst_write(root / "backups" / "journals" / "ses_other.jsonl", "{}");

  ASSERT_TRUE(office_store::office_session_delete(s.id));
  for (const auto& p : parts) EXPECT_FALSE(fsys::exists(p)) << p;
  EXPECT_FALSE(fsys::exists(office_store::session_info_path(s.id)));
  EXPECT_FALSE(fsys::exists(office_store::message_dir(s.id)));
  EXPECT_FALSE(fsys::exists(s.workspace)) << "the managed workspace goes with its last session";
  EXPECT_FALSE(fsys::exists(office_store::project_path(s.project_id)));
  EXPECT_TRUE(fsys::exists(root / "backups" / "journals" / "ses_other.jsonl"));
  EXPECT_TRUE(office_store::office_session_delete(s.id));

  for (const std::string& bad : std::vector<std::string>{"", "../x", "/abs", std::string(129, 'a'), std::string("a\0b", 3)})
    EXPECT_EQ(office_store::office_session_delete(bad).error(), "invalid session_id");
}

TEST(OfficeSession, DeleteKeepsAWorkspaceAnotherSessionUses) {
  oxv::testing::TempHome home;
  const SessionInfo first = sst_create();
  auto second = office_store::office_session_create_for_agent(first.workspace, std::nullopt, "agent", false, false,
                                                              "com.oxvantis.agent.general");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->project_id, first.project_id);
  ASSERT_TRUE(office_store::office_session_delete(first.id));
  EXPECT_TRUE(fsys::is_directory(first.workspace));
  ASSERT_TRUE(office_store::office_session_delete(second->id));
  EXPECT_FALSE(fsys::exists(first.workspace));
}

TEST(OfficeSession, DeleteStopsAtTheFirstFailedStep) {
  oxv::testing::TempHome home;
  const SessionInfo s = sst_create();
  // A task folder that cannot be emptied: it refuses writes to its owner (run as nobody, since root
  // ignores folder permissions).
  sst_write(office_store::message_dir(s.id) / "m.json", "{}");
  sst_write(office_store::task_dir(s.id) / "t.json", "{}");
  sst_write(office_store::queue_path(s.id), "{}");
  fsys::permissions(office_store::task_dir(s.id), fsys::perms::owner_write, fsys::perm_options::remove);
  const std::string deleted = oxv::testing::run_in_child(
      [&] {
        auto r = office_store::office_session_delete(s.id);
        return r ? std::string("deleted") : r.error();
      },
      true, home.root());
  fsys::permissions(office_store::task_dir(s.id), fsys::perms::owner_write, fsys::perm_options::add);
  EXPECT_TRUE(deleted.starts_with("delete tasks failed: ")) << deleted;
  EXPECT_FALSE(fsys::exists(office_store::session_info_path(s.id)));
  EXPECT_FALSE(fsys::exists(office_store::message_dir(s.id)));
  EXPECT_TRUE(fsys::exists(office_store::queue_path(s.id)));
}

TEST(OfficeSession, ProducedFilesAreRecordedOnce) {
  oxv::testing::TempHome home;
  const SessionInfo s = sst_create();
  const fsys::path deck = fsys::path(s.workspace) / "deck.pptx";
  sst_write(deck, "pk");

  auto folder = office_store::office_artifact_register_paths(s.id, {deck.string(), s.workspace});
  EXPECT_EQ(folder.error(), "artifact file required");
  EXPECT_TRUE(office_store::office_session_get(s.id)->artifacts.empty()) << "all or nothing";
  EXPECT_FALSE(office_store::office_artifact_register_paths(s.id, {(fsys::path(s.workspace) / "none").string()}));

  ASSERT_TRUE(office_store::office_artifact_register_paths(
      s.id, {deck.string(), (fsys::path(s.workspace) / "." / "deck.pptx").string()}));
  auto after = office_store::office_session_get(s.id);
  EXPECT_EQ(after->artifacts, std::vector<std::string>{deck.string()});
  EXPECT_EQ(after->time.updated, s.time.updated);

  const auto saved = office_store::store_services();
  std::vector<oxv::Json> shown;
  office_store::StoreServices services;
  services.append_artifact_message = [&](std::string_view id, const oxv::Json& display) -> oxv::Status {
    EXPECT_EQ(id, s.id);
    shown.push_back(display);
    return {};
  };
  office_store::set_store_services(services);
  const oxv::Json entry = {{"kind", "artifact"}, {"paths", {deck.string(), 7, "/other.pptx", "/other.pptx"}}};
  ASSERT_TRUE(office_store::office_artifact_append(s.id, entry));
  ASSERT_TRUE(office_store::office_artifact_append(s.id, {{"kind", "note"}, {"paths", {"/x"}}}));
  office_store::set_store_services(saved);
  EXPECT_EQ(office_store::office_session_get(s.id)->artifacts, (std::vector<std::string>{deck.string(), "/other.pptx"}));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], entry);
  EXPECT_EQ(office_store::office_artifact_append("ses_none", entry).error(), "not_found");
}

}  // namespace
