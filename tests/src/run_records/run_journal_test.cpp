// The run journal: the switch, the writer's calls as the run loop makes them, loading and its refusals,
// the appended form read back and cut short, the resumable list, pruning, resuming an interrupted run,
// finalizing, and writers racing on one file.
#include "run_records/run_journal.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/run/outcome.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

namespace journal = run_records::run_journal;
using agent_records::message::AgentMessage;
using agent_records::message::ToolCall;
using journal::RunJournal;
using oxv::Json;

// A process id that differs from this test's own. A journal carrying it counts as one left by
// another process, so it can be listed and resumed, and finalizing passes it over; with `getpid()`
// it would count as a run still live here.
const uint32_t kJournalOtherPid = static_cast<uint32_t>(::getpid()) + 1;

// Binary mode keeps the bytes as they are on disk, which matters for the line feeds counted below.
// A file that cannot be opened reads as an empty string, so a missing journal shows up as a failed
// comparison and not as an exception.
std::string journal_read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Fields not set here keep the record's defaults: no session, step 0, no messages, an empty
// ledger, no usage. The prompt text matters too: the test of `completed_turn` needs a user message
// with exactly this text to find where the turn starts.
journal::RunCheckpoint journal_checkpoint(std::string run_id, std::string status, uint32_t pid, uint64_t updated) {
  journal::RunCheckpoint c;
  c.run_id = std::move(run_id);
  c.agent_id = "agent.main";
  c.model = "m";
  c.reasoning_effort = "medium";
  c.workspace = "/w";
  c.prompt = "做一份报告";
  c.status = std::move(status);
  c.pid = pid;
  c.updated_at_ms = updated;
  return c;
}

// One assistant message with a call per id, the tool named after the id: "c1" becomes a call of
// `tool_c1` with empty arguments. Ledgers that name another tool, such as `fs_delete` for "b",
// thereby show whether a name was taken from the ledger or from the call.
AgentMessage journal_assistant_calls(const std::vector<std::string>& ids) {
  AgentMessage m;
  m.role = "assistant";
  for (const auto& id : ids) m.tool_calls.push_back(ToolCall{id, "function", {"tool_" + id, "{}"}});
  return m;
}

// `home` has to stay above `root`: members are initialized in the order they are declared, and
// `default_root()` must be asked once the temporary home is in place. The finalizing functions
// take no root, so the tests that call them work only if `root` is the default one.
struct JournalTestHome {
  oxv::testing::TempHome home;
  std::filesystem::path root = journal::default_root();
  // A failed ASSERT leaves only this function; the test itself goes on and fails at a later check.
  void put(const journal::RunCheckpoint& c) { ASSERT_TRUE(RunJournal::save(root, c)); }
};

// The value is trimmed and then compared with case: " off " and "\tfalse\n" turn the journal off,
// "OFF" does not. Unset, empty, other words and a byte that is not UTF-8 leave it on.
TEST(RunJournalSwitch, OffOnlyForExactWords) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {{std::nullopt, true}, {" off ", false}, {"0", false}, {"\tfalse\n", false},
               {"OFF", true},        {"no", true},     {"", true},  {std::string("\xff"), true}};
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_AGENT_JOURNAL", c.value);
    EXPECT_EQ(journal::journal_enabled(), c.enabled) << c.value.value_or("<unset>");
  }
}

// An id becomes a file name under the root, so a slash, a leading dot or space, an empty id and
// more than 128 characters are refused. The limit is tried on both sides: 129 characters fail, 128
// pass.
TEST(RunJournalWriter, RefusesBadRunIdsWithoutWriting) {
  JournalTestHome h;
  for (const std::string& id : {std::string(".hidden"), std::string(129, 'r'), std::string("a/b"), std::string(".."),
                               std::string(" r"), std::string("")}) {
    EXPECT_FALSE(journal::JournalWriter::begin(h.root, id, std::nullopt, "a", "m", "e", "/w", "p")) << id;
  }
  // A refused `begin` does not even create the root directory.
  EXPECT_FALSE(std::filesystem::exists(h.root));
  EXPECT_TRUE(journal::JournalWriter::begin(h.root, std::string(128, 'r'), std::nullopt, "a", "m", "e", "/w", "p"));
}

