// Session transcripts on a real disk: batch appends and their rollback, listings with a staged revert,
// truncation, the history window and the reply text helpers.
#include "office_store/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "office_store/compaction.h"
#include "office_store/services.h"
#include "office_store/store.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using agent_records::message::AgentMessage;
using office_store::SessionInfo;
using office_store::StoredMessageInput;

// Writes the session record straight to disk and returns its id. A nonzero count makes a session
// that claims earlier messages although no message files exist, so a test can tell whether
// numbering follows the record's count or the files.
std::string mst_session(uint32_t message_count = 0) {
  SessionInfo s;
  s.id = office_store::new_id("ses");
  s.message_count = message_count;
  EXPECT_TRUE(office_store::write_record(office_store::session_info_path(s.id), s));
  return s.id;
}

StoredMessageInput mst_input(AgentMessage msg, bool to_model = true) {
  StoredMessageInput in;
  in.msg = std::move(msg);
  in.to_model = to_model;
  return in;
}

// Asks the store again on each call, so a check sees the effect of the operation just before it.
// The result is a copy that does not follow later changes.
SessionInfo mst_get(const std::string& sid) { return office_store::office_session_get(sid).value(); }

// Collects names only: comparing two sets shows a file added or removed, but not one rewritten in
// place. A session whose message directory does not exist gives the empty set, since
// directory_iterator would throw on a missing path.
std::set<std::string> mst_files(const std::string& sid) {
  std::set<std::string> names;
  if (!fsys::exists(office_store::message_dir(sid))) return names;
  for (const auto& e : fsys::directory_iterator(office_store::message_dir(sid))) names.insert(e.path().filename());
  return names;
}

// Fails the n-th store write (counted from 1) whose path contains `part`.
struct MstFailNth {
  // The count runs over matching writes only, and an empty `part` matches every path because
  // find("") returns 0.
  explicit MstFailNth(int n, std::string part = "") {
    // Held by a shared_ptr that the lambda captures by value: every copy of the hook counts on the
    // same number, and the number outlives this constructor. It is atomic so that writes from
    // several threads can be counted too.
    auto count = std::make_shared<std::atomic<int>>(0);
    office_store::set_write_fault_hook([=](const fsys::path& target) -> oxv::Status {
      if (target.string().find(part) == std::string::npos) return {};
      // Equality, not "at least": with n = 2 the first matching write passes, the second fails and
      // the third passes again. Any write made while undoing the batch therefore goes through.
      if (++*count == n) return oxv::fail("injected");
      return {};
    });
  }
  // The hook belongs to the whole store, not to this object, so it has to be cleared here. The
  // tests open an inner scope around each failure so that later calls run without it.
  ~MstFailNth() { office_store::set_write_fault_hook(nullptr); }
};

TEST(OfficeMessages, BatchAppendNumbersFromTheCountAndSetsThePreview) {
  oxv::testing::TempHome home;
  // An empty batch succeeds with an empty result even for a session that does not exist. A real
  // message for an unknown session gives "not_found", as checked at the end of this test.
  EXPECT_TRUE(office_store::office_messages_append_batch("ses_missing", {})->empty());

  // The record claims 5 messages, so the three new ones take seq 5, 6 and 7 and the count becomes
  // 8.
  const std::string sid = mst_session(5);
  auto added = office_store::office_messages_append_batch(
      sid, {mst_input(AgentMessage::user("q")), mst_input(AgentMessage::assistant_text("  done  ")),
            mst_input(AgentMessage::tool_result("c", "t", "x"))});
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ((*added)[0].seq, 5u);
  EXPECT_EQ((*added)[2].seq, 7u);
  EXPECT_TRUE((*added)[0].id.starts_with("msg_"));
  EXPECT_EQ(mst_get(sid).message_count, 8u);
  // The preview is the text of the latest assistant message, trimmed. The tool result that follows
  // it in the batch neither replaces nor clears it.
  EXPECT_EQ(mst_get(sid).last_reply_preview, "done");

  // No assistant text: the preview stays; a long one is cut at 120 characters.
  ASSERT_TRUE(office_store::office_message_append(sid, mst_input(AgentMessage::user("more"))));
  EXPECT_EQ(mst_get(sid).last_reply_preview, "done");
  std::string long_reply;
  // This character takes three bytes in UTF-8, so the reply has 130 characters in 390 bytes. A cut
  // at 120 bytes would leave only 40 characters and fail the check below.
  for (int i = 0; i < 130; ++i) long_reply += "字";
  ASSERT_TRUE(office_store::office_message_append(sid, mst_input(AgentMessage::assistant_text(long_reply))));
  EXPECT_EQ(oxv::text::char_count(mst_get(sid).last_reply_preview), 120u);

  auto listed = office_store::office_messages(sid);
  ASSERT_TRUE(listed);
  // Three messages from the batch and two single appends. The five that the starting count claimed
  // have no files and so do not appear.
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ(listed->front(), (*added)[0]);
  const oxv::Json stored = listed->front().to_json_value();
  // An entry without display data leaves the key out altogether, while to_model is written out
  // even when it is true.
  EXPECT_FALSE(stored.contains("display"));
  EXPECT_EQ(stored["to_model"], true);

  EXPECT_EQ(office_store::office_message_append("ses_nope", mst_input(AgentMessage::user("x"))).error(), "not_found");
  // A refused append must not leave an empty message directory behind for a session that does not
  // exist.
  EXPECT_FALSE(fsys::exists(office_store::message_dir("ses_nope")));
}

