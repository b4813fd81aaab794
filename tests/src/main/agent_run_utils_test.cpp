// The small shared pieces of the agent-run command and worker: identifier and text arguments, external
// app ids, deck digests (a FIFO among the decks must not stall), workspace resolution and the records a
// run leaves in its session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "agent/run/run_registry.h"
#include "common/crypto.h"
#include "main/agent_run_records.h"
#include "main/arg_utils.h"
#include "main/session_workspace.h"
#include "main/workspace_dir.h"
#include "office_store/message.h"
#include "office_store/reference.h"
#include "office_store/session.h"
#include "office_store/store.h"
#include "office_store/task.h"
#include "office_store/turn_receipt.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

// Surrounding blanks are trimmed before the checks, and a text with nothing left counts as an
// absent argument, not as an error. The length limit is 128: 128 letters pass and 129 fail. A
// slash, an inner space and non-ASCII letters are refused, while the underscore, dot and dash in
// "run_1.a-b" are accepted.
TEST(AgentRunArgs, OptionalIdentifier) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
    bool ok;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"", std::nullopt, true},
      {"   ", std::nullopt, true},
      {"  run_1.a-b  ", "run_1.a-b", true},
      {std::string(128, 'a'), std::string(128, 'a'), true},
      {std::string(129, 'a'), std::nullopt, false},
      {"a/b", std::nullopt, false},
      {"a b", std::nullopt, false},
      {"分支", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = main_app::optional_identifier_arg("branch_id", c.in);
    // The assertion ends the test on a mismatch, so the lines below read the value or the error
    // that is really there.
    ASSERT_EQ(got.has_value(), c.ok) << c.in.value_or("<none>");
    // The result wraps an optional, so *got is itself an optional and can be compared with an
    // absent c.out.
    if (c.ok) EXPECT_EQ(*got, c.out);
    else EXPECT_EQ(got.error(), "invalid branch_id");
  }
}