TEST(RunJournalWriter, FollowsTheLoopsCalls) {
  JournalTestHome h;
  auto writer = journal::JournalWriter::begin(h.root, "run_1", std::nullopt, "agent.main", "m", "high",
                                              "/work/space", "写报告");
  ASSERT_TRUE(writer);
  EXPECT_FALSE(std::filesystem::exists(h.root / "run_1.json"));  // begin writes nothing itself
  // The system message is there to be left out: the messages in the file start with the user's,
  // and of the four in the transcript at the end three are loaded.
  std::vector<AgentMessage> transcript = {AgentMessage::system("sys"), AgentMessage::user("写报告")};
  writer->checkpoint(transcript, 0);
  const std::string first = journal_read_text(h.root / "run_1.json");
  // Only the beginning is compared, since the process id and the time that follow differ from run
  // to run. A run without a session writes null rather than omitting the key, and the Chinese text
  // stands as plain UTF-8, unescaped.
  EXPECT_TRUE(first.starts_with(
      R"({"schema":1,"run_id":"run_1","session_id":null,"agent_id":"agent.main","model":"m","reasoning_effort":"high",)"
      R"("workspace":"/work/space","prompt":"写报告","step":0,"status":"running","messages":[{"role":"user","content":"写报告"}],)"
      R"("tool_ledger":{},"pid":)"))
      << first;

  // The ids come in the order c2, c1 to tell the ledger's order from that of the calls: the ledger
  // is sorted by id, so c1 is its first entry although c2 was marked first.
  transcript.push_back(journal_assistant_calls({"c2", "c1"}));
  writer->checkpoint(transcript, 1);
  writer->mark_started("c2", "fs_list", false);  // a read-only call waits for the next checkpoint
  EXPECT_TRUE(RunJournal::load(h.root, "run_1")->tool_ledger.empty());
  writer->mark_started("c1", "fs_write", true);  // one with effects is on disk before it runs
  auto loaded = RunJournal::load(h.root, "run_1");
  ASSERT_TRUE(loaded);
  // Marking c1 writes c2's waiting mark as well, hence two entries after one write.
  ASSERT_EQ(loaded->tool_ledger.size(), 2u);
  EXPECT_EQ(loaded->tool_ledger.begin()->first, "c1");
  EXPECT_EQ(loaded->tool_ledger.at("c1"), (journal::LedgerEntry{"fs_write", true, journal::CallState::started}));

  // An answer in the transcript is what completes a call; the loop makes no separate call for it.
  // The checkpoint finds the answer to c2 and sets its entry to completed, while c1, still
  // unanswered, stays started.
  transcript.push_back(AgentMessage::tool_result("c2", "fs_list", "[]"));
  writer->checkpoint(transcript, 1);
  loaded = RunJournal::load(h.root, "run_1");
  EXPECT_EQ(loaded->tool_ledger.at("c2").state, journal::CallState::completed);
  EXPECT_EQ(loaded->tool_ledger.at("c1").state, journal::CallState::started);
  EXPECT_EQ(loaded->messages.size(), 3u);
  EXPECT_TRUE(journal_read_text(h.root / "run_1.json").find(R"("tool_ledger":{"c1":{"tool":"fs_write","side_effect":true,"state":"started"},"c2":)") !=
              std::string::npos);
}

// The writer's whole write and RunJournal::save write one record: the same text, a line feed apart.
TEST(RunJournalRecord, WriterAndSaveWriteTheSameText) {
  JournalTestHome h;
  auto writer = journal::JournalWriter::begin(h.root, "run_1", std::string("ses_1"), "agent.main", "m", "high",
                                              "/work/space", "写报告");
  ASSERT_TRUE(writer);
  // No checkpoint came before, so this mark makes the file's first write and has to put down the
  // whole record, with no messages yet, instead of an appended change.
  writer->mark_started("c1", "fs_write", true);
  const std::string written = journal_read_text(h.root / "run_1.json");
  auto text = writer->current().to_json_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(written, *text + "\n");
  EXPECT_TRUE(text->starts_with(R"({"schema":1,"run_id":"run_1","session_id":"ses_1",)")) << *text;
  auto back = journal::RunCheckpoint::from_json_text(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, writer->current());

  // The ledger is a map of entries, checked entry by entry.
  std::string bad_ledger = *text;
  // The 15 characters are the key with its colon and opening brace. The old map moves to an extra
  // key "x", so the text stays well-formed JSON and the error is about the ledger's type, not
  // about syntax.
  bad_ledger.replace(bad_ledger.find(R"("tool_ledger":{)"), 15, R"("tool_ledger":[],"x":{)");
  EXPECT_EQ(journal::RunCheckpoint::from_json_text(bad_ledger).error(), "invalid type: sequence, expected a map");
  std::string bad_entry = *text;
  // The 17 characters are the whole key and value. A state outside the known ones is refused by
  // name rather than read as one of them.
  bad_entry.replace(bad_entry.find(R"("state":"started")"), 17, R"("state":"done")");
  EXPECT_TRUE(journal::RunCheckpoint::from_json_text(bad_entry).error().starts_with("unknown variant `done`"))
      << journal::RunCheckpoint::from_json_text(bad_entry).error();
}