// Takes a snapshot of the message file names and the session record, then breaks one kind of write
// at a time and compares. Each failed call has to put back whatever it had already written, so
// that all rounds start from the same state and can share one snapshot.
TEST(OfficeMessages, FailedWriteLeavesTranscriptAndSessionAsBefore) {
  oxv::testing::TempHome home;
  const std::string sid = mst_session();
  ASSERT_TRUE(office_store::office_message_append(sid, mst_input(AgentMessage::user("first"))));
  const auto files_before = mst_files(sid);
  // Raw bytes rather than a parsed record, so that even a changed update time would show up as a
  // difference.
  const auto session_before = office_store::read_record_bytes(office_store::session_info_path(sid)).value();
  const std::vector<StoredMessageInput> batch = {mst_input(AgentMessage::user("a")),
                                                 mst_input(AgentMessage::assistant_text("b")),
                                                 mst_input(AgentMessage::user("c"))};
  {
    // Failing the second message write lets the first one through, so there is something to undo.
    // With n = 1 the rollback would have no message file to remove.
    MstFailNth fail(2, "/message/");
    auto r = office_store::office_messages_append_batch(sid, batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "message batch write failed: injected");
  }
  EXPECT_EQ(mst_files(sid), files_before);
  {
    // Here the message writes all pass and the session record fails, so the whole batch has to be
    // taken back and not just a part of it.
    MstFailNth fail(1, "/session/info/");
    auto r = office_store::office_messages_append_batch(sid, batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "message batch metadata write failed: injected");
  }
  EXPECT_EQ(mst_files(sid), files_before);
  EXPECT_EQ(office_store::read_record_bytes(office_store::session_info_path(sid)).value(), session_before);

  office_store::TaskRecordInput task;
  task.status = "success";
  // A chat turn writes three kinds of record. Each row fails the first write of one kind and
  // expects the error text that names that stage; whichever stage fails, neither messages nor a
  // task may remain.
  for (const auto& [part, error] : std::vector<std::pair<std::string, std::string>>{
           {"/message/", "office chat message write failed: injected"},
           {"/task/", "office chat task write failed: injected"},
           {"/session/info/", "office chat metadata write failed: injected"}}) {
    MstFailNth fail(1, part);
    auto r = office_store::office_chat_turn_append(sid, batch, task);
    ASSERT_FALSE(r) << part;
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(mst_files(sid), files_before) << part;
    // An empty task directory is acceptable, only a leftover record in it is not. Existence is
    // tested first because is_empty throws on a missing path.
    EXPECT_FALSE(fsys::exists(office_store::task_dir(sid)) && !fsys::is_empty(office_store::task_dir(sid))) << part;
  }
  EXPECT_EQ(office_store::read_record_bytes(office_store::session_info_path(sid)).value(), session_before);
}

TEST(OfficeMessages, ChatTurnStoresMessagesAndTaskTogether) {
  oxv::testing::TempHome home;
  const std::string sid = mst_session();
  // Unlike a batch append, which accepts an empty list, a chat turn without messages is an error,
  // even for a session that exists.
  EXPECT_EQ(office_store::office_chat_turn_append(sid, {}, {}).error(),
            "office chat turn requires at least one message");
  office_store::TaskRecordInput task;
  task.title = "  周报  ";
  task.status = "success";
  auto turn = office_store::office_chat_turn_append(
      sid, {mst_input(AgentMessage::user("q")), mst_input(AgentMessage::assistant_text("a"))}, task);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->messages.size(), 2u);
  // The test sets no kind, so the turn supplies it; the title is stored trimmed.
  EXPECT_EQ(turn->task.kind, "office_chat");
  EXPECT_EQ(turn->task.title, "周报");
  const SessionInfo s = mst_get(sid);
  EXPECT_EQ(s.message_count, 2u);
  // The session's update time and the task's time are the same value, so the turn is stamped once
  // and not once per record.
  EXPECT_EQ(s.time.updated, turn->task.time);
  EXPECT_EQ(office_store::office_tasks(sid).value(), std::vector<office_store::TaskRecord>{turn->task});
}