TEST(AgentRunArgs, TrimmedTextsAndSha256Shape) {
  const Json object = {{"a", "  x "}, {"blank", "  "}, {"n", 5}};
  EXPECT_EQ(main_app::arg_trimmed_string(&object, "a"), "x");
  // A blank text, a value that is not a string and a null object all give the same answer as a
  // missing argument, with no error raised.
  EXPECT_EQ(main_app::arg_trimmed_string(&object, "blank"), std::nullopt);
  EXPECT_EQ(main_app::arg_trimmed_string(&object, "n"), std::nullopt);
  EXPECT_EQ(main_app::arg_trimmed_string(nullptr, "a"), std::nullopt);

  const Json letters = "  abcdef ";
  const Json chinese = "中文字符";
  const Json number = 5;
  // Trimming comes before cutting. Cutting "  abcdef " to 3 first would leave two blanks and an
  // "a".
  EXPECT_EQ(main_app::json_trimmed_text(&letters, 3), "abc");
  // The limit counts characters, not bytes. Each of these characters takes three bytes in UTF-8,
  // so a limit of 2 keeps six bytes and splits no character.
  EXPECT_EQ(main_app::json_trimmed_text(&chinese, 2), "中文");
  EXPECT_EQ(main_app::json_trimmed_text(&number, 2), std::nullopt);

  // The shape is 64 hex digits in either case. The refused texts each break one rule: 63 digits
  // are too short, and the last one has the right length but ends in a letter that is not a hex
  // digit.
  EXPECT_TRUE(main_app::looks_like_sha256(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_FALSE(main_app::looks_like_sha256(std::string(63, 'a')));
  EXPECT_FALSE(main_app::looks_like_sha256(std::string(63, 'a') + "g"));
}

TEST(AgentRunArgs, ExternalAppIds) {
  // The id is trimmed, lower-cased and has its dash turned into an underscore. The next two lines
  // show aliases, where a known short or variant form maps to a different id.
  EXPECT_EQ(*main_app::normalize_external_app_id("  Claude-Code "), "claude_code");
  EXPECT_EQ(*main_app::normalize_external_app_id("HERMES"), "hermes_agent");
  EXPECT_EQ(*main_app::normalize_external_app_id("open_claw"), "openclaw");
  // The message quotes the argument as it was given, blanks included, which is why two spaces
  // follow the colon.
  EXPECT_EQ(main_app::normalize_external_app_id(" nope ").error(), "unknown external app:  nope ");
}

TEST(AgentRunArgs, DeckDigestRegularFilesOnly) {
  oxv::testing::TempHome home;
  const fs::path empty = home.root() / "empty.pptx";
  oxv::testing::write_file(empty, "");
  // An empty file is a valid input and gives the digest of zero bytes.
  EXPECT_EQ(*main_app::sha256_file_hex(empty), oxv::crypto::sha256_hex(""));
  const fs::path missing = home.root() / "missing.pptx";
  EXPECT_TRUE(main_app::sha256_file_hex(missing).error().starts_with("open trusted PPT artifact " + missing.string() +
                                                                     " failed: "));
  // A FIFO with no writer: opening it for reading would wait forever.
  const fs::path fifo = home.root() / "deck.pptx";
  // The name ends in .pptx like a real deck, so the refusal has to come from the file's type and
  // not from its extension.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(main_app::sha256_file_hex(fifo).error(),
            "open trusted PPT artifact " + fifo.string() + " failed: not a regular file");
}

TEST(AgentRunWorkspace, ResolveWorkspaceDir) {
  oxv::testing::TempHome home;
  // A blank argument asks for a fresh directory. Each call makes its own, so two runs without a
  // workspace do not share files.
  auto first = main_app::resolve_workspace_dir("  ");
  auto second = main_app::resolve_workspace_dir("");
  ASSERT_TRUE(first && second) << first.error();
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(fs::is_directory(*first));

  // Neither "made" nor "deep" exists yet, so the call has to create the parent as well.
  const fs::path fresh = home.root() / "made" / "deep";
  auto made = main_app::resolve_workspace_dir("  " + fresh.string() + " ");
  ASSERT_TRUE(made) << made.error();
  // The result is compared in canonical form because the temporary root may itself be reached
  // through a symbolic link.
  EXPECT_EQ(*made, fs::canonical(fresh).string());

  const fs::path file = home.root() / "file.txt";
  oxv::testing::write_file(file, "x");
  // The leading blank is gone from the path in the message: the error names the trimmed path.
  EXPECT_EQ(main_app::resolve_workspace_dir(" " + file.string()).error(),
            "工作区路径不是目录：" + file.string() + "（请在会话设置里改为一个目录）");
  // A directory cannot be made below a regular file, so creation fails. Just the start of the
  // message is compared, since the part in brackets gives the cause of the failure.
  const fs::path under_file = file / "sub";
  EXPECT_TRUE(main_app::resolve_workspace_dir(under_file.string()).error().starts_with(
      "工作区目录不存在且无法创建：" + under_file.string() + " ("));
}

TEST(AgentRunWorkspace, SessionWorkspaceAndWorkDir) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  auto session = office_store::office_session_create_for_agent(ws.string(), std::nullopt, "agent", true, true,
                                                               "com.oxvantis.agent.general");
  ASSERT_TRUE(session) << session.error();
  auto resolved = main_app::resolve_session_workspace(session->id);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->workspace, fs::canonical(ws));
  EXPECT_TRUE(resolved->reference_roots.empty());

  office_store::SessionInfo info;
  // A session without a workspace is a success that holds no directory, hence the outer
  // dereference before comparing with nullopt.
  EXPECT_EQ(*main_app::session_work_dir(info), std::nullopt);
  info.workspace = "  " + ws.string() + "  ";
  EXPECT_EQ(*main_app::session_work_dir(info), fs::canonical(ws).string());
  // A default SessionInfo does not allow writing, so the save is refused until the flag is set on
  // the next line.
  EXPECT_EQ(main_app::pptd_save_read_only_error(info), "当前办公会话为只读模式，无法保存 PPTD；请开启写入权限后重试");
  info.allow_write = true;
  EXPECT_EQ(main_app::pptd_save_read_only_error(info), std::nullopt);

  // A stored workspace that has disappeared is an error. Unlike resolve_workspace_dir, which
  // creates a missing directory, this lookup does not bring it back, so a session is not quietly
  // continued in an empty folder.
  fs::remove_all(ws);
  EXPECT_TRUE(main_app::resolve_session_workspace(session->id).error().starts_with("项目工作区无法访问："));
}