// A first checkpoint written on the pool: the next call waits for it, then appends after it; a writer
// that ends with the write still going waits for it too. Either way the file reads back as the writer
// holds the run.
TEST(RunJournalWriter, BackgroundFirstWriteKeepsTheJournalsOrder) {
  JournalTestHome h;
  std::vector<AgentMessage> transcript = {AgentMessage::system("sys"), AgentMessage::user("写报告")};
  {
    auto writer = journal::JournalWriter::begin(h.root, "run_bg", std::nullopt, "agent.main", "m", "high",
                                                "/work/space", "写报告");
    ASSERT_TRUE(writer);
    // The transcript grows on the next line while this write may still be going, and
    // `mark_started` follows at once. The line count below shows that the order held, even though
    // the message with the call itself has not been journaled yet.
    writer->checkpoint_in_background(transcript, 0);
    transcript.push_back(journal_assistant_calls({"c1"}));
    writer->mark_started("c1", "fs_write", true);
    const std::string text = journal_read_text(h.root / "run_bg.json");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // the whole line, then the mark's line
    transcript.push_back(AgentMessage::tool_result("c1", "fs_write", "ok"));
    writer->checkpoint(transcript, 1);
    auto loaded = RunJournal::load(h.root, "run_bg");
    ASSERT_TRUE(loaded) << loaded.error();
    // The offset of one skips the system message, which the journal does not keep.
    EXPECT_EQ(loaded->messages, std::vector<AgentMessage>(transcript.begin() + 1, transcript.end()));
    EXPECT_EQ(loaded->tool_ledger.at("c1").state, journal::CallState::completed);
    EXPECT_EQ(loaded->step, 1u);
  }
  {
    auto writer = journal::JournalWriter::begin(h.root, "run_bg2", std::nullopt, "agent.main", "m", "high",
                                                "/work/space", "写报告");
    ASSERT_TRUE(writer);
    // Nothing is called on this writer afterwards, so the wait has to happen when it is destroyed
    // at the closing brace. That is why the file is loaded outside the block. By now the
    // transcript holds four messages, of which three are journaled.
    writer->checkpoint_in_background(transcript, 2);
  }
  auto loaded = RunJournal::load(h.root, "run_bg2");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->messages.size(), transcript.size() - 1);
  // The end of the writer is not the end of the run: without a finalizing call the status stays
  // "running".
  EXPECT_EQ(loaded->status, "running");
}