TEST(OfficeMessages, UnreadableFilesAreSkipped) {
  oxv::testing::TempHome home;
  const std::string sid = mst_session();
  ASSERT_TRUE(office_store::office_message_append(sid, mst_input(AgentMessage::user("ok"))));
  const fsys::path dir = office_store::message_dir(sid);
  // Each file breaks one rule: no msg, the key "role" given twice, a negative seq, a seq of
  // 4294967296 (2^32, one more than an unsigned 32-bit number can hold), and JSON that ends early.
  std::ofstream(dir / "no_msg.json") << R"({"id": "x", "seq": 1})";
  std::ofstream(dir / "twice.json") << R"({"id": "y", "seq": 2, "msg": {"role": "user", "role": "user"}})";
  std::ofstream(dir / "bad_seq.json") << R"({"id": "z", "seq": -1, "msg": {"role": "user"}})";
  std::ofstream(dir / "big_seq.json") << R"({"id": "w", "seq": 4294967296, "msg": {"role": "user"}})";
  std::ofstream(dir / "junk.json") << "{";
  auto listed = office_store::office_messages_raw(sid);
  // The listing as a whole still succeeds: an unreadable file costs only itself, and the good
  // message remains.
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().msg.content, "ok");
}

TEST(OfficeMessages, TruncateRemovesRenumbersAndDropsAnOverreachingSummary) {
  oxv::testing::TempHome home;
  const std::string sid = mst_session();
  std::vector<StoredMessageInput> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back(mst_input(AgentMessage::assistant_text("m" + std::to_string(i))));
  auto added = office_store::office_messages_append_batch(sid, inputs).value();
  // The summary covers the first 3 messages, so it stays usable only while at least 3 are left.
  // The two truncations below fall on either side of that line.
  ASSERT_TRUE(office_store::office_compaction_put(sid, "summary", 3));

  // A gap at seq 1: the kept messages 0, 2, 3 become 0, 1, 2.
  fsys::remove(office_store::message_dir(sid) / (added[1].id + ".json"));
  // The 4 is a bound on seq, not a number of messages to keep. Of the remaining 0, 2, 3 and 4 it
  // keeps the three below 4; taken as a count it would have kept all four.
  auto truncated = office_store::office_session_truncate_messages(sid, 4);
  ASSERT_TRUE(truncated) << truncated.error();
  EXPECT_EQ(truncated->message_count, 3u);
  // The preview was "m4" before. It is worked out again from the last assistant message that is
  // kept.
  EXPECT_EQ(truncated->last_reply_preview, "m3");
  auto listed = office_store::office_messages(sid).value();
  ASSERT_EQ(listed.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i].seq, i);
  EXPECT_EQ(listed[2].msg.content, "m3");
  EXPECT_TRUE(office_store::office_compaction_get(sid));  // covers 3, 3 remain

  ASSERT_TRUE(office_store::office_session_truncate_messages(sid, 2));
  // Two messages remain but the summary speaks for three, so its file is removed together with the
  // messages.
  EXPECT_FALSE(fsys::exists(office_store::compaction_path(sid)));
  EXPECT_EQ(mst_files(sid).size(), 2u);
  // The id is refused for its form: joined into a path, it would lead out of the session's
  // directory.
  EXPECT_EQ(office_store::office_session_truncate_messages("../x", 1).error(), "invalid session_id");
}