TEST(AgentRunRecords, CardTitleAndPersistenceText) {
  // The card is for the view and is kept from the model. In a stored turn the assistant message
  // already holds the reply, so sending the card too would repeat it.
  auto card = main_app::agent_result_message("run_1", "好了", agent::StopReason::finished,
                                             agent::CompletionState::complete, {}, std::nullopt);
  EXPECT_FALSE(card.to_model);
  EXPECT_TRUE(card.to_view);
  // Comparing the compact text fixes the order of the keys too. No turn summary was passed, and
  // the card then has no turn_meta key at all, not even a null one.
  EXPECT_EQ(oxv::json::compact(*card.display),
            R"({"kind":"agent_result","run_id":"run_1","reply":"好了","stopped_reason":"finished","completion_state":"complete","final_plan":[]})");

  // The title keeps at most 24 characters of the trimmed prompt. Exactly 24 pass unchanged, 25 are
  // cut to 24 with an ellipsis added, and a blank prompt falls back to a fixed title.
  struct Case {
    std::string prompt;
    std::string title;
  } titles[] = {
      {"  ", "智能体任务"},
      {std::string(24, 'a'), "智能体：" + std::string(24, 'a')},
      {"  " + std::string(25, 'b') + " ", "智能体：" + std::string(24, 'b') + "…"},
  };
  for (const auto& c : titles) EXPECT_EQ(main_app::agent_task_title(c.prompt), c.title);

  // The agent's own error comes first under the label "agent", followed by the failed stages in
  // the order given. A blank agent error is left out, and with nothing to report the bare prefix
  // remains, including its colon and space.
  EXPECT_EQ(main_app::terminal_persistence_error(std::string("E"), {{"S1", "X"}, {"S2", "Y"}}),
            "agent_terminal_persistence_failed: agent: E; S1: X; S2: Y");
  EXPECT_EQ(main_app::terminal_persistence_error(std::string("  "), {{"task", "T"}}),
            "agent_terminal_persistence_failed: task: T");
  EXPECT_EQ(main_app::terminal_persistence_error(std::nullopt, {}), "agent_terminal_persistence_failed: ");
}

TEST(AgentRunRecords, TaskMetaOrderAndTurnSummary) {
  main_app::AgentTaskContext context;
  context.identity.run_id = "run_9";
  context.approval_mode = "read_only";
  context.allow_web = false;
  context.model = "m1";
  context.reasoning_effort = "medium";
  // The metadata is layered: the context's own fields, then run_context, then the extra object. A
  // later layer replaces the value but keeps the key's place, so "model" becomes "overridden" and
  // "run_id" changes from "run_9" to "run_x" where they stood, while the new keys agent_id and
  // stopped_reason go to the end.
  context.run_context = Json{{"agent_id", "a"}, {"model", "overridden"}};
  const Json meta = main_app::agent_task_meta(context, Json{{"stopped_reason", "error"}, {"run_id", "run_x"}});
  EXPECT_EQ(oxv::json::compact(meta),
            R"({"run_id":"run_x","approval_mode":"read_only","allow_write":false,"allow_bash":false,"allow_web":false,"model":"overridden","reasoning_effort":"medium","workspace":null,"reference_count":0,"agent_id":"a","stopped_reason":"error"})");

  oxv::testing::TempHome home;
  // The start lies 1999.9 ms in the past. More time passes before the summary is made, so the
  // duration can be checked from below but not for an exact value.
  const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1999) - std::chrono::microseconds(900);
  agent::run::RunRegistry runs;
  // The registry does not know this run, so there is no usage to report. A null registry, tried in
  // the last line of the test, gives the same null.
  const Json summary = main_app::turn_summary_meta("ses_x", std::nullopt, "run_unknown", &runs, started, 0, std::nullopt);
  EXPECT_GE(summary["duration_ms"].get<uint64_t>(), 1999u);
  EXPECT_EQ(summary["usage"], nullptr);
  std::vector<std::string> keys;
  // The keys are collected in the order they were inserted, which makes their order part of what
  // is tested.
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "usage", "start_snapshot", "end_snapshot", "total_added",
                                            "total_deleted", "changed_files", "deliverables", "artifact_revision"}));
  EXPECT_EQ(summary["artifact_revision"], nullptr);
  EXPECT_EQ(summary["changed_files"], Json::array());
  EXPECT_EQ(main_app::turn_summary_meta("s", std::nullopt, "r", nullptr, started, 0, std::nullopt)["usage"], nullptr);
}

TEST(AgentRunRecords, FinishWithoutRunningRecordAppendsWholeRecord) {
  oxv::testing::TempHome home;
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", true, true,
                                                               "com.oxvantis.agent.general");
  ASSERT_TRUE(session) << session.error();
  main_app::AgentTaskContext context;
  context.session_id = session->id;
  context.identity.run_id = "run_a";
  context.prompt = "做一件事";
  context.approval_mode = "auto";
  // No running record was stored before this call, so there is nothing to update. The whole record
  // has to be built from the context: its title and input come from the prompt, and its output and
  // extra metadata from the arguments.
  ASSERT_TRUE(main_app::finish_agent_task(context, "success", "完成", Json{{"steps_used", 1}}));
  auto tasks = office_store::office_tasks(session->id);
  ASSERT_TRUE(tasks && tasks->size() == 1u);
  EXPECT_EQ((*tasks)[0].kind, "agent_run");
  EXPECT_EQ((*tasks)[0].title, "智能体：做一件事");
  EXPECT_EQ((*tasks)[0].status, "success");
  EXPECT_EQ((*tasks)[0].input, "做一件事");
  EXPECT_EQ((*tasks)[0].output, "完成");
  EXPECT_EQ((*tasks)[0].meta->at("steps_used"), 1);

  // Without a session nothing is written and nothing fails.
  main_app::AgentTaskContext sessionless;
  EXPECT_TRUE(main_app::finish_agent_task(sessionless, "error", "x", Json::object()));
  EXPECT_TRUE(main_app::recover_terminal_failure(sessionless, "x", Json::object()));
}