// Each checkpoint of a live run appends what changed; after every kind of change the loop makes, the
// file reads back as the writer holds the run, also when someone else rewrote it in between.
TEST(RunJournalWriter, AppendedFormReadsBackAsWritten) {
  JournalTestHome h;
  auto writer = journal::JournalWriter::begin(h.root, "run_1", std::nullopt, "agent.main", "m", "high", "/w", "写报告");
  ASSERT_TRUE(writer);
  std::vector<AgentMessage> t = {AgentMessage::system("sys"), AgentMessage::user("写报告")};
  // The cases are one story, not independent inputs: the lambdas share `writer` and `t` by
  // reference, and each starts from what the one before left. Reordering or removing one changes
  // the indexes and the final counts.
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"the first checkpoint", [&] { writer->checkpoint(t, 0, 0); }},
      {"a reply with calls",
       [&] {
         t.push_back(journal_assistant_calls({"c1", "c2"}));
         // The third argument is the index in `t` of the first message changed since the last
         // checkpoint. The reply sits at 2, behind the system and user messages. The index counts
         // system messages although the journal leaves them out.
         writer->checkpoint(t, 1, 2);
       }},
      {"a call with effects", [&] { writer->mark_started("c1", "fs_write", true); }},
      {"a read-only call, the answers and a notice",
       [&] {
         writer->mark_started("c2", "fs_list", false);
         t.push_back(AgentMessage::tool_result("c1", "fs_write", "ok"));
         // A system message in the middle moves the two ways of counting further apart: the answer
         // to c2 is at 5 in `t` but at 3 among the journaled messages. An index used without that
         // conversion would put later messages in the wrong place.
         t.push_back(AgentMessage::system("notice"));
         t.push_back(AgentMessage::tool_result("c2", "fs_list", "[]"));
         writer->checkpoint(t, 1, 3);
       }},
      {"an earlier message replaced",
       [&] {
         // Index 1 lies before messages already written, so the change reaches back into the
         // journal and is not just an addition at its end.
         t[1].content = "写报告（改）";
         writer->checkpoint(t, 2, 1);
       }},
      {"the last message replaced, its answer gone",
       [&] {
         // No assistant message names c3; the ledger takes the mark without one, and the answer on
         // the next line then completes it.
         writer->mark_started("c3", "fs_delete", true);
         t.push_back(AgentMessage::tool_result("c3", "fs_delete", "ok"));
         writer->checkpoint(t, 2, t.size() - 1);
         // Overwriting the answer in place keeps the transcript at seven messages, so its length
         // does not tell that anything changed; the index 6 passed below does. With the answer
         // gone, c3 must not stay completed.
         t.back() = AgentMessage::assistant_text("好了");
         writer->mark_started("c3", "fs_delete", true);  // started again, and no answer now
         writer->checkpoint(t, 2, t.size() - 1);
       }},
      {"usage noted", [&] {
         writer->note_usage(agent_records::run::RunUsage{10, 2, 30});
         // `t.size()` as the index says that no message changed, so the news in this checkpoint is
         // the step and the usage: 10 tokens, a cost of 2 micros and 30 milliseconds.
         writer->checkpoint(t, 3, t.size());
       }},
      {"the file replaced by a discard",
       [&] {
         // `set_status` rewrites the file without going through the writer, as a discard from
         // elsewhere would. The writer's next checkpoint therefore meets a file that is not the
         // one it last wrote.
         ASSERT_TRUE(RunJournal::set_status(h.root, "run_1", "discarded"));
         t.push_back(AgentMessage::user("继续"));
         writer->checkpoint(t, 4, t.size() - 1);
       }},
      {"a step after that", [&] {
         t.push_back(AgentMessage::assistant_text("继续了"));
         writer->checkpoint(t, 5, t.size() - 1);
       }},
  };
  for (const auto& c : cases) {
    c.change();
    // Loading after each change, and comparing the whole record, ties a mismatch to the case that
    // caused it; a single load at the end could not name it.
    auto loaded = RunJournal::load(h.root, "run_1");
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(*loaded, writer->current()) << c.name;
  }
  // Nine transcript messages less two system messages, the first one and the notice.
  EXPECT_EQ(writer->current().messages.size(), 7u);
  EXPECT_EQ(writer->current().tool_ledger.at("c3").state, journal::CallState::started);
  EXPECT_EQ(writer->current().tool_ledger.at("c2").state, journal::CallState::completed);
  // The last two checkpoints were appended to the whole checkpoint the discard left.
  const std::string text = journal_read_text(h.root / "run_1.json");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Finishing leaves the whole form again.
  journal::finalize_with_status("run_1", "finished");
  // The whole form has no line feed, so finding none shows that the appended lines were folded
  // into one record. Next only the messages are compared, because finishing gave the file another
  // status than the writer's copy holds.
  EXPECT_EQ(journal_read_text(h.root / "run_1.json").find('\n'), std::string::npos);
  EXPECT_EQ(RunJournal::load(h.root, "run_1")->messages, writer->current().messages);
}

// A process that dies while appending leaves part of a line, or a size synced without its bytes: that
// line is lost, never the ones before it.
TEST(RunJournalLoad, AnUnfinishedAppendLosesOnlyItself) {
  JournalTestHome h;
  auto writer = journal::JournalWriter::begin(h.root, "run_1", std::nullopt, "a", "m", "e", "/w", "写报告");
  ASSERT_TRUE(writer);
  std::vector<AgentMessage> t = {AgentMessage::user("写报告")};
  writer->checkpoint(t, 0, 0);
  t.push_back(journal_assistant_calls({"c1"}));
  writer->mark_started("c1", "fs_write", true);
  writer->checkpoint(t, 1, 1);
  const journal::RunCheckpoint expected = writer->current();
  // The bytes of the intact file. A damaged tail is put behind these same bytes in each case, so a
  // load has to give `expected` whichever tail follows.
  const std::string base = journal_read_text(h.root / "run_1.json");
  // `messages_from` is 2 because two messages are already held, the prompt and the reply with the
  // call, so the message in this line fits as the third.
  const std::string next = R"({"step":2,"messages_from":2,"messages":[{"role":"user","content":"下一步"}],"updated_at_ms":5})";
  // The second tail ends after the first of the three UTF-8 bytes of 下. In the fourth a good line
  // follows the broken one and must still be ignored. In the last the JSON is whole, but it starts
  // at message 9 where two are held, which would leave a gap.
  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"half a line", next.substr(0, 40)},
      {"cut inside a character", next.substr(0, next.find("下") + 1)},
      {"zeros", std::string(64, '\0')},
      {"a line that does not read stops the reading", "{\"step\":\n" + next + "\n"},
      {"a line that does not fit", R"({"step":2,"messages_from":9,"messages":[],"updated_at_ms":5})" "\n"},
  };
  for (const auto& c : cases) {
    // Opening without append mode empties the file, so the tails do not pile up. The unnamed
    // stream is closed at the end of the statement, before the load reads.
    std::ofstream(h.root / "run_1.json", std::ios::binary) << base << c.tail;
    auto loaded = RunJournal::load(h.root, "run_1");
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(*loaded, expected) << c.name;
  }
  // The same line whole is read.
  std::ofstream(h.root / "run_1.json", std::ios::binary) << base << next << "\n";
  auto loaded = RunJournal::load(h.root, "run_1");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->step, 2u);
  EXPECT_EQ(loaded->messages.size(), 3u);
}