TEST(OfficeMessages, StagedRevertHidesThenIsCommittedByTheNextAppend) {
  oxv::testing::TempHome home;
  const std::string sid = mst_session();
  std::vector<StoredMessageInput> inputs;
  for (int i = 0; i < 6; ++i) inputs.push_back(mst_input(AgentMessage::user("u" + std::to_string(i))));
  ASSERT_TRUE(office_store::office_messages_append_batch(sid, inputs));
  SessionInfo s = mst_get(sid);
  // Stages the revert by editing the record directly. Messages with seq below 4 stay visible and 4
  // and 5 are hidden, while their files stay on disk.
  s.revert = office_store::SessionRevertState{.keep_seq = 4, .prev_head_seq = 6, .staged_at = 1};
  ASSERT_TRUE(office_store::write_record(office_store::session_info_path(sid), s));

  EXPECT_EQ(office_store::office_messages(sid)->size(), 4u);
  // The raw listing ignores the staged revert, which shows that nothing has been deleted yet. The
  // plain listing above and the model history below both respect it.
  EXPECT_EQ(office_store::office_messages_raw(sid)->size(), 6u);
  EXPECT_EQ(office_store::load_history(sid)->size(), 4u);

  auto next = office_store::office_message_append(sid, mst_input(AgentMessage::user("new")));
  ASSERT_TRUE(next) << next.error();
  // The append first makes the revert final: the hidden 4 and 5 go, and the new message takes the
  // freed seq 4. Four kept plus one new gives 5, in the count as well as on disk.
  EXPECT_EQ(next->seq, 4u);
  EXPECT_FALSE(mst_get(sid).revert);
  EXPECT_EQ(mst_get(sid).message_count, 5u);
  auto all = office_store::office_messages_raw(sid).value();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().msg.content, "new");
}

TEST(OfficeMessages, HistoryWindowStartsAtAUserTurnWithinTheBudget) {
  oxv::testing::TempHome home;
  // Long enough that the first and the last message of the transcript do not fit the default
  // budget together, which forces a split into older and recent.
  const std::string big(13000, 'x');
  AgentMessage calls;
  calls.role = "assistant";
  // An assistant message with a call and no text. The copy below differs only in having text, and
  // that decides whether the message appears in the history.
  calls.tool_calls = {{"c", "function", {"fs_read", "{}"}}};
  AgentMessage calls_with_text = calls;
  calls_with_text.content = "reading";

  const std::string sid = mst_session();
  ASSERT_TRUE(office_store::office_messages_append_batch(
      sid, {mst_input(AgentMessage::user(big)), mst_input(calls), mst_input(AgentMessage::tool_result("c", "fs_read", "r")),
            mst_input(AgentMessage::assistant_text("a1")), mst_input(AgentMessage::user("hidden"), false),
            mst_input(AgentMessage::user("u2")), mst_input(calls_with_text), mst_input(AgentMessage::assistant_text(big))}));
  auto window = office_store::load_history_window(sid).value();
  // Eight messages are stored but five count. The call without text, the tool result and the
  // message with to_model false drop out, leaving the first long one, "a1", "u2", "reading" and
  // the last long one.
  EXPECT_EQ(window.total, 5u);
  ASSERT_EQ(window.older.size(), 2u);
  EXPECT_EQ(window.older[1].content, "a1");
  ASSERT_EQ(window.recent.size(), 3u);
  // The split falls on a user message and never in the middle of a turn, so "a1" goes to older
  // along with the question it answers. Older and recent together make up the total, 2 + 3 = 5.
  EXPECT_EQ(window.recent[0].content, "u2");
  EXPECT_EQ(window.recent[1].content, "reading");
  // A message that has both text and calls is kept for its text and stripped of its calls, since
  // the tool results that would answer them are not part of this history.
  EXPECT_TRUE(window.recent[1].tool_calls.empty());

  // Even the last turn alone is too large: it is still the window.
  auto tight = office_store::load_history_window(sid, 100).value();
  EXPECT_EQ(tight.recent.size(), 3u);
  // Everything fits: the window starts at the first user message.
  EXPECT_EQ(office_store::load_history_window(sid, 1'000'000)->recent.size(), 5u);

  const std::string no_user = mst_session();
  ASSERT_TRUE(office_store::office_messages_append_batch(no_user, {mst_input(AgentMessage::assistant_text(big)),
                                                                   mst_input(AgentMessage::assistant_text(big))}));
  // Without a user message there is no turn to start at, so both long replies come back as the
  // recent part.
  EXPECT_EQ(office_store::load_history_window(no_user)->recent.size(), 2u);
  const auto empty = office_store::load_history_window(mst_session()).value();
  EXPECT_TRUE(empty.recent.empty() && empty.older.empty() && empty.total == 0);
}

