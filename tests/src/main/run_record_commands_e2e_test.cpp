// The resumable-run commands through `oxvantis --headless`, against journals written on disk before
// the program starts (as a process that died would have left them).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_records/run_journal.h"
#include "support/headless.h"

namespace {

namespace journal = run_records::run_journal;
using oxv::Json;

// Plays a program that died: checkpoints are saved into the journal folder of a temporary home,
// and only then is the headless program started on that same home. The test then lists the
// resumable runs, discards one, lists again and tries ids that must be refused. The test process
// and the program share nothing but the files on disk, so each effect of a command is checked by
// reading the folder back.
journal::RunCheckpoint rrc_dead_run(std::string id, std::string status, uint64_t updated) {
  journal::RunCheckpoint c;
  c.run_id = std::move(id);
  c.session_id = "ses_1";
  c.agent_id = "agent.main";
  c.model = "m";
  c.reasoning_effort = "medium";
  c.workspace = "/w";
  c.prompt = "整理文件";
  c.status = std::move(status);
  c.pid = 1;  // never the program under test
  c.updated_at_ms = updated;
  return c;
}

TEST(RunRecordCommandsEndToEnd, ListsAndDiscardsRunsLeftBehind) {
  oxv::testing::TempHome home;
  const auto root = journal::default_root();
  auto pending = rrc_dead_run("run_a", "running", 20);
  pending.messages = {agent_records::message::AgentMessage::user("整理文件")};
  pending.messages.push_back(agent_records::message::AgentMessage::assistant_text(""));
  pending.messages.back().tool_calls.push_back({"c1", "function", {"fs_move", "{}"}});
  // A call recorded as started with no later state is what the listing reports under
  // "pending_side_effects".
  pending.tool_ledger["c1"] = {"fs_move", true, journal::CallState::started};
  // The timestamps 20, 30 and 10 are saved out of order, so the listing has to put run_a (20)
  // before run_c (10) itself.
  for (const auto& c : {pending, rrc_dead_run("run_b", "finished", 30), rrc_dead_run("run_c", "running", 10)}) {
    ASSERT_TRUE(journal::RunJournal::save(root, c));
  }
  // The copy still holds run_id "run_c", so its file name and its content disagree.
  std::filesystem::copy_file(root / "run_c.json", root / "run_moved.json");
  {
    // One byte over the cap. The inner block closes the stream, so the whole file is on disk
    // before the program starts.
    std::ofstream big(root / "run_big.json", std::ios::binary);
    big << std::string(journal::kMaxJournalBytes + 1, ' ');
  }

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  oxv::testing::HeadlessApp app(options);
  const Json listed = app.ok("agent_runs_resumable");
  // Five files give two entries: the finished run, the renamed copy and the oversized file are
  // left out without failing the command.
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0], Json({{"run_id", "run_a"}, {"session_id", "ses_1"}, {"agent_id", "agent.main"},
                             {"prompt_preview", "整理文件"}, {"step", 0}, {"updated_at_ms", 20},
                             {"pending_side_effects", {"fs_move"}}}));
  EXPECT_EQ(listed[1]["run_id"], "run_c");

  EXPECT_EQ(app.ok("agent_run_discard", {{"runId", "run_a"}}), nullptr);
  // Discarding rewrites the status and keeps the file.
  EXPECT_EQ(journal::RunJournal::load(root, "run_a")->status, "discarded");
  const Json after = app.ok("agent_runs_resumable");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["run_id"], "run_c");

  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"runId", "../x"}}, "invalid run id"},
      {{{"runId", std::string(129, 'r')}}, "invalid run id"},
      {{{"runId", "run_none"}}, "run_journal_not_found"},
      {{{"runId", "run_moved"}}, "run_journal_schema_mismatch"},
      {{{"runId", "run_big"}}, "run_journal_too_large"},
      {Json::object(),
       "invalid args `runId` for command `agent_run_discard`: command agent_run_discard missing required key runId"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.err("agent_run_discard", c.args), c.error) << c.args.dump();
  // The audit trail comes from the host's "service.audit"; this run wrote no audit events.
  EXPECT_EQ(app.ok("agent_audit_events", {{"runId", "run_a"}}), Json::array());
  EXPECT_EQ(app.quit().code, 0);

  // Only the journals themselves are in the folder: no temporary file was left behind.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    ++files;
  }
  // run_a, run_b, run_c, run_moved and run_big: neither the discard nor the refused calls removed
  // or added a file.
  EXPECT_EQ(files, 5u);
}

}  // namespace