TEST(RunJournalLoad, RefusesWhatItCannotTrust) {
  JournalTestHome h;
  h.put(journal_checkpoint("run_ok", "running", kJournalOtherPid, 1));
  // The copy's name says `run_moved` while the record inside says `run_ok`. That disagreement is
  // reported with the same error as a wrong schema number.
  std::filesystem::copy_file(h.root / "run_ok.json", h.root / "run_moved.json");
  auto c = journal_checkpoint("run_s2", "running", kJournalOtherPid, 1);
  // Saving accepts this schema number; it is the load that refuses it.
  c.schema = 2;
  h.put(c);
  std::ofstream(h.root / "run_bad.json") << R"({"schema":1,"run_id":"run_bad"})";
  // No case below loads this one by its id; it is there for the listing, which has to skip it.
  std::ofstream(h.root / "run_ledger.json") << R"({"schema":1})";

  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"run_none", "run_journal_not_found"},
      {".x", "invalid run id"},
      {"run_moved", "run_journal_schema_mismatch"},
      {"run_s2", "run_journal_schema_mismatch"},
      {"run_bad", "journal decode: missing field `agent_id`"},
  };
  for (const auto& k : cases) EXPECT_EQ(RunJournal::load(h.root, k.id).error(), k.error) << k.id;
  // Changing the status is refused as loading is, so a discard cannot rewrite a record lying under
  // a name that is not its own.
  EXPECT_EQ(RunJournal::set_status(h.root, "run_moved", "discarded").error(), "run_journal_schema_mismatch");
  EXPECT_EQ(RunJournal::prepare_resume(h.root, "run_none").error(), "run_journal_not_found");
  // Only the journal that loads is listed.
  const auto listed = RunJournal::list_resumable(h.root);
  // Five journals lie in the root; the four that do not load neither appear nor make the listing
  // fail.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].run_id, "run_ok");
}

TEST(RunJournalLoad, UsageAndRecoveryAreOptional) {
  JournalTestHome h;
  // As a journal from before the usage was kept: no "usage", no "recovered_at_ms".
  std::filesystem::create_directories(h.root);
  std::ofstream(h.root / "run_old.json")
      << R"({"schema":1,"run_id":"run_old","session_id":"ses_1","agent_id":"a","model":"m","reasoning_effort":"e",)"
         R"("workspace":"/w","prompt":"p","step":2,"status":"running","messages":[],"tool_ledger":{},"pid":7,)"
         R"("updated_at_ms":9})";
  auto old = RunJournal::load(h.root, "run_old");
  ASSERT_TRUE(old) << old.error();
  // A missing field comes back as unset, which keeps "not recorded" apart from a usage of zero.
  EXPECT_EQ(old->usage, std::nullopt);
  EXPECT_EQ(old->recovered_at_ms, std::nullopt);
  EXPECT_EQ(RunJournal::list_resumable(h.root).size(), 1u);

  auto c = journal_checkpoint("run_new", "running", kJournalOtherPid, 3);
  c.usage = agent_records::run::RunUsage{1200, 35, 800};
  c.recovered_at_ms = 44;
  h.put(c);
  // The optional fields come last, after the time, with the three numbers as tokens, cost and wall
  // time in that order. `ends_with` also shows that `save` puts no line feed behind the record.
  EXPECT_TRUE(journal_read_text(h.root / "run_new.json")
                  .ends_with(R"("updated_at_ms":3,"usage":{"tokens":1200,"cost_micros":35,"wall_time_ms":800},)"
                             R"("recovered_at_ms":44})"));
  EXPECT_EQ(RunJournal::load(h.root, "run_new").value(), c);
}