TEST(OfficeMessages, ReplyJsonAndDisplay) {
  // The language tag of a fence is matched in any case. Outside a fence the first balanced object
  // wins, and braces inside strings do not count: in the second row the "}" within "a" closes
  // nothing, the object ends after {"c": 1}}, and the later {"z": 1} is ignored. An escaped quote
  // does not end a string. An array or an unclosed brace gives nothing.
  struct Case {
    std::string reply;
    std::optional<oxv::Json> json;
  } cases[] = {
      {"```json\n{\"action\": \"ppt_create\"}\n```", oxv::Json{{"action", "ppt_create"}}},
      {"see {\"a\": \"}\", \"b\": {\"c\": 1}} end {\"z\": 1}", oxv::Json{{"a", "}"}, {"b", {{"c", 1}}}}},
      {"open { never closed", std::nullopt},
      {"```Json\n{\"k\": 1}\n```", oxv::Json{{"k", 1}}},
      {"```json\n[1, 2]\n```", std::nullopt},
      {"plain text", std::nullopt},
      {"{\"s\": \"a\\\"}\"}", oxv::Json{{"s", "a\"}"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(office_store::extract_reply_json(c.reply), c.json) << c.reply;

  EXPECT_EQ(office_store::office_reply_display("```json\n{\"action\": \"ppt_create\", \"say\": \"  好的  \"}\n```"), "好的");
  // A blank "say" counts as missing, so a fixed progress line is shown in place of the raw JSON.
  EXPECT_EQ(office_store::office_reply_display("{\"action\": \"ppt_create\", \"say\": \" \"}"), "正在通过本地演示引擎执行…");
  // Without an "action" the JSON is an ordinary reply and is returned unchanged, even though it
  // has a "say".
  EXPECT_EQ(office_store::office_reply_display("{\"say\": \"x\"}"), "{\"say\": \"x\"}");
  EXPECT_EQ(office_store::office_reply_display("hello"), "hello");
}

TEST(OfficeMessages, ArtifactEntryBecomesAToolMessageForTheViewOnly) {
  oxv::testing::TempHome home;
  const std::string sid = mst_session();
  // The artifact call reaches the message code through a slot in the store's services. The test
  // puts the real function there and keeps the earlier set so that it can be put back.
  const auto saved = office_store::store_services();
  auto services = saved;
  services.append_artifact_message = office_store::append_artifact_message;
  office_store::set_store_services(services);
  const oxv::Json entry = {{"kind", "artifact"}, {"paths", {"/tmp/deck.pptx"}}};
  const auto appended = office_store::office_artifact_append(sid, entry);
  // Restored before the assertion, because a failing ASSERT returns from the test at once and
  // would leave the changed services in place for the tests after it.
  office_store::set_store_services(saved);
  ASSERT_TRUE(appended) << appended.error();
  auto listed = office_store::office_messages(sid).value();
  ASSERT_EQ(listed.size(), 1u);
  // The message proper holds only the role and empty content. The entry itself travels in display,
  // so the view has the details and the model gets nothing.
  EXPECT_EQ(listed[0].to_json_value()["msg"], (oxv::Json{{"role", "tool"}, {"content", ""}}));
  EXPECT_FALSE(listed[0].to_model);
  EXPECT_TRUE(listed[0].to_view);
  EXPECT_EQ(listed[0].display, entry);
  // The paths of the entry are also recorded on the session itself, not just in the transcript.
  EXPECT_EQ(mst_get(sid).artifacts, std::vector<std::string>{"/tmp/deck.pptx"});
}

TEST(OfficeMessages, ConcurrentAppendsKeepNumberingGapFree) {
  oxv::testing::TempHome home;
  const std::string sid = mst_session();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    // Everything else may be captured by reference, since all threads are joined before those
    // variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = office_store::office_messages_append_batch(
            sid, {mst_input(AgentMessage::user(fmt::format("{}-{}", t, i))), mst_input(AgentMessage::assistant_text("r"))});
        // Only counted here and checked after the join: an ASSERT inside the lambda would return
        // from the lambda and not end the test.
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto listed = office_store::office_messages_raw(sid).value();
  // 8 threads with 20 batches of 2 messages make 320. A seq equal to its index for each of them
  // then rules out both gaps and duplicates.
  ASSERT_EQ(listed.size(), static_cast<size_t>(kThreads * kPerThread * 2));
  for (size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i].seq, i);
  // A batch is never interleaved with another.
  for (size_t i = 0; i < listed.size(); i += 2) EXPECT_EQ(listed[i + 1].msg.role, "assistant");
  // Also shows that no thread's update of the session record was overwritten by another's.
  EXPECT_EQ(mst_get(sid).message_count, listed.size());
}

}  // namespace