TEST(AgentRunRecords, LatestTurnReceipt) {
  oxv::testing::TempHome home;
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", true, true,
                                                               "com.oxvantis.agent.general");
  ASSERT_TRUE(session);
  office_store::StoredMessageInput user;
  user.msg = agent_records::message::AgentMessage::user("问");
  office_store::StoredMessageInput reply;
  reply.msg = agent_records::message::AgentMessage::assistant_text("答");
  // The card carries the run id and the turn summary, and the receipt is found and filled from it.
  auto card = main_app::agent_result_message("run_r", "答", agent::StopReason::finished,
                                             agent::CompletionState::complete, {}, Json{{"duration_ms", 5}});
  ASSERT_TRUE(office_store::office_messages_append_batch(session->id, {user, reply, card}));
  const auto receipt = office_store::office_latest_turn_receipt(session->id, "run_r");
  ASSERT_TRUE(receipt);
  // The three messages have seq 0, 1 and 2, so end_seq is 3, one past the card. The turn begins
  // with the user's message, which makes user_seq and start_seq both 0.
  EXPECT_EQ(oxv::json::compact(*receipt), R"({"user_seq":0,"start_seq":0,"end_seq":3,"turn_meta":{"duration_ms":5}})");
  EXPECT_FALSE(office_store::office_latest_turn_receipt(session->id, "run_other"));
  // A session that does not exist gives an empty result, just as an unknown run does.
  EXPECT_FALSE(office_store::office_latest_turn_receipt("ses_missing", "run_r"));
}

TEST(AgentRunReferences, RootsAndPromptSection) {
  oxv::testing::TempHome home;
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", true, true,
                                                               "com.oxvantis.agent.general");
  ASSERT_TRUE(session);
  // A session without references gives an empty text and not an error, so a prompt can be built
  // without a special case.
  EXPECT_EQ(*office_store::office_reference_context(session->id), "");
  const fs::path doc = home.root() / "refs" / "notes.md";
  oxv::testing::write_file(doc, "# 标题\n");
  office_store::ReferenceEntry entry;
  entry.id = "ref_1";
  entry.session_id = session->id;
  entry.path = doc.string();
  entry.kind = "text";
  entry.title = "notes.md";
  entry.summary = " 一份笔记 ";
  entry.excerpt = "第一行\n第二行";
  entry.text_samples = {"要点一"};
  ASSERT_TRUE(office_store::write_record(office_store::reference_dir(session->id) / "ref_1.json", entry));
  // The second record has another id but the same path. It separates the two readers below: the
  // roots are listed once per path, while the prompt section still shows both entries.
  office_store::ReferenceEntry again = entry;
  again.id = "ref_0";
  ASSERT_TRUE(office_store::write_record(office_store::reference_dir(session->id) / "ref_0.json", again));

  EXPECT_EQ(*office_store::office_reference_roots(session->id), std::vector<std::string>{fs::canonical(doc).string()});
  const std::string section = *office_store::office_reference_context(session->id);
  EXPECT_TRUE(section.starts_with("当前会话参考资料（")) << section;
  // The summary is trimmed, and the line break inside the excerpt becomes " / " so that the
  // excerpt stays on one line of the numbered list. The trailing "2. [text]" proves that the
  // duplicate entry follows.
  EXPECT_NE(section.find("1. [text] notes.md\n   path: " + doc.string() + "\n   summary: 一份笔记\n   excerpt: 第一行 / "
                         "第二行\n   key_points:\n   - 要点一\n2. [text]"),
            std::string::npos)
      << section;

  // One unreadable record makes the whole listing fail. It is not skipped, so a lost reference is
  // reported and does not just vanish from the list.
  oxv::testing::write_file(office_store::reference_dir(session->id) / "ref_bad.json", "{");
  EXPECT_TRUE(office_store::office_references(session->id).error().starts_with("参考资料记录损坏 "));
}

}  // namespace