// The turn starts after the message that equals the checkpoint's prompt. In the second case b is
// answered and c is not, so the assistant message with both calls goes, and b's answer with it,
// while the finished exchange of a stays. Without the prompt there is no known start and the
// result is empty.
TEST(RunJournalTurn, KeepsWhatTheRunCompleted) {
  const AgentMessage prompt = AgentMessage::user("做一份报告");
  const AgentMessage result_a = AgentMessage::tool_result("a", "tool_a", "ok");
  struct Case {
    const char* name;
    std::vector<AgentMessage> messages;
    std::vector<AgentMessage> turn;
  } cases[] = {
      {"the history before the prompt stays out",
       {AgentMessage::user("早先"), AgentMessage::assistant_text("好"), prompt, journal_assistant_calls({"a"}), result_a},
       {journal_assistant_calls({"a"}), result_a}},
      {"a call left unanswered drops its exchange",
       {prompt, journal_assistant_calls({"a"}), result_a, journal_assistant_calls({"b", "c"}),
        AgentMessage::tool_result("b", "tool_b", "ok")},
       {journal_assistant_calls({"a"}), result_a}},
      {"replies and steers stay", {prompt, AgentMessage::assistant_text("先想想"), AgentMessage::user("快点")},
       {AgentMessage::assistant_text("先想想"), AgentMessage::user("快点")}},
      {"the prompt itself is not part of it", {AgentMessage::user("早先"), prompt}, {}},
      {"no prompt, nothing", {AgentMessage::user("别的"), journal_assistant_calls({"a"}), result_a}, {}},
  };
  for (const auto& c : cases) {
    auto checkpoint = journal_checkpoint("run_t", "running", kJournalOtherPid, 1);
    checkpoint.messages = c.messages;
    EXPECT_EQ(journal::completed_turn(checkpoint), c.turn) << c.name;
  }
}

TEST(RunJournalLoad, SizeLimitIsThirtyTwoMebibytes) {
  JournalTestHome h;
  h.put(journal_checkpoint("run_big", "running", kJournalOtherPid, 1));
  const auto path = h.root / "run_big.json";
  const std::string text = journal_read_text(path);
  {
    std::ofstream out(path, std::ios::binary);
    // Spaces after a JSON value are legal, so the file grows to exactly the limit without changing
    // what it says. The limit is inclusive: this size loads, and the one byte appended below is
    // enough for a refusal.
    out << text << std::string(journal::kMaxJournalBytes - text.size(), ' ');
  }
  EXPECT_TRUE(RunJournal::load(h.root, "run_big"));
  std::ofstream(path, std::ios::binary | std::ios::app) << ' ';
  EXPECT_EQ(RunJournal::load(h.root, "run_big").error(), "run_journal_too_large");
}

TEST(RunJournalList, NewestTwentyOfOtherProcessesWithPendingEffects) {
  JournalTestHome h;
  // Times 100 to 124. With `run_pending` in first place, nineteen places are left, filled by
  // `run_24` down to `run_6`; `run_0` to `run_5` fall off the end.
  for (int i = 0; i < 25; ++i) h.put(journal_checkpoint("run_" + std::to_string(i), "running", kJournalOtherPid, 100 + i));
  // The two newest records of the test, and both have to be missing from the list: this one
  // because it carries this process's id, the next because it has finished.
  h.put(journal_checkpoint("run_live", "running", static_cast<uint32_t>(::getpid()), 999));
  h.put(journal_checkpoint("run_done", "finished", kJournalOtherPid, 998));
  auto pending = journal_checkpoint("run_pending", "running", kJournalOtherPid, 997);
  // The listing's preview keeps 80 of these 100 characters.
  pending.prompt = std::string(100, 'p');
  pending.messages = {AgentMessage::user("x"), journal_assistant_calls({"a", "b", "c"}),
                      AgentMessage::tool_result("a", "tool_a", "ok")};
  // Of three calls marked started, one counts as pending. a has an answer among the messages,
  // although its ledger entry does not say so; c has no side effect; b has one and no answer. The
  // list shows the ledger's name `fs_delete`, not `tool_b` from the call.
  pending.tool_ledger = {{"a", {"fs_write", true, journal::CallState::started}},
                         {"b", {"fs_delete", true, journal::CallState::started}},
                         {"c", {"fs_read", false, journal::CallState::started}}};
  h.put(pending);

  const auto listed = RunJournal::list_resumable(h.root);
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed[0].to_json(), Json({{"run_id", "run_pending"}, {"session_id", nullptr}, {"agent_id", "agent.main"},
                                        {"prompt_preview", std::string(80, 'p')}, {"step", 0},
                                        {"updated_at_ms", 997}, {"pending_side_effects", {"fs_delete"}}}));
  EXPECT_EQ(listed[1].run_id, "run_24");
  EXPECT_EQ(listed[19].run_id, "run_6");
}

// Pruning done by `begin` itself, or on the pool while the writer lives (done by the writer's end).
TEST(RunJournalPrune, KeepsFiftyNewestFinishedAndEveryRunningOne) {
  for (const bool background : {false, true}) {
    JournalTestHome h;
    // Sixty ended runs with times 1000 to 1059, the status alternating to show that cancelled runs
    // count like finished ones. Fifty are kept, so `run_f0` to `run_f9` must go.
    for (int i = 0; i < 60; ++i) h.put(journal_checkpoint("run_f" + std::to_string(i), i % 2 ? "finished" : "cancelled", 1, 1000 + i));
    // With times 0 to 2 these are the oldest records here, so pruning by age alone would delete
    // them first.
    for (int i = 0; i < 3; ++i) h.put(journal_checkpoint("run_r" + std::to_string(i), "running", kJournalOtherPid, i));
    std::ofstream(h.root / "notes.json") << "junk";
    {
      auto writer = journal::JournalWriter::begin(h.root, "run_new", std::nullopt, "a", "m", "e", "/w", "p", background);
      ASSERT_TRUE(writer);
      // The block's end waits for this write and, in the second pass, for the pruning on the pool.
      // Checking the files inside the block would race with both.
      writer->checkpoint_in_background({AgentMessage::user("p")}, 0);
    }
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(std::filesystem::exists(h.root / ("run_f" + std::to_string(i) + ".json")), i >= 10) << i << background;
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::filesystem::exists(h.root / ("run_r" + std::to_string(i) + ".json")));
    EXPECT_TRUE(std::filesystem::exists(h.root / "notes.json"));
    EXPECT_TRUE(std::filesystem::exists(h.root / "run_new.json")) << background;
  }
}

TEST(RunJournalPrune, ReadsAgainWhatChangedSinceTheLastPrune) {
  JournalTestHome h;
  // Exactly the fifty that may stay, so the first prune deletes nothing; it only gets to see the
  // files in their first state.
  for (int i = 0; i < 50; ++i) h.put(journal_checkpoint("run_f" + std::to_string(i), "finished", 1, 1000 + i));
  h.put(journal_checkpoint("run_r", "running", kJournalOtherPid, 1));
  RunJournal::prune(h.root);
  EXPECT_TRUE(std::filesystem::exists(h.root / "run_r.json"));
  EXPECT_TRUE(std::filesystem::exists(h.root / "run_f0.json"));
  // The running one ends as the oldest finished run; a newer one is then the oldest once it is replaced.
  h.put(journal_checkpoint("run_r", "failed", kJournalOtherPid, 1));
  RunJournal::prune(h.root);
  // There are now fifty-one ended runs, `run_r` the oldest with time 1. Still taken for running,
  // it would have been spared and the count would have been fifty.
  EXPECT_FALSE(std::filesystem::exists(h.root / "run_r.json"));
  EXPECT_TRUE(std::filesystem::exists(h.root / "run_f0.json"));
  // `run_f49` drops from time 1049 to 5. With `run_g` there are fifty-one ended runs again, and
  // `run_f49` is the oldest; judged by its earlier time it would stay and `run_f0`, at 1000, would
  // go instead.
  h.put(journal_checkpoint("run_f49", "finished", 1, 5));
  h.put(journal_checkpoint("run_g", "finished", 1, 2000));
  RunJournal::prune(h.root);
  EXPECT_FALSE(std::filesystem::exists(h.root / "run_f49.json"));
  for (int i = 0; i < 49; ++i) EXPECT_TRUE(std::filesystem::exists(h.root / ("run_f" + std::to_string(i) + ".json"))) << i;
  EXPECT_TRUE(std::filesystem::exists(h.root / "run_g.json"));
}

TEST(RunJournalResume, AnswersInterruptedCallsAndBuildsThePrompt) {
  JournalTestHome h;
  auto c = journal_checkpoint("run_x", "running", kJournalOtherPid, 5);
  c.step = 3;
  c.prompt = std::string(600, 'q');
  // The three calls stand for the three states a resume has to tell apart: c1 is answered, c2 is
  // marked started without an answer, and c3 has no ledger entry at all.
  c.messages = {AgentMessage::system("s"), AgentMessage::user("go"), journal_assistant_calls({"c1", "c2", "c3"}),
                AgentMessage::tool_result("c1", "tool_c1", "done"), AgentMessage::user("more")};
  c.tool_ledger = {{"c1", {"tool_c1", true, journal::CallState::completed}},
                   {"c2", {"tool_c2", true, journal::CallState::started}}};
  h.put(c);

  auto plan = RunJournal::prepare_resume(h.root, "run_x");
  ASSERT_TRUE(plan) << plan.error();
  // Five messages, less the system one, plus two made-up answers. Those go right behind c1's
  // answer and ahead of the user message "more", so the answers stay together with their calls.
  ASSERT_EQ(plan->messages.size(), 6u);
  EXPECT_EQ(plan->messages[0].role, "user");
  EXPECT_EQ(plan->messages[2].content, "done");
  // c2 may already have acted, so its answer warns of that and asks to check the actual state
  // first. c3 did not start, so its answer simply allows the call to be made again.
  EXPECT_EQ(plan->messages[3], AgentMessage::tool_result(
                                   "c2", "tool_c2",
                                   R"({"ok":false,"error":"run_interrupted","message":"工具调用在运行中断前已开始执行，可能已经产生副作用。)"
                                   R"(为避免重复执行，恢复时宿主没有重新执行它。请先检查实际状态（文件、进程、外部系统）再决定是否需要重试。"})"));
  EXPECT_EQ(plan->messages[4].content,
            R"({"ok":false,"error":"run_interrupted","message":"运行中断前该工具调用尚未执行；如仍需要，请重新调用。"})");
  EXPECT_EQ(plan->messages[5].content, "more");
  // The resume prompt names the step and carries at most the first 500 characters of the original
  // prompt, here cut from 600.
  EXPECT_EQ(plan->resume_prompt, "（恢复运行）上一次运行在第 3 步被中断。继续完成原始请求：" + std::string(500, 'q'));
  EXPECT_EQ(plan->agent_id, "agent.main");
  EXPECT_EQ(plan->reasoning_effort, "medium");

  h.put(journal_checkpoint("run_live", "running", static_cast<uint32_t>(::getpid()), 5));
  h.put(journal_checkpoint("run_fin", "finished", kJournalOtherPid, 5));
  for (const char* id : {"run_live", "run_fin"}) EXPECT_EQ(RunJournal::prepare_resume(h.root, id).error(), "run_not_resumable");
}

TEST(RunJournalFinalize, SetsTheStopReasonOnlyOnThisProcessesRunningJournal) {
  JournalTestHome h;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // `run_a` and `run_b` belong to this process and are running, so they take a final status.
  // `run_c` belongs to another process and `run_d` is already discarded, so both must stay as they
  // are.
  h.put(journal_checkpoint("run_a", "running", self, 1));
  h.put(journal_checkpoint("run_b", "running", self, 1));
  h.put(journal_checkpoint("run_c", "running", kJournalOtherPid, 1));
  h.put(journal_checkpoint("run_d", "discarded", self, 1));
  agent::AgentOutcome outcome;
  outcome.stopped_reason = agent::StopReason::cancelled;
  journal::finalize_current_process_run("run_a", oxv::Result<agent::AgentOutcome>(outcome));
  // A failed run has no outcome to take a stop reason from; its status becomes "error".
  journal::finalize_current_process_run("run_b", oxv::Result<agent::AgentOutcome>(std::unexpected("boom")));
  journal::finalize_current_process_run("run_c", oxv::Result<agent::AgentOutcome>(outcome));
  journal::finalize_current_process_run("run_d", oxv::Result<agent::AgentOutcome>(outcome));
  // No journal exists under this id, and the call has to return without throwing.
  journal::finalize_current_process_run("run_none", oxv::Result<agent::AgentOutcome>(outcome));
  EXPECT_EQ(RunJournal::load(h.root, "run_a")->status, "cancelled");
  EXPECT_GT(RunJournal::load(h.root, "run_a")->updated_at_ms, 1u);
  EXPECT_EQ(RunJournal::load(h.root, "run_b")->status, "error");
  EXPECT_EQ(RunJournal::load(h.root, "run_c")->status, "running");
  EXPECT_EQ(RunJournal::load(h.root, "run_d")->status, "discarded");
}

// A checkpoint and a discard of the same run at once: every write has its own temporary file, so the
// journal on disk is always one writer's whole file.
TEST(RunJournalWrite, RacingWritersNeverLeaveAMixedFile) {
  JournalTestHome h;
  auto big = journal_checkpoint("run_race", "running", kJournalOtherPid, 1);
  // About 100,000 bytes of message text, against none in `small`: the two records differ so much
  // in length that a mixture of both would show when it is loaded.
  big.messages.assign(200, AgentMessage::user(std::string(500, 'b')));
  const auto small = journal_checkpoint("run_race", "running", kJournalOtherPid, 2);
  // A journal has to exist before the threads start, because the reading loop counts a file that
  // is not found as a failure too.
  h.put(small);
  std::atomic<int> running{2};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) (void)RunJournal::save(h.root, big);
    --running;
  });
  std::thread discarder([&] {
    // The results are ignored on both sides: which write comes last is left open, and what counts
    // is that the file stays readable throughout.
    for (int i = 0; i < 40; ++i) (void)RunJournal::set_status(h.root, "run_race", "discarded");
    --running;
  });
  int failures = 0;
  while (running > 0) {
    // Only this thread touches `failures`, so it can be a plain int; the threads share just the
    // atomic count that ends the loop.
    if (auto loaded = RunJournal::load(h.root, "run_race"); !loaded) ++failures;
  }
  writer.join();
  discarder.join();
  EXPECT_EQ(failures, 0);
  for (const auto& entry : std::filesystem::directory_iterator(h.root)) {
    // Both threads have been joined, so a temporary file still here would be one left behind, not
    // one in use.
    EXPECT_EQ(entry.path().filename(), "run_race.json");
  }
}

}  // namespace
